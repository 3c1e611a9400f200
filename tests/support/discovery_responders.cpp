#include "discovery_responders.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "common/discovery/cvDiscovery.h"
#include "common/discovery/internal/cvCzmqInit.h"
#include "common/discovery/internal/cvMulticast.h"
#include "common/discovery/internal/zBeaconInterface.h"

namespace discovery_test {

namespace {

// Bound on every idle wait of a responder, so a lost stop signal cannot hang a test.
constexpr int kIdleWaitMs = 200;
// How long a beacon server keeps answering after a discovery beacon.
constexpr auto kBeaconAnswerTime = std::chrono::milliseconds(2000);

// Dotted text to an address in network byte order; text inet_pton rejects leaves the
// zero-initialised address.
uint32_t ipv4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Starts body in the namespace and waits until it reports whether it is ready.
template <typename Body>
bool startReady(netns::NamespacePair& net, netns::Side side, netns::NamespaceThread& thread, Body body) {
    // Shared so the copy of the body held by the thread keeps the promise alive while the future
    // stays here; when start fails, false is returned without waiting.
    auto ready = std::make_shared<std::promise<bool>>();
    std::future<bool> readyResult = ready->get_future();
    if (!net.start(
            side, [ready, body]() mutable { body(*ready); }, thread))
        return false;
    // Returns once the body sets the value, which every body does before entering its serving
    // loop.
    return readyResult.get();
}

}  // namespace

linkSpec serverSpec(uint32_t serialNumber, const char* address, uint16_t port, uint32_t model) {
    linkSpec spec{};
    spec.type = linkTypeSkylanClient;
    spec.serialNumber = serialNumber;
    spec.model = model;
    spec.ipAddress = ipv4(address);
    spec.ipPort = port;
    return spec;
}

// ---- TCP/IP device ------------------------------------------------------------

TcpipDeviceResponder::TcpipDeviceResponder(std::vector<std::vector<uint8_t>> answers)
    : answers_(std::move(answers)) {}

TcpipDeviceResponder::~TcpipDeviceResponder() { stop(); }

bool TcpipDeviceResponder::start(netns::NamespacePair& net, netns::Side side) {
    // Created before the thread so serve can wait on it from the start; stop writes to it to end
    // serve.
    stopEvent_ = eventfd(0, EFD_CLOEXEC);
    if (stopEvent_ < 0) return false;
    // Multicast membership is joined on the side's own address, so requests arriving on that
    // interface are delivered to this socket.
    const char* address = side == netns::Side::Peer ? netns::kPeerAddress : netns::kHostAddress;
    return startReady(net, side, thread_, [this, address](std::promise<bool>& ready) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        // Bound to the wildcard address on the request port; SO_REUSEADDR lets the bind succeed
        // beside other sockets on that port that set it too.
        any.sin_port = htons(CV_DISCOVERY_TCPIP_REQUEST_PORT);
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = ipv4(CV_DISCOVERY_TCPIP_GROUP);
        membership.imr_interface.s_addr = ipv4(address);
        const bool listening =
            fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
        // Reported before serving, so start returns while the loop below runs on; a failed setup
        // reports false and still closes the socket.
        ready.set_value(listening);
        if (listening) serve(fd);
        if (fd >= 0) close(fd);
    });
}

void TcpipDeviceResponder::serve(int fd) {
    for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
        // The 200 ms time-out keeps the loop coming back to poll; an eventfd write makes waits[1]
        // readable and ends serving.
        if (poll(waits, 2, kIdleWaitMs) < 0) return;
        if (waits[1].revents) return;
        if (!(waits[0].revents & POLLIN)) continue;
        uint8_t request[64];
        sockaddr_in source{};
        socklen_t sourceLength = sizeof source;
        const ssize_t length =
            recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&source), &sourceLength);
        // Only datagrams whose first byte is the request code count; longer ones are cut at 64
        // bytes, which still leaves that byte.
        if (length < 1 || request[0] != CV_DISCOVERY_TCPIP_REQUEST_CODE) continue;
        ++requests_;
        // Answers go to the requester's address but on the answer port rather than the port it
        // sent from; with no answers configured the request is still counted.
        source.sin_port = htons(CV_DISCOVERY_TCPIP_ANSWER_PORT);
        for (const auto& answer : answers_)
            sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
}

void TcpipDeviceResponder::stop() {
    if (stopEvent_ >= 0) {
        const uint64_t one = 1;
        // Writing 1 to the eventfd wakes serve's poll; after the join the descriptor is closed and
        // reset, so a second stop does nothing.
        if (write(stopEvent_, &one, sizeof one) < 0) {
        }
        thread_.join();
        close(stopEvent_);
        stopEvent_ = -1;
    }
}

// ---- Link-sharing server, local port scan -----------------------------------------

LocalServerResponder::LocalServerResponder(const linkSpec& spec) : spec_(spec) {}

