// Descriptors the simulator serves: TCP sockets and pseudo-terminal masters,
// with non-blocking writes buffered so a slow reader never stalls the loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Packet.h"

namespace devsim {

// Bytes waiting beyond this are dropped: nobody is reading the other end.
constexpr size_t kMaxOutbox = 256 * 1024;

class BufferedFd {
  public:
    BufferedFd() = default;
    explicit BufferedFd(int fd) : fd_(fd) {}
    BufferedFd(const BufferedFd&) = delete;
    BufferedFd& operator=(const BufferedFd&) = delete;
    ~BufferedFd() { close(); }

    int fd() const { return fd_; }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    void close();
    // Writes now what the descriptor takes and keeps the rest; false when the
    // peer is gone.
    bool send(const uint8_t* bytes, size_t count);
    bool send(const std::vector<uint8_t>& bytes) { return send(bytes.data(), bytes.size()); }
    bool send(const std::string& text) {
        return send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    bool flush();
    bool wantsWrite() const { return !outbox_.empty(); }
    uint64_t droppedBytes() const { return dropped_; }

  private:
    int fd_ = -1;
    std::vector<uint8_t> outbox_;
    uint64_t dropped_ = 0;
};

enum class LinkKind { Tcp, Pty };

// One host connection to a top-level device.
struct HostLink {
    LinkKind kind = LinkKind::Tcp;
    BufferedFd io;
    FrameParser parser;
    bool forceRoute = false;
    // A pty has no connect: it counts as attached once the host has sent something.
    bool attached = false;
    bool dead = false;
    int64_t nextHeartbeatMs = 0;
    uint8_t nextBeat = 0;
    std::optional<uint8_t> awaitedBeatAnswer;
    // The answer to the beat that was still unanswered when the next went out.
    std::optional<uint8_t> lateBeatAnswer;
};

void setNonBlocking(int fd);
// Listening TCP socket on address:port (port 0 = any); returns the fd and the port.
int listenTcp(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error);
int acceptClient(int listenFd);

}  // namespace devsim
