/*
 * Answers discovery requests that arrive on a multicast group. open joins the group on one IPv4
 * interface with a non-blocking socket. The caller then polls fd() and calls receiveRequest when
 * it is readable. It answers each request with a datagram built once by discoveryAnswer. The
 * destructor closes the socket.
 */
#include "DiscoveryResponder.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devsim {

// The layout is marker, module, port, serial, version and model, with multi-byte fields
// little-endian, unlike the packet helpers. Bytes 13 to 15 stay zero. For example, port 9000
// (0x2328) is written as 28 23.
std::vector<uint8_t> discoveryAnswer(const DiscoveryIdentity& identity) {
    std::vector<uint8_t> datagram(kDiscoveryDatagramSize, 0);
    datagram[0] = kDiscoveryAnswerMarker;
    datagram[1] = identity.module;
    datagram[2] = static_cast<uint8_t>(identity.port);
    datagram[3] = static_cast<uint8_t>(identity.port >> 8);
    for (int i = 0; i < 4; ++i) {
        datagram[4 + i] = static_cast<uint8_t>(identity.serial >> (8 * i));
        datagram[8 + i] = static_cast<uint8_t>(identity.version >> (8 * i));
    }
    datagram[12] = identity.model;
    return datagram;
}

DiscoveryResponder::~DiscoveryResponder() {
    if (fd_ >= 0) close(fd_);
}

bool DiscoveryResponder::open(const std::string& interfaceAddress, std::string& error) {
    in_addr interface {};
    if (inet_pton(AF_INET, interfaceAddress.c_str(), &interface) != 1) {
        error = "--discovery needs the IPv4 address of an interface, not '" + interfaceAddress + "'";
        return false;
    }
    // The socket is non-blocking, so receiveRequest returns at once when nothing is waiting.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Several simulators on one host each receive the group's requests.
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kDiscoveryRequestPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq membership{};
    inet_pton(AF_INET, kDiscoveryGroup, &membership.imr_multiaddr);
    membership.imr_interface = interface;
    // The socket is bound to every local address, while group membership is limited to the named
    // interface. On failure the fd is closed and reset to -1 so the destructor does not close it
    // again.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        error = "cannot join " + std::string(kDiscoveryGroup) + " on " + interfaceAddress + ": " +
                std::strerror(errno);
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

std::optional<sockaddr_in> DiscoveryResponder::receiveRequest() {
    uint8_t buffer[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t count =
        recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Returns nothing when no datagram is waiting (recvfrom gives -1), when the datagram is empty,
    // or when its first byte is not the request marker. A datagram longer than 64 bytes is cut
    // short.
    if (count < 1 || buffer[0] != kDiscoveryRequestMarker) return std::nullopt;
    return from;
}

void DiscoveryResponder::answer(const sockaddr_in& requester, const std::vector<uint8_t>& datagram) {
    sockaddr_in to = requester;
    // The answer goes to the requester's IP address with the port replaced by the answer port.
    to.sin_port = htons(kDiscoveryAnswerPort);
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace devsim
