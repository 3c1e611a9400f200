/*
 * Lets the simulator write to a descriptor without ever blocking. BufferedFd::send writes straight
 * to the descriptor only while nothing is queued and keeps whatever the descriptor would not take
 * in outbox_. Once the descriptor is writable again, flush passes that queue back through send.
 * Bytes that would push the queue past kMaxOutbox are counted in dropped_ and not kept. The free
 * functions open a non-blocking listening IPv4 socket and accept clients with TCP_NODELAY set.
 */
#include "Transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devsim {

// Clearing outbox_ here means bytes still queued for a descriptor are discarded, not carried over
// to a descriptor installed later by reset.
void BufferedFd::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    outbox_.clear();
}

bool BufferedFd::send(const uint8_t* bytes, size_t count) {
    if (fd_ < 0) return false;
    // New bytes are written directly only when nothing is queued, so they can never overtake bytes
    // already waiting in outbox_.
    if (outbox_.empty()) {
        while (count > 0) {
            const ssize_t written = ::send(fd_, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
            // A pty master is not a socket, so send fails with ENOTSOCK and the same bytes are
            // retried with plain write, whose result is handled the same way.
            if (written < 0 && errno == ENOTSOCK) {
                const ssize_t plain = ::write(fd_, bytes, count);
                if (plain < 0 && errno == EINTR) continue;
                if (plain < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
                if (plain <= 0) break;
                bytes += plain;
                count -= static_cast<size_t>(plain);
                continue;
            }
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // Zero bytes written or EAGAIN ends the loop, and the unwritten tail in bytes and
            // count falls through to be queued.
            if (written <= 0) break;
            bytes += written;
            count -= static_cast<size_t>(written);
        }
    }
    if (count == 0) return true;
    // The whole remainder is dropped, not a part of it, and true is still returned because the
    // peer is only slow. For example, with 256 KiB already queued, any further bytes only raise
    // dropped_.
    if (outbox_.size() + count > kMaxOutbox) {
        dropped_ += count;
        return true;
    }
    outbox_.insert(outbox_.end(), bytes, bytes + count);
    return true;
}

bool BufferedFd::flush() {
    if (fd_ < 0) return false;
    std::vector<uint8_t> pending;
    // Swapping first empties outbox_, so send takes the direct path, and whatever it cannot write
    // lands back in outbox_ in the same order.
    pending.swap(outbox_);
    return send(pending);
}

void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int listenTcp(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address: " + address;
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof addr;
    // With port 0 the kernel chooses a port, and getsockname reads it back so boundPort holds the
    // real number rather than 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    boundPort = ntohs(addr.sin_port);
    return fd;
}

int acceptClient(int listenFd) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        const int one = 1;
        // Turning off Nagle's delay sends small frames to the host as soon as they are written.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

}  // namespace devsim
