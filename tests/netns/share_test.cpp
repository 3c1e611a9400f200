// Link-sharing servers found by discovery inside private namespaces: on this
// machine by the port scan (answered only once the model is known), and on the
// network by beacons, each then used through a client link.
// ctest-labels: threaded slow
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "common/discovery/cvDiscovery.h"
#include "common/link/cvLink.h"
#include "common/share/cvServer.h"
#include "support/link_peer.h"
#include "support/netns.h"

namespace {

using netns::Side;

constexpr uint8_t kModule = 4;

uint32_t ipv4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

bool collect(const linkSpec* spec, bool* success, void* reference) {
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
    *success = true;
    return true;
}

// True when a TCP connection to the server in spec can be made from the
// calling thread's namespace. (Client links are exercised on the machine's
// own loop-back elsewhere: ZeroMQ connects from its I/O threads, which stay in
// the namespace where the process first used it.)
bool Reachable(const linkSpec& spec) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = spec.ipAddress;
    address.sin_port = htons(spec.ipPort);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// A device link (a scripted peer) with a server started on that side.
struct ServedPeer {
    linkpeer::LinkPeer peer;
    cvLinkHandle link = 0;
    cvServer* server = nullptr;

    explicit ServedPeer(cvStream** stream) : peer(linkpeer::LinkPeer::Options{}, stream) {}
    ~ServedPeer() {
        cvServer_Destroy(&server);
        cvLink_Destroy(&link);
    }
    void start(netns::NamespacePair& net, Side side, uint32_t interface, bool localOnly, cvStream* stream) {
        ASSERT_TRUE(net.run(side, [&] {
            link = cvLink_Create(stream);
            server = cvServer_Create(link, interface, localOnly);
            if (server != nullptr && cvServer_Start(server) != cvErrNone) cvServer_Destroy(&server);
        }));
        ASSERT_NE(server, nullptr);
    }
};

TEST(ShareDiscovery, LocalServerAnswersOnlyOnceItsModelIsKnown) {
    NETNS_PAIR_OR_SKIP(net);
    cvStream* stream = nullptr;
    ServedPeer served(&stream);
    served.start(*net, Side::Host, 0, true, stream);

    std::vector<linkSpec> before, after;
    bool used = false;
    ASSERT_TRUE(net->run(Side::Host, [&] {
        cvDiscovery_Enumerate_SkylanModules(collect, &before, 0);
        cvServer_SetModel(served.server, 0x21);
        cvDiscovery_Enumerate_SkylanModules(collect, &after, 0);
        if (after.size() == 1) used = Reachable(after[0]);
    }));
    EXPECT_TRUE(before.empty());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].type, uint32_t(linkTypeSkylanClient));
    EXPECT_EQ(after[0].model, 0x21u);
    EXPECT_EQ(after[0].ipAddress, htonl(INADDR_LOOPBACK));
    uint16_t port = 0;
    cvServer_GetPort(served.server, &port);
    EXPECT_EQ(after[0].ipPort, port);
    EXPECT_TRUE(used);
}

TEST(ShareDiscovery, BeaconServerIsFoundAndReachableFromAnotherMachine) {
    NETNS_PAIR_OR_SKIP(net);
    cvStream* stream = nullptr;
    ServedPeer served(&stream);
    served.start(*net, Side::Host, ipv4(netns::kHostAddress), false, stream);
    uint32_t address = 0;
    cvServer_GetInterface(served.server, &address);
    EXPECT_EQ(address, ipv4(netns::kHostAddress));

    std::vector<linkSpec> unknown, found;
    bool used = false;
    ASSERT_TRUE(net->run(Side::Peer, [&] {
        cvDiscovery_Enumerate_SkylanModules(collect, &unknown, ipv4(netns::kPeerAddress));
        cvServer_SetModel(served.server, 0x22);
        cvDiscovery_Enumerate_SkylanModules(collect, &found, ipv4(netns::kPeerAddress));
        if (found.size() == 1) used = Reachable(found[0]);
    }));
    EXPECT_TRUE(unknown.empty());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].model, 0x22u);
    EXPECT_EQ(found[0].ipAddress, ipv4(netns::kHostAddress));
    EXPECT_TRUE(used);
}

}  // namespace
