/*
 * Whatever the device writes is gathered in pending_ by fill, which polls until a deadline, and
 * next cuts pending_ into frames of address, length byte and that many data bytes, setting
 * heartbeats aside. Bytes after a complete frame stay in pending_ for the next call, so a frame
 * split over several reads is returned only once all of it has arrived. fill sets closed_ when the
 * other end hangs up; from then on it returns false at once, which ends both next and
 * hangsUpWithin.
 */
#include "tests/support/raw_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace rawhost {

using Clock = std::chrono::steady_clock;

// Address and data print in hex, e.g. address 6 with data {3, 72} prints "[6: 3 48]"; std::dec is
// restored so later output on the stream is not left in hex.
std::ostream& operator<<(std::ostream& out, const Frame& frame) {
    out << "[" << std::hex << int(frame.address) << ":";
    for (auto b : frame.data) out << " " << int(b);
    return out << "]" << std::dec;
}

// Each attempt uses a new socket because one whose connect failed is closed; a refused connect
// (nothing listening yet) is retried every 20 ms until the deadline has passed, then -1.
int connectTcp(uint16_t port, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    while (true) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        close(fd);
        if (Clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// socket_ decides how fill treats a zero-byte read: SO_TYPE succeeds only on a socket, so a pty
// leaves it false.
RawHost::RawHost(int fd) : fd_(fd) {
    int type = 0;
    socklen_t length = sizeof type;
    socket_ = fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

RawHost::~RawHost() {
    if (fd_ >= 0) close(fd_);
}

void RawHost::send(const Bytes& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

void RawHost::sendPacket(uint8_t address, const Bytes& data) {
    Bytes wire{address, static_cast<uint8_t>(data.size())};
    wire.insert(wire.end(), data.begin(), data.end());
    send(wire);
}

std::optional<Frame> RawHost::next(int timeoutMs, bool skipHeartbeats) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // A frame is complete once the two header bytes plus pending_[1] data bytes are buffered;
        // e.g. pending_ {6, 2, 0, 5, 9} yields frame 6 with data {0, 5} and leaves {9}.
        while (pending_.size() >= 2 && pending_.size() >= size_t(pending_[1]) + 2) {
            Frame frame{pending_[0], Bytes(pending_.begin() + 2, pending_.begin() + 2 + pending_[1])};
            pending_.erase(pending_.begin(), pending_.begin() + 2 + pending_[1]);
            // With skipping on, any frame with data {0, x} is kept in heartbeats and the loop
            // moves on to the next buffered frame.
            if (skipHeartbeats && frame.data.size() == 2 && frame.data[0] == 0) {
                heartbeats.push_back(frame);
                continue;
            }
            return frame;
        }
        // More is read only when no complete frame is buffered; false from fill means deadline or
        // hang-up, and a partial frame stays in pending_.
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<Frame> RawHost::request(uint8_t address, const Bytes& data, int timeoutMs) {
    sendPacket(address, data);
    return next(timeoutMs);
}

// Everything read before the deadline or hang-up is discarded; only closed_ tells which of the two
// ended the loop.
bool RawHost::hangsUpWithin(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fill(deadline)) pending_.clear();
    return closed_;
}

// True after one read that added bytes; false at the deadline or once closed_ is set.
bool RawHost::fill(Clock::time_point deadline) {
    while (!closed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // A poll timeout falls back to the deadline check; left is recomputed each round so
        // repeated waits never run past the deadline.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        uint8_t buffer[512];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            pending_.insert(pending_.end(), buffer, buffer + n);
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // End of file on a socket; a pty reports its hang-up as an error or POLLHUP.
        if (n < 0 || socket_ || (p.revents & POLLHUP)) closed_ = true;
    }
    return false;
}

}  // namespace rawhost