LocalServerResponder::~LocalServerResponder() { stop(); }

bool LocalServerResponder::start(netns::NamespacePair& net, netns::Side side) {
    return startReady(net, side, thread_, [this](std::promise<bool>& ready) {
        const uint32_t loopback = htonl(INADDR_LOOPBACK);
        const uint32_t group = ipv4(CV_DISCOVERY_LOCAL_GROUP);
        cvMulticast* receiver = nullptr;
        cvMulticast* sender = nullptr;
        // Tries request ports base, base+1, ... until one can be taken, and opens the reply port
        // with the same index; the loop ends at the first receiver even if its sender fails, which
        // then reports false.
        for (int j = 0; j < CV_DISCOVERY_LOCAL_PORT_COUNT && !receiver; ++j) {
            receiver = cvMulticast_Create(loopback, group, CV_DISCOVERY_LOCAL_REQUEST_PORT_BASE + j, false);
            if (receiver)
                sender = cvMulticast_Create(loopback, group, CV_DISCOVERY_LOCAL_REPLY_PORT_BASE + j, true);
        }
        ready.set_value(receiver && sender);
        // Each receive waits at most the multicast time-out, so stop is seen within it.
        while (receiver && sender && !stopping_) {
            uint32_t request = 0;
            // Only a receive of exactly four bytes holding the request value is answered, and the
            // answer is the whole specifier.
            if (cvMulticast_Receive(receiver, &request, sizeof request) == sizeof request &&
                request == CV_DISCOVERY_LOCAL_REQUEST)
                cvMulticast_Send(sender, &spec_, sizeof spec_);
        }
        cvMulticast_Destroy(&receiver);
        cvMulticast_Destroy(&sender);
    });
}

void LocalServerResponder::stop() {
    // Setting the flag before the join is what lets the thread leave its loop.
    stopping_ = true;
    thread_.join();
}

// ---- Link-sharing server, beacons -------------------------------------------------

BeaconServerResponder::BeaconServerResponder(const linkSpec& spec, const char* interfaceAddress)
    : spec_(spec), interfaceAddress_(interfaceAddress) {}

BeaconServerResponder::~BeaconServerResponder() { stop(); }

bool BeaconServerResponder::start(netns::NamespacePair& net, netns::Side side) {
    return startReady(net, side, thread_, [this](std::promise<bool>& ready) {
        cvCzmq_Init();
        zactor_t* agent = nullptr;
        char* hostname = nullptr;
        // The agent picks its interface from the process-wide setting when configured.
        if (zBeaconInterface_backupSetAndLock(interfaceAddress_)) {
            agent = zactor_new(zbeacon, nullptr);
            if (agent) {
                // Bounds the wait for the hostname answer to CONFIGURE to two seconds.
                zsock_set_rcvtimeo(agent, 2000);
                zsock_send(agent, "si", "CONFIGURE", CV_DISCOVERY_BEACON_PORT);
                hostname = zstr_recv(agent);
            }
            zBeaconInterface_restoreAndUnlock();
        }
        // Ready only when the agent exists and answered with a non-empty hostname; otherwise the
        // loop below never runs.
        const bool configured = agent && hostname && *hostname;
        zstr_free(&hostname);
        if (configured) {
            const char* text = CV_DISCOVERY_BEACON_TEXT;
            // Only beacons whose payload begins with the discovery text are delivered to this
            // agent.
            zsock_send(agent, "sb", "SUBSCRIBE", text, strlen(text));
            // From here each receive gives up after 200 ms, so the loop checks stopping_ at that
            // pace.
            zsock_set_rcvtimeo(agent, kIdleWaitMs);
        }
        ready.set_value(configured);
        bool publishing = false;
        auto publishedAt = std::chrono::steady_clock::now();
        // Trace: a beacon at t=0 starts PUBLISH, one at t=1 s refreshes publishedAt, and with none
        // after that SILENCE goes out at the first idle receive past t=3 s; a later beacon
        // publishes again.
        while (configured && !stopping_) {
            zmsg_t* beacon = zmsg_recv(agent);
            if (beacon) {
                zmsg_destroy(&beacon);
                if (!publishing)
                    zsock_send(agent, "sbi", "PUBLISH", &spec_, sizeof spec_,
                               CV_DISCOVERY_BEACON_INTERVAL_MS);
                publishing = true;
                publishedAt = std::chrono::steady_clock::now();
            } else if (publishing && std::chrono::steady_clock::now() - publishedAt > kBeaconAnswerTime) {
                zstr_sendx(agent, "SILENCE", nullptr);
                publishing = false;
            }
        }
        // Reached on every exit of the body, configured or not.
        zactor_destroy(&agent);
    });
}

void BeaconServerResponder::stop() {
    stopping_ = true;
    thread_.join();
}

}  // namespace discovery_test
