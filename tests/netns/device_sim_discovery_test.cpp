// Simulated devices answering TCP/IP discovery inside a private namespace pair:
// the simulators run on the peer side, the product's discovery and link on the host side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/discovery/cvDiscovery.h"
#include "common/link/cvLink.h"
#include "support/device_sim_process.h"
#include "support/netns.h"

namespace {

using netns::Side;

// Appends a copy of each reported spec to the vector passed as reference and marks it a success.
bool collect(const linkSpec* spec, bool* success, void* reference) {
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
    *success = true;
    return true;
}

// Two simulators answer on the peer side; host-side discovery must see both, and a link to the
// first at its advertised address and port must sync.
TEST(DeviceSimDiscovery, AnswersDiscoveryAndServesTheLinkAtTheAnsweredAddress) {
    NETNS_PAIR_OR_SKIP(net);
    DeviceSimProcess::Options options;
    options.netnsFd = net->fd(Side::Peer);  // the simulator keeps its own copy
    DeviceSimProcess first(
        {"--discovery", netns::kPeerAddress, "--serial", "40F5849A", "--module", "6", "--model", "21"},
        options);
    // Started without module or model, so the assertions below expect whatever the simulator
    // reports by default.
    DeviceSimProcess second({"--discovery", netns::kPeerAddress, "--serial", "12345678"}, options);

    std::vector<linkSpec> found;
    cvLinkHandle handle = 0;
    uint32_t syncResult = 0;
    // Every product call runs in the host namespace; handle and syncResult stay 0 if the first
    // device is never found.
    ASSERT_TRUE(net->run(Side::Host, [&] {
        cvDiscovery_EnumerateModules(linkTypeTCPIP, collect, &found, 0);
        auto it = std::find_if(found.begin(), found.end(),
                               [](const linkSpec& s) { return s.serialNumber == 0x40F5849A; });
        if (it == found.end()) return;
        handle = cvLink_CreateTCPIP(it->ipAddress, it->ipPort);
        // A failed link creation is recorded as cvErrConnection so that the sync expectation
        // fails.
        syncResult = handle ? cvLink_Sync(handle) : uint32_t{cvErrConnection};
        if (handle) cvLink_Destroy(&handle);
    }));

    ASSERT_EQ(found.size(), 2u);
    // Discovery order is not fixed; sorted by serial, 0x12345678 comes before 0x40F5849A, putting
    // the second simulator at index 0.
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.serialNumber < b.serialNumber; });
    in_addr peer{};
    // The peer address is converted to the same s_addr form in which the discovered ipAddress is
    // compared.
    inet_pton(AF_INET, netns::kPeerAddress, &peer);
    EXPECT_EQ(found[0].serialNumber, 0x12345678u);
    EXPECT_EQ(found[0].ipPort, second.port());
    EXPECT_EQ(found[0].model, 17u);
    EXPECT_EQ(found[1].module, 6u);
    EXPECT_EQ(found[1].model, 21u);
    EXPECT_EQ(found[1].ipPort, first.port());
    EXPECT_EQ(found[1].ipAddress, peer.s_addr);
    EXPECT_EQ(syncResult, cvErrNone);
    // The simulator's own count shows the sync reached the first device rather than some other
    // listener.
    EXPECT_GE(first.counters()["syncs"], 1u);
}

}  // namespace
