/*
 * Wraps one IPv4 UDP multicast socket in a heap record that carries a marker value. Create fills
 * in the group, bound and interface addresses, opens the socket and has configure bind it, join
 * the group and set the send options. Send and Receive only work in the mode the socket was
 * created in. Every public call checks the marker through valid() before it touches the socket.
 */
#include "common/discovery/internal/cvMulticast.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "common/base/cvTrace.h"

namespace {

// Marker stored in each live cvMulticast; valid() rejects any record that lacks it.
constexpr uint32_t kMulticastMagic = 0x3C3C3C3Cu;
// A time-to-live of 1 keeps datagrams from being forwarded beyond the local network.
constexpr int kTimeToLive = 1;

}  // namespace

struct cvMulticast {
    uint32_t magic;
    int fd;
    bool sender;
    sockaddr_in group;      // destination of sends
    sockaddr_in bound;      // what the socket is bound to
    in_addr interfaceAddr;  // interface the group is joined and sent on
};

namespace {

bool valid(const cvMulticast* socket) { return socket && socket->magic == kMulticastMagic; }

// Does no conversion: the caller's value is already in network order and is stored as it is.
in_addr_t ipv4(uint32_t networkOrder) { return static_cast<in_addr_t>(networkOrder); }

// Binds first and then joins the group on interfaceAddr. Any failed step returns false, and Create
// then destroys the record.
bool configure(cvMulticast* self) {
    const int off = 0;
    // Turning address reuse off makes a second receiver's bind to the same port fail.
    if (setsockopt(self->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) return false;
    if (bind(self->fd, reinterpret_cast<const sockaddr*>(&self->bound), sizeof self->bound) != 0) {
        cvTrace(CV_TRACE_MULTICAST, "multicast: bind to port %u failed: %d\n", ntohs(self->bound.sin_port),
                errno);
        return false;
    }
    ip_mreq membership{};
    membership.imr_multiaddr = self->group.sin_addr;
    membership.imr_interface = self->interfaceAddr;
    if (setsockopt(self->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        cvTrace(CV_TRACE_MULTICAST, "multicast: joining the group failed: %d\n", errno);
        return false;
    }
    if (setsockopt(self->fd, IPPROTO_IP, IP_MULTICAST_IF, &self->interfaceAddr, sizeof self->interfaceAddr) !=
        0)
        return false;
    const unsigned char ttl = kTimeToLive;
    if (setsockopt(self->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return false;
    timeval timeout{};
    // With a time-out of 1000 ms this gives 1 s and 0 µs; with 1500 ms it would give 1 s and
    // 500000 µs.
    timeout.tv_sec = CV_MULTICAST_RECEIVE_TIMEOUT_MS / 1000;
    timeout.tv_usec = (CV_MULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000;
    if (setsockopt(self->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return false;
    // Loop-back is on so receivers on this machine get the datagrams this machine sends.
    const unsigned char loop = 1;
    return setsockopt(self->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
}

}  // namespace

extern "C" {

// The marker is set before the first step that can fail, so the cvMulticast_Destroy call on the
// failure path accepts the record. If the socket could not be opened, fd is negative and no close
// is attempted.
cvMulticast* cvMulticast_Create(uint32_t interfaceAddress, uint32_t group, uint16_t port, bool sender) {
    auto* self = new (std::nothrow) cvMulticast{};
    if (!self) return nullptr;
    self->magic = kMulticastMagic;
    self->sender = sender;
    // An interface of 0 becomes 127.0.0.1. A sender also binds to this address, so its datagrams
    // leave through it.
    self->interfaceAddr.s_addr = interfaceAddress ? ipv4(interfaceAddress) : htonl(INADDR_LOOPBACK);
    self->group.sin_family = AF_INET;
    self->group.sin_addr.s_addr = ipv4(group);
    self->group.sin_port = htons(port);
    self->bound.sin_family = AF_INET;
    if (sender) {
        self->bound.sin_addr = self->interfaceAddr;
        self->bound.sin_port = 0;
    } else {
        self->bound.sin_addr.s_addr = htonl(INADDR_ANY);
        self->bound.sin_port = htons(port);
    }
    self->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (self->fd < 0 || !configure(self)) {
        cvMulticast_Destroy(&self);
        return nullptr;
    }
    return self;
}

int cvMulticast_Send(cvMulticast* socket, const void* bytes, uint32_t length) {
    if (!valid(socket)) return CV_MULTICAST_NO_SOCKET;
    if (!socket->sender) return CV_MULTICAST_WRONG_MODE;
    // A null buffer is accepted only with a length of 0, which sends an empty datagram.
    if (!bytes && length) return CV_MULTICAST_FAILED;
    const ssize_t sent = sendto(socket->fd, bytes, length, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&socket->group), sizeof socket->group);
    cvTrace(CV_TRACE_MULTICAST, "multicast: sent %zd of %u bytes to port %u\n", sent, length,
            ntohs(socket->group.sin_port));
    // A failed sendto gives -1, the same value as CV_MULTICAST_FAILED.
    return static_cast<int>(sent);
}

int cvMulticast_Receive(cvMulticast* socket, void* buffer, uint32_t size) {
    if (!valid(socket)) return CV_MULTICAST_NO_SOCKET;
    if (socket->sender) return CV_MULTICAST_WRONG_MODE;
    if (!buffer) return CV_MULTICAST_FAILED;
    // Blocks for at most the SO_RCVTIMEO set in configure; a time-out then comes back as
    // CV_MULTICAST_FAILED. A datagram longer than size has its excess discarded.
    const ssize_t received = recv(socket->fd, buffer, size, 0);
    if (received < 0) return CV_MULTICAST_FAILED;
    cvTrace(CV_TRACE_MULTICAST, "multicast: received %zd bytes on port %u\n", received,
            ntohs(socket->bound.sin_port));
    return static_cast<int>(received);
}

int cvMulticast_GetDescriptor(const cvMulticast* socket) { return valid(socket) ? socket->fd : -1; }

int cvMulticast_Destroy(cvMulticast** socket) {
    if (!socket || !valid(*socket)) return CV_MULTICAST_NO_SOCKET;
    cvMulticast* self = *socket;
    if (self->fd >= 0) close(self->fd);
    // Clears the marker before freeing the record, so valid() no longer matches this record's
    // contents.
    self->magic = 0;
    delete self;
    *socket = nullptr;
    return 0;
}

}  // extern "C"
