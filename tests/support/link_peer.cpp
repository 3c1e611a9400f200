/*
 * Plays the device end of a byte link for tests. A background thread in serve polls a wake pipe,
 * the current connection and, in TCP mode, the listening socket. Bytes it receives go to
 * handleBytes, which records them, cuts them into packets by their length byte and has answer
 * reply under mutex_. The test thread reads the recorded state and blocks on arrived_, which
 * handleBytes and accept both notify. MakeFdStream wraps a descriptor in cvStream callbacks for
 * the host side, and the destructor wakes and joins the thread.
 */
#include "support/link_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace linkpeer {

namespace {

// Budgets: an empty get waits about 5 ms, and a stuck write makes at most 50 tries with up to 100
// ms of waiting each.
constexpr int kIdleWaitMs = 5;
constexpr int kWriteWaitMs = 100;
constexpr int kWriteAttempts = 50;

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct FdStream {
    int fd;
};

// Reads once, waits up to kIdleWaitMs for input if nothing came, and reads once more; so an empty
// get answers cvErrNotReady after a short wait instead of at once or never.
cvErr fdGet(void* reference, uint8_t* byte) {
    auto* s = static_cast<FdStream*>(reference);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t n = recv(s->fd, byte, 1, MSG_DONTWAIT);
        if (n == 1) return cvErrNone;
        if (n == 0) {
            usleep(kIdleWaitMs * 1000);  // peer closed: do not let the reader spin
            return cvErrNotReady;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return cvErrIO;
        if (attempt == 0) {
            pollfd p{s->fd, POLLIN, 0};
            poll(&p, 1, kIdleWaitMs);
        }
    }
    return cvErrNotReady;
}

cvErr fdWrite(void* reference, const uint8_t* bytes, uint32_t length) {
    auto* s = static_cast<FdStream*>(reference);
    // Every send call counts as an attempt, including successful partial ones; bytes still unsent
    // after the last attempt give cvErrBusy.
    for (int attempt = 0; length > 0 && attempt < kWriteAttempts; ++attempt) {
        ssize_t n = send(s->fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            bytes += n;
            length -= uint32_t(n);
            continue;
        }
        // A send returning 0 is handled like a would-block: wait for writability and retry.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return cvErrIO;
        pollfd p{s->fd, POLLOUT, 0};
        poll(&p, 1, kWriteWaitMs);
    }
    return length == 0 ? cvErrNone : cvErrBusy;
}

cvErr fdPut(void* reference, uint8_t byte) { return fdWrite(reference, &byte, 1); }

// The stream owns the descriptor: deleting it closes fd and frees the context.
cvErr fdDelete(void* reference) {
    auto* s = static_cast<FdStream*>(reference);
    close(s->fd);
    delete s;
    return cvErrNone;
}

}  // namespace

cvStream* MakeFdStream(int fd) {
    setNonBlocking(fd);
    auto* s = new FdStream{fd};
    cvStream* stream = cvStream_Create(fdGet, fdPut, fdWrite, fdDelete, s);
    // When the stream cannot be created, fd and the context are released here, so the caller only
    // sees null.
    if (stream == nullptr) fdDelete(s);
    return stream;
}

uint32_t LinkPeer::loopback() { return htonl(INADDR_LOOPBACK); }

// pair[0] is served by the thread and pair[1] becomes the host stream; connections_ starts at 1
// because the pair is already connected, and listenFd_ stays -1 so serve never accepts.
LinkPeer::LinkPeer(Options options, cvStream** hostStream) : options_(options) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) throw std::runtime_error("socketpair failed");
    connFd_ = pair[0];
    connections_ = 1;
    *hostStream = MakeFdStream(pair[1]);
    int wake[2];
    if (pipe(wake) != 0) throw std::runtime_error("pipe failed");
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    // Started last, because serve reads every descriptor set above.
    thread_ = std::thread([this] { serve(); });
}

LinkPeer::LinkPeer(Options options) : options_(options) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A zeroed port makes bind pick an ephemeral one, which getsockname reads back into port_.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = loopback();
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 4) != 0) {
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t length = sizeof address;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    int wake[2];
    if (pipe(wake) != 0) throw std::runtime_error("pipe failed");
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    thread_ = std::thread([this] { serve(); });
}

LinkPeer::~LinkPeer() {
    // The wake byte makes serve's poll return and the thread end; descriptors are closed only
    // after join, so the thread never polls a closed one.
    const char stop = 'x';
    (void)!write(wakeWrite_, &stop, 1);
    if (thread_.joinable()) thread_.join();
    if (connFd_ >= 0) close(connFd_);
    if (listenFd_ >= 0) close(listenFd_);
    close(wakeRead_);
    close(wakeWrite_);
}

