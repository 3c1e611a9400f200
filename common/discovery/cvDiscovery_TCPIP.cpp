// TCP/IP discovery: one multicast request per IPv4 interface, then the
// devices' answers until none came for the answer time-out.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "common/base/cvTrace.h"
#include "common/discovery/internal/cvDiscoveryInternal.h"

namespace cv {

namespace {

// Model reported when an answer is too short to hold the model byte.
constexpr uint8_t kModelUnknown = 0xFF;
// An answer needs at least 13 bytes to carry the model at this offset.
constexpr int kModelOffset = 12;
constexpr int kSerialEnd = 8;  // an answer must reach past the serial number
// Devices that keep answering must not hold the enumeration forever.
constexpr std::chrono::milliseconds kAnswerWindowLimit(10 * CV_DISCOVERY_TCPIP_ANSWER_TIMEOUT_MS);

// Owns one UDP socket and closes it when the object is destroyed; the object cannot be copied, so
// the descriptor is closed once. SOCK_CLOEXEC keeps the descriptor out of programs started with
// exec.
class Socket {
  public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

    // Sets SO_REUSEADDR so the bind can share its port with other sockets that set the same
    // option.
    bool reuseAddress() {
        const int on = 1;
        return setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    }

  private:
    int fd_;
};

// Assembles the value byte by byte, so the result does not depend on the host's byte order: bytes
// 78 56 34 12 give 0x12345678.
uint32_t readLE32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

uint16_t readLE16(const uint8_t* bytes) { return uint16_t(bytes[0] | bytes[1] << 8); }

// Every IPv4 address of the machine except 0.0.0.0 and 127.0.0.1; nothing
// when the list cannot be read.
std::optional<std::vector<in_addr>> requestInterfaces() {
    ifaddrs* list = nullptr;
    // Only a failure to read the list gives nullopt, and the caller then sends once through the
    // default interface. A machine with no usable address gives an empty vector, so nothing is
    // sent.
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<in_addr> result;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (address.s_addr == htonl(INADDR_ANY) || address.s_addr == htonl(INADDR_LOOPBACK)) continue;
        result.push_back(address);
    }
    // The addresses were copied into result, so the list can be freed here.
    freeifaddrs(list);
    return result;
}

// Sends one request through the interface (the default one when absent).
bool sendRequest(const std::optional<in_addr>& interfaceAddress) {
    // Each request gets its own socket, because IP_MULTICAST_IF applies to the whole socket.
    Socket socket;
    if (!socket.ok() || !socket.reuseAddress()) return false;
    if (interfaceAddress && setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_IF, &*interfaceAddress,
                                       sizeof *interfaceAddress) != 0)
        return false;
    // Byte 0 holds the request code and aggregate initialisation zeroes the rest.
    uint8_t request[CV_DISCOVERY_TCPIP_REQUEST_SIZE] = {CV_DISCOVERY_TCPIP_REQUEST_CODE};
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(CV_DISCOVERY_TCPIP_REQUEST_PORT);
    inet_pton(AF_INET, CV_DISCOVERY_TCPIP_GROUP, &group.sin_addr);
    const ssize_t sent = sendto(socket.fd(), request, sizeof request, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&group), sizeof group);
    if (cvTrace_Enabled(CV_TRACE_DISCOVERY)) {
        char text[INET_ADDRSTRLEN] = "default";
        if (interfaceAddress) inet_ntop(AF_INET, &*interfaceAddress, text, sizeof text);
        cvTrace(CV_TRACE_DISCOVERY, "discovery: request on %s: %zd\n", text, sent);
    }
    // A partial send counts as a failure.
    return sent == static_cast<ssize_t>(sizeof request);
}

// Binds the answer port on every local address, so answers arriving on any interface are received.
// The caller keeps ownership of the socket.
bool openAnswerSocket(Socket& socket) {
    if (!socket.ok() || !socket.reuseAddress()) return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(CV_DISCOVERY_TCPIP_ANSWER_PORT);
    return bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
}

}  // namespace

// Layout read: byte 1 is the module and router, bytes 2–3 the port and bytes 4–7 the serial, both
// little-endian, and byte 12 the model. An 8-byte answer gets kModelUnknown, while a 13-byte one
// takes its model from byte 12. The memset leaves the transport bytes that TCP/IP does not use at
// zero.
bool specFromTCPIPAnswer(const uint8_t* answer, int length, uint32_t sourceAddress, linkSpec* spec) {
    if (!answer || !spec || length < kSerialEnd) return false;
    memset(spec, 0, sizeof *spec);
    spec->type = linkTypeTCPIP;
    spec->serialNumber = spec->routerSerialNumber = readLE32(answer + 4);
    spec->module = spec->router = answer[1];
    spec->ipPort = readLE16(answer + 2);
    spec->model = length > kModelOffset ? answer[kModelOffset] : kModelUnknown;
    spec->ipAddress = sourceAddress;
    return true;
}

uint32_t enumerateTCPIP(cvDiscoveryCallback callback, void* reference) {
    Socket answers;
    // The answer port is bound before any request goes out, so answers that arrive quickly are not
    // lost.
    const bool listening = openAnswerSocket(answers);

    int requestsSent = 0;
    if (const auto interfaces = requestInterfaces()) {
        for (const in_addr& address : *interfaces) requestsSent += sendRequest(address);
    } else {
        requestsSent += sendRequest(std::nullopt);
    }
    // Returns without calling the callback when answers cannot be received or when no request went
    // out.
    if (!listening || requestsSent == 0) return 0;

    CallbackTally tally(callback, reference);
    const auto windowEnd = std::chrono::steady_clock::now() + kAnswerWindowLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            windowEnd - std::chrono::steady_clock::now());
        // Waits for the shorter of the per-answer time-out and what is left of the window. If the
        // time-out were 200 ms, the window would be 2000 ms, and with 150 ms left the wait would
        // be 150 ms.
        const int wait =
            static_cast<int>(std::min<long long>(left.count(), CV_DISCOVERY_TCPIP_ANSWER_TIMEOUT_MS));
        pollfd ready{answers.fd(), POLLIN, 0};
        // Stops when the window is used up, when no answer arrives within the wait, or when poll
        // fails.
        if (wait <= 0 || poll(&ready, 1, wait) != 1) break;
        uint8_t answer[CV_DISCOVERY_TCPIP_ANSWER_SIZE];
        sockaddr_in source{};
        socklen_t sourceLength = sizeof source;
        // MSG_DONTWAIT keeps this call from blocking even if the datagram poll reported is gone.
        // EAGAIN and EINTR go back to poll with a fresh wait.
        const ssize_t length = recvfrom(answers.fd(), answer, sizeof answer, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (length < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        linkSpec spec;
        // Answers that are too short are skipped and the window keeps running.
        if (!specFromTCPIPAnswer(answer, static_cast<int>(length), source.sin_addr.s_addr, &spec)) {
            cvTrace(CV_TRACE_DISCOVERY, "discovery: %zd-byte answer skipped\n", length);
            continue;
        }
        // Stops as soon as the callback asks to stop.
        if (!tally.report(spec)) break;
    }
    return tally.accepted();
}

}  // namespace cv
