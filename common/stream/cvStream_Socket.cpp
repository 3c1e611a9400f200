// TCP client streams. Receives block for at most the idle wait (a receive
// time-out on the socket) and sends never block; a connection the peer closed
// (a receive of 0 bytes) or reset is re-made by whichever side (reader or
// writer) meets it first, and counted per stream so that the owner can tell
// that the device went away even though the stream carried on. A wait sleeps
// in poll() on the socket and an eventfd, so an idle reader costs nothing
// until bytes come, its owner wakes it, or the connection is re-made.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "common/base/cvTime.h"
#include "common/stream/cvStream.h"
#include "common/stream/internal/cvStreamWait.h"

namespace {

// Diagnostic only (cvStream_SocketReconnections); nothing decides on it.
std::atomic<uint32_t> gReconnections{0};

constexpr uint16_t kSocketMagic = 0xDEAD;
constexpr uint32_t kCloseSettleMs = 10;
constexpr int kSendRetryWaitMs = 60;
constexpr int kSendRetries = 10;
// Upper bound for one connect; the kernel's own limit is minutes.
constexpr int kConnectTimeoutMs = 3000;

struct SocketStream {
    uint16_t port;  // host order
    sockaddr_in address;
    std::atomic<int> fd{-1};
    std::atomic<bool> connected{false};
    // Descriptor I/O holds it shared; closing and re-making the socket holds
    // it exclusively, so neither thread ever uses a closed or reused descriptor.
    std::shared_mutex lock;
    uint32_t generation = 0;  // bumped by every connection attempt, under lock
    // Connections of this stream that the peer ended; read by any thread.
    std::atomic<uint32_t> peerClosed{0};
    // Reading side only: bytes already taken from the socket, handed out one
    // per get, so a packet costs one receive call instead of two per byte.
    uint8_t readBuffer[512];
    uint32_t readNext = 0;
    uint32_t readCount = 0;
    uint32_t readGeneration = 0;
    // Ends a wait early (an eventfd, so a wake with nobody waiting is kept).
    int wakeFd = -1;
    uint16_t check = kSocketMagic;
};

bool Valid(const SocketStream* s) { return s != nullptr && s->check == kSocketMagic; }

cvErr SetOptions(int fd) {
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return cvErrIO;
    // The descriptor stays blocking with a receive time-out of the idle wait:
    // a get on an empty buffer is then one receive call that sleeps until
    // bytes come or the wait is over, instead of a poll and a receive. Sends
    // pass MSG_DONTWAIT and never block.
    static_assert(CV_STREAM_IDLE_WAIT_MS > 0 && CV_STREAM_IDLE_WAIT_MS < 1000,
                  "fits tv_usec; 0 would mean no bound");
    timeval idle{};
    idle.tv_usec = CV_STREAM_IDLE_WAIT_MS * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0) return cvErrIO;
    // Closing resets the connection instead of lingering in TIME_WAIT.
    linger lg{1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) return cvErrIO;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return cvErrIO;
    return cvErrNone;
}

cvErr ConnectError(int err) {
    switch (err) {
        case EAGAIN:
        case ECONNRESET:
        case ETIMEDOUT:
        case ECONNREFUSED:
            return cvErrConnection;
        default:
            return cvErrIO;
    }
}

// Bounded connect: non-blocking connect, then wait for completion.
int ConnectBounded(int fd, const sockaddr_in& address) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    int n = cvStreamWait_Poll(&p, kConnectTimeoutMs);
    if (n == 0) return ETIMEDOUT;
    if (n < 0) return errno;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
    // Back to blocking, as a plain connect would leave it; SetOptions decides.
    fcntl(fd, F_SETFL, flags);
    return 0;
}

// Caller holds the lock exclusively.
cvErr ConnectLocked(SocketStream* s) {
    s->generation++;
    int old = s->fd.exchange(-1);
    if (old >= 0) {
        s->connected = false;
        close(old);
        cvTime_MSSleep(kCloseSettleMs);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return cvErrIO;
    int err = ConnectBounded(fd, s->address);
    if (err != 0) {
        close(fd);
        return ConnectError(err);
    }
    s->fd = fd;
    s->connected = true;
    cvErr rc = SetOptions(fd);
    if (rc != cvErrNone) {
        s->connected = false;
        s->fd = -1;
        close(fd);
    }
    return rc;
}

// The peer ended the connection of seenGeneration: counts that once (the
// reader and the writer may both meet the same close) and re-makes the
// connection unless the other side already did so. Caller holds the lock
// shared; it is held shared again on return.
cvErr Reconnect(SocketStream* s, std::shared_lock<std::shared_mutex>& shared, uint32_t seenGeneration) {
    shared.unlock();
    cvErr rc = cvErrNone;
    {
        std::unique_lock<std::shared_mutex> exclusive(s->lock);
        if (s->generation == seenGeneration) {
            s->peerClosed.fetch_add(1, std::memory_order_release);
            s->connected = false;
            rc = ConnectLocked(s);
            if (rc == cvErrNone) gReconnections.fetch_add(1, std::memory_order_relaxed);
        } else if (!s->connected) {
            rc = cvErrConnection;
        }
    }
    shared.lock();
    // A reader asleep on the old descriptor wakes to look at the new one (and
    // to count the close the writer met).
    cvStreamWait_Wake(s->wakeFd);
    return rc;
}

bool IsBrokenConnection(int err) { return err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT; }

cvErr SocketGet(void* reference, uint8_t* byte) {
    auto* s = static_cast<SocketStream*>(reference);
    if (!Valid(s) || byte == nullptr) return cvErrParam;
    std::shared_lock<std::shared_mutex> shared(s->lock);
    if (!s->connected) return cvErrConnection;
    uint32_t generation = s->generation;
    if (s->readGeneration != generation) {
        s->readNext = s->readCount = 0;  // bytes of a connection that is gone
        s->readGeneration = generation;
    }
    if (s->readNext < s->readCount) {
        *byte = s->readBuffer[s->readNext++];
        return cvErrNone;
    }
    // One receive straight into the buffer, sleeping at most the receive
    // time-out (the idle wait) when nothing is there: an idle get and a batch
    // of bytes each cost one call.
    ssize_t n = recv(s->fd, s->readBuffer, sizeof s->readBuffer, 0);
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return cvErrNotReady;
        if (!IsBrokenConnection(err)) return cvErrConnection;
    }
    if (n <= 0) {
        // A receive of 0 bytes is the peer's orderly close, as final as a
        // reset: nothing more will come on this connection, so make a new one.
        cvErr rc = Reconnect(s, shared, generation);
        if (rc != cvErrNone) return rc;
        n = recv(s->fd, s->readBuffer, sizeof s->readBuffer, MSG_DONTWAIT);
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? cvErrNotReady : cvErrConnection;
        // A new connection closed at once is met by the next get.
        if (n == 0) return cvErrNotReady;
    }
    s->readGeneration = s->generation;
    s->readNext = 1;
    s->readCount = uint32_t(n);
    *byte = s->readBuffer[0];
    return cvErrNone;
}