void LinkPeer::serve() {
    for (;;) {
        pollfd fds[3];
        int count = 0;
        fds[count++] = {wakeRead_, POLLIN, 0};
        int connIndex = -1;
        int listenIndex = -1;
        int conn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The connection is copied under the lock because accept or a close may replace
            // connFd_; the close below compares against this copy so a replacement is not closed
            // by mistake.
            conn = connFd_;
        }
        if (conn >= 0) {
            connIndex = count;
            fds[count++] = {conn, POLLIN, 0};
        }
        if (listenFd_ >= 0) {
            listenIndex = count;
            fds[count++] = {listenFd_, POLLIN, 0};
        }
        // Bounded so a lost wake-up never leaves the thread behind.
        if (poll(fds, nfds_t(count), 1000) < 0 && errno != EINTR) return;
        // Any event on the wake pipe ends the thread, as does a poll error other than EINTR.
        if (fds[0].revents != 0) return;
        // An accept replaces the old connection, drops any half-received packet and counts the
        // connection; continue re-polls so the new descriptor is watched.
        if (listenIndex >= 0 && (fds[listenIndex].revents & POLLIN) != 0) {
            int accepted = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (connFd_ >= 0) close(connFd_);
                connFd_ = accepted;
                partial_.clear();
                connections_++;
                arrived_.notify_all();
            }
            continue;
        }
        if (connIndex >= 0 && fds[connIndex].revents != 0) {
            uint8_t buffer[4096];
            ssize_t n = recv(conn, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                handleBytes(buffer, size_t(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (connFd_ == conn) {
                    close(connFd_);
                    connFd_ = -1;
                }
            }
        }
    }
}

// A packet is an address byte, a length byte and that many data bytes: 10 02 aa bb completes at
// four bytes, AD 00 at two. received_ keeps every byte even if its packet never completes.
void LinkPeer::handleBytes(const uint8_t* bytes, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < length; ++i) {
        received_.push_back(bytes[i]);
        partial_.push_back(bytes[i]);
        if (partial_.size() >= 2 && partial_.size() == size_t(partial_[1]) + 2) {
            packets_.push_back(partial_);
            Bytes packet;
            // The swap empties partial_ for the next packet while answer sees the finished one.
            packet.swap(partial_);
            answer(packet);
        }
    }
    arrived_.notify_all();
}

// Caller holds mutex_.
void LinkPeer::answer(const Bytes& packet) {
    // Sync requests (address 0xAD, length 0) are counted from 0 even when answerSync is off; an
    // empty reply from syncAnswer_ sends nothing, since sendLocked ignores empty input.
    const uint8_t address = packet[0];
    if (address == 0xAD && packet[1] == 0) {
        const int number = int(syncRequests_++);
        if (!options_.answerSync) return;
        Bytes reply = syncAnswer_ ? syncAnswer_(number) : Bytes{options_.address, 0};
        sendLocked(reply);
        return;
    }
    if (address == 0xAF) return;  // route packets get no answer
    // Length 2 with data 00 then 2 or more, such as 12 02 00 05, is never echoed.
    const bool heartbeatReply = packet.size() == 4 && packet[1] == 2 && packet[2] == 0 && packet[3] >= 2;
    if (options_.echo && !heartbeatReply) sendLocked(packet);
}

void LinkPeer::sendLocked(const Bytes& bytes) {
    // With no connection the bytes are dropped; otherwise the retry scheme of fdWrite applies, and
    // failures end silently.
    if (connFd_ < 0 || bytes.empty()) return;
    size_t done = 0;
    for (int attempt = 0; done < bytes.size() && attempt < kWriteAttempts; ++attempt) {
        ssize_t n = ::send(connFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        pollfd p{connFd_, POLLOUT, 0};
        poll(&p, 1, kWriteWaitMs);
    }
}

void LinkPeer::send(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendLocked(bytes);
}

// syncAnswer_ runs inside answer with mutex_ held, so it must not call the locking methods of this
// peer or the non-recursive mutex deadlocks.
void LinkPeer::setSyncAnswer(std::function<Bytes(int)> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    syncAnswer_ = std::move(answer);
}

void LinkPeer::setEcho(bool echo) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.echo = echo;
}

Bytes LinkPeer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<Bytes> LinkPeer::packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

size_t LinkPeer::syncRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncRequests_;
}

int LinkPeer::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// The predicate rescans from index from on every wake-up and stores the first match; found stays
// -1 if the time-out passes first.
int LinkPeer::waitForPacket(const std::function<bool(const Bytes&)>& match, int timeoutMs, size_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (size_t i = from; i < packets_.size(); ++i) {
            if (match(packets_[i])) {
                found = int(i);
                return true;
            }
        }
        return false;
    });
    return found;
}

// False when the time-out passes before count packets have arrived.
bool LinkPeer::waitForPacketCount(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return packets_.size() >= count; });
}

}  // namespace linkpeer
