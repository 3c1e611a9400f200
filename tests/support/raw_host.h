// The host's end of a device link over raw bytes: frames what the device sends
// by itself (address, length, data) instead of going through the product's
// link layer, so tests check a device or the simulator against the wire format.
//
//   rawhost::RawHost host(rawhost::connectTcp(sim.port()));
//   host.send({0xAD, 0x00});                        // raw bytes (here a sync)
//   auto reply = host.request(6, {0x03, 0x48, 0x20}); // one packet, the next frame back
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace rawhost {

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint8_t address = 0;
    Bytes data;
    bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Frame& frame);

// A TCP connection to 127.0.0.1:port, retried until `patience` has passed; -1 then.
int connectTcp(uint16_t port, std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

class RawHost {
  public:
    // Takes ownership of fd (a socket or a pty); -1 makes an invalid host.
    explicit RawHost(int fd);
    ~RawHost();
    RawHost(const RawHost&) = delete;
    RawHost& operator=(const RawHost&) = delete;

    bool valid() const { return fd_ >= 0; }
    // Writes the bytes as they are (a failed or short write fails the test).
    void send(const Bytes& bytes);
    // Writes one packet: address, length, data.
    void sendPacket(uint8_t address, const Bytes& data);
    // The next frame within timeoutMs. Device heartbeats (data 00 xx) are
    // moved to `heartbeats` unless skipHeartbeats is false.
    std::optional<Frame> next(int timeoutMs = 1000, bool skipHeartbeats = true);
    // sendPacket, then next.
    std::optional<Frame> request(uint8_t address, const Bytes& data, int timeoutMs = 1000);
    // True when the device hangs up (or the node goes away) before the deadline.
    bool hangsUpWithin(int timeoutMs);

    std::vector<Frame> heartbeats;

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_;
    bool socket_ = false;
    Bytes pending_;
    bool closed_ = false;
};

}  // namespace rawhost