cvErr SocketWrite(void* reference, const uint8_t* bytes, uint32_t length) {
    auto* s = static_cast<SocketStream*>(reference);
    if (!Valid(s) || (bytes == nullptr && length > 0)) return cvErrParam;
    std::shared_lock<std::shared_mutex> shared(s->lock);
    if (!s->connected) return cvErrConnection;
    int retries = 0;
    while (length > 0) {
        uint32_t generation = s->generation;
        ssize_t n = send(s->fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0 && static_cast<uint32_t>(n) == length) return cvErrNone;
        if (n > 0) {
            bytes += n;
            length -= static_cast<uint32_t>(n);
            retries = 1;
        } else {
            int err = n < 0 ? errno : EAGAIN;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                ++retries;
            } else if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) {
                cvErr rc = Reconnect(s, shared, generation);
                if (rc != cvErrNone) return rc;
                ++retries;
            } else {
                return cvErrIO;
            }
            if (retries >= kSendRetries) return cvErrBusy;
        }
        // Wait for room in the send buffer, at most one retry interval.
        pollfd p{s->fd, POLLOUT, 0};
        cvStreamWait_Poll(&p, kSendRetryWaitMs);
    }
    return cvErrNone;
}

cvErr SocketWait(void* reference, uint32_t timeoutMs) {
    auto* s = static_cast<SocketStream*>(reference);
    if (!Valid(s)) return cvErrParam;
    if (s->readNext < s->readCount) return cvErrNone;
    // The descriptor is read without the lock: a reconnect that replaces it
    // wakes this wait through wakeFd, and the get that follows checks again.
    return cvStreamWait_ReadableOrWoken(s->fd.load(), s->wakeFd, int(timeoutMs)) ? cvErrNone : cvErrNotReady;
}

void SocketWake(void* reference) {
    auto* s = static_cast<SocketStream*>(reference);
    if (!Valid(s)) return;
    cvStreamWait_Wake(s->wakeFd);
}

uint32_t SocketPeerClosed(void* reference) {
    auto* s = static_cast<SocketStream*>(reference);
    return Valid(s) ? s->peerClosed.load(std::memory_order_acquire) : 0;
}

cvErr SocketPut(void* reference, uint8_t byte) { return SocketWrite(reference, &byte, 1); }

cvErr SocketDelete(void* reference) {
    auto* s = static_cast<SocketStream*>(reference);
    if (!Valid(s)) return cvErrParam;
    int fd = s->fd.exchange(-1);
    if (fd >= 0) close(fd);
    if (s->wakeFd >= 0) close(s->wakeFd);
    s->check = 0;
    delete s;
    return cvErrNone;
}

}  // namespace

extern "C" uint32_t cvStream_SocketReconnections(void) {
    return gReconnections.load(std::memory_order_relaxed);
}

extern "C" cvErr cvStream_CreateSocket(uint32_t address, uint16_t port, cvStream** stream) {
    if (stream == nullptr) return cvErrResource;
    *stream = nullptr;
    auto* s = new (std::nothrow) SocketStream;
    if (s == nullptr) return cvErrResource;
    s->port = port;
    s->address.sin_family = AF_INET;
    s->address.sin_port = htons(port);
    s->address.sin_addr.s_addr = address;
    s->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wakeFd < 0) {
        SocketDelete(s);
        return cvErrResource;
    }
    cvErr rc;
    {
        std::unique_lock<std::shared_mutex> exclusive(s->lock);
        rc = ConnectLocked(s);
    }
    if (rc == cvErrNone) *stream = cvStream_Create(SocketGet, SocketPut, SocketWrite, SocketDelete, s);
    if (*stream != nullptr) {
        cvStream_SetPeerClosedProc(*stream, SocketPeerClosed);
        cvStream_SetWaitProcs(*stream, SocketWait, SocketWake);
    }
    if (*stream == nullptr) {
        SocketDelete(s);
        return cvErrResource;
    }
    return cvErrNone;
}
