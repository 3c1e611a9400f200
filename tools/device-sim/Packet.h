// Device-side packets and the framing of the host's byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devsim {

constexpr size_t kMaxPacketData = 28;
constexpr uint8_t kSyncAddress = 0xAD;   // AD 00: synchronisation / module-address query
constexpr uint8_t kRouteAddress = 0xAF;  // AF 01 v: force routing on or off
// A frame left incomplete this long is dropped, as a device's receiver would.
constexpr int64_t kFrameGapMs = 500;

struct Packet {
    uint8_t address = 0;
    std::vector<uint8_t> data;

    std::vector<uint8_t> wire() const;
};

// Splits the host's bytes into frames: address, length (0-28), data.
class FrameParser {
  public:
    void feed(const uint8_t* bytes, size_t count, int64_t nowMs, std::vector<Packet>& frames);
    void reset() { pending_.clear(); }
    uint64_t discardedBytes() const { return discarded_; }

  private:
    std::vector<uint8_t> pending_;
    int64_t lastByteMs_ = 0;
    uint64_t discarded_ = 0;
};

}  // namespace devsim
