// Network discovery inside private namespaces: TCP/IP devices (the device
// simulator, or a responder for answers it never sends) on the peer side, link-sharing servers on this
// machine (port scan) and on the network (beacons). Discovery sends on every interface it sees, so it is only
// ever called on a thread inside the test's host-side namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/discovery/cvDiscovery.h"
#include "common/discovery/internal/cvMulticast.h"
#include "common/discovery/internal/zBeaconInterface.h"
#include "support/device_sim_process.h"
#include "support/discovery_responders.h"
#include "support/netns.h"

namespace {

using discovery_test::BeaconServerResponder;
using discovery_test::LocalServerResponder;
using discovery_test::serverSpec;
using discovery_test::TcpipDeviceResponder;
using netns::Side;

// Gives the address in network byte order, as inet_pton stores it, which is the form the tests
// compare with linkSpec::ipAddress.
uint32_t ipv4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Holds what one enumeration reported: the copied specs, the count the enumeration returned, and
// how many specs the callback accepts before asking it to stop. SIZE_MAX means never stop.
struct Found {
    std::vector<linkSpec> specs;
    uint32_t count = 0;
    size_t stopAfter = SIZE_MAX;

    // Returns the first spec with that serial, or nullptr. Tests assert the serial list before
    // dereferencing the result.
    const linkSpec* bySerial(uint32_t serial) const {
        for (const linkSpec& spec : specs)
            if (spec.serialNumber == serial) return &spec;
        return nullptr;
    }
    std::vector<uint32_t> serials() const {
        std::vector<uint32_t> result;
        for (const linkSpec& spec : specs) result.push_back(spec.serialNumber);
        // Sorted, so comparisons do not depend on the order in which answers arrived.
        std::sort(result.begin(), result.end());
        return result;
    }
};

// Copies each reported spec and marks it accepted. It returns false once stopAfter specs are held:
// with stopAfter 1, the first push makes the size 1, and 1 < 1 is false, which stops the
// enumeration.
bool collect(const linkSpec* spec, bool* success, void* reference) {
    auto* found = static_cast<Found*>(reference);
    found->specs.push_back(*spec);
    *success = true;
    return found->specs.size() < found->stopAfter;
}

// Enumerates on the host side of the namespace pair.
Found enumerate(netns::NamespacePair& net, linkType type, uint32_t networkInterface,
                size_t stopAfter = SIZE_MAX) {
    Found found;
    found.stopAfter = stopAfter;
    EXPECT_TRUE(net.run(Side::Host, [&] {
        // The count is the enumeration's return value, checked separately from the specs the
        // callback received.
        found.count = cvDiscovery_EnumerateModules(type, collect, &found, networkInterface);
    }));
    return found;
}

// A 16-byte (or shorter) TCP/IP answer.
std::vector<uint8_t> tcpipAnswer(uint8_t module, uint16_t port, uint32_t serial, uint8_t model, size_t size) {
    // Layout: byte 1 is the module, bytes 2–3 the port low byte first (5000 = 0x1388 gives 0x88,
    // 0x13), bytes 4–7 the serial least significant byte first, and byte 12 the model. Resizing
    // truncates the answer.
    std::vector<uint8_t> answer(16, 0);
    answer[1] = module;
    answer[2] = uint8_t(port);
    answer[3] = uint8_t(port >> 8);
    for (int i = 0; i < 4; ++i) answer[4 + i] = uint8_t(serial >> (8 * i));
    answer[12] = model;
    answer.resize(size);
    return answer;
}

// A 7-byte answer cannot hold the serial in bytes 4–7 and is dropped, so two devices are found.
// The 12-byte answer lacks byte 12, so its model comes back as 255. For these direct devices,
// router and routerSerialNumber equal module and serial.
TEST(TcpipDiscovery, FindsDevicesWithTheirAddressesAndModels) {
    NETNS_PAIR_OR_SKIP(net);
    TcpipDeviceResponder devices({
        tcpipAnswer(0x10, 5000, 0x40F5849A, 0x21, 16),
        tcpipAnswer(0x12, 5001, 0x12345678, 0x21, 12),  // too short to carry a model
        tcpipAnswer(0x14, 5002, 0x0BADF00D, 0x21, 7),   // too short to carry a serial number
    });
    ASSERT_TRUE(devices.start(*net, Side::Peer));

    const Found found = enumerate(*net, linkTypeTCPIP, 0);

    EXPECT_EQ(found.count, 2u);
    ASSERT_EQ(found.serials(), (std::vector<uint32_t>{0x12345678, 0x40F5849A}));
    const linkSpec* full = found.bySerial(0x40F5849A);
    EXPECT_EQ(full->type, linkTypeTCPIP);
    EXPECT_EQ(full->module, 0x10u);
    EXPECT_EQ(full->router, 0x10u);
    EXPECT_EQ(full->routerSerialNumber, 0x40F5849Au);
    EXPECT_EQ(full->ipPort, 5000);
    EXPECT_EQ(full->model, 0x21u);
    EXPECT_EQ(full->ipAddress, ipv4(netns::kPeerAddress));
    const linkSpec* shortAnswer = found.bySerial(0x12345678);
    EXPECT_EQ(shortAnswer->model, 255u);
    EXPECT_EQ(shortAnswer->ipPort, 5001);
    EXPECT_EQ(shortAnswer->module, 0x12u);
}

TEST(TcpipDiscovery, FindModuleReturnsTheSimulatedDeviceOrNullAfterTheWholeEnumeration) {
    NETNS_PAIR_OR_SKIP(net);
    DeviceSimProcess::Options options;
    options.netnsFd = net->fd(Side::Peer);  // the simulator keeps its own copy
    DeviceSimProcess sim({"--discovery", netns::kPeerAddress, "--serial", "40F5849A", "--model", "21"},
                         options);

    linkSpec* present = nullptr;
    linkSpec* absent = nullptr;
    Found all;
    ASSERT_TRUE(net->run(Side::Host, [&] {
        // The absent serial is looked up before the enumeration, so the enumeration's count shows
        // whether the simulator was still answering at that point.
        present = cvDiscovery_FindModule(linkTypeTCPIP, 0x40F5849A, 0);
        absent = cvDiscovery_FindModule(linkTypeTCPIP, 0x11111111, 0);
        all.count = cvDiscovery_EnumerateModules(linkTypeTCPIP, collect, &all, 0);
    }));

    ASSERT_NE(present, nullptr);
    EXPECT_EQ(present->serialNumber, 0x40F5849Au);
    // The model argument "21" comes back as decimal 21, while the serial text is read as
    // hexadecimal.
    EXPECT_EQ(present->model, 21u);
    EXPECT_EQ(present->ipPort, sim.port());
    EXPECT_EQ(present->ipAddress, ipv4(netns::kPeerAddress));
    EXPECT_EQ(absent, nullptr);
    // The device was there while the absent serial number was looked for.
    EXPECT_EQ(all.count, 1u);
    cvLinkSpec_Destroy(&present);
}

TEST(LocalServerDiscovery, ReportsEachLocalServerOnce) {
    NETNS_PAIR_OR_SKIP(net);
    LocalServerResponder first(serverSpec(0xA0000001, "127.0.0.1", 40001, 17));
    LocalServerResponder sameDevice(serverSpec(0xA0000001, "127.0.0.1", 40002, 17));
    LocalServerResponder remote(serverSpec(0xB0000002, netns::kHostAddress, 40003, 17));
    LocalServerResponder second(serverSpec(0xC0000003, "127.0.0.1", 40004, 18));
    for (auto* server : {&first, &sameDevice, &remote, &second}) ASSERT_TRUE(server->start(*net, Side::Host));

    const Found found = enumerate(*net, linkTypeSkylanClient, ipv4("127.0.0.1"));

    EXPECT_EQ(found.count, 2u);
    ASSERT_EQ(found.serials(), (std::vector<uint32_t>{0xA0000001, 0xC0000003}));
    const linkSpec* spec = found.bySerial(0xA0000001);
    EXPECT_EQ(spec->type, linkTypeSkylanClient);
    EXPECT_EQ(spec->ipAddress, ipv4("127.0.0.1"));
    EXPECT_EQ(spec->ipPort, 40001);  // the first server to hold a port answers first
    EXPECT_EQ(spec->model, 17u);

    // A callback that stops the enumeration gets exactly one device.
    const Found first_only = enumerate(*net, linkTypeSkylanClient, 0, 1);
    EXPECT_EQ(first_only.count, 1u);
    EXPECT_EQ(first_only.specs.size(), 1u);
}

TEST(LocalServerDiscovery, FindsNothingWithoutServers) {
    NETNS_PAIR_OR_SKIP(net);
    // A non-null sentinel, never dereferenced, shows that FindFirstModule really wrote null rather
    // than the variable starting out null.
    linkSpec* first = reinterpret_cast<linkSpec*>(1);
    const Found found = enumerate(*net, linkTypeSkylanClient, 0);
    ASSERT_TRUE(net->run(Side::Host, [&] { first = cvDiscovery_FindFirstModule(linkTypeSkylanClient, 0); }));
    EXPECT_EQ(found.count, 0u);
    EXPECT_TRUE(found.specs.empty());
    EXPECT_EQ(first, nullptr);
}

// Three beacon servers on the peer side, two sharing a serial, are enumerated from the host
// address and must yield two distinct serials.
TEST(BeaconDiscovery, FindsServersOnTheInterfaceOnceEach) {
    NETNS_PAIR_OR_SKIP(net);
    BeaconServerResponder one(serverSpec(0xA0000001, netns::kPeerAddress, 41001, 17), netns::kPeerAddress);
    BeaconServerResponder again(serverSpec(0xA0000001, netns::kPeerAddress, 41002, 17), netns::kPeerAddress);
    BeaconServerResponder other(serverSpec(0xB0000002, netns::kPeerAddress, 41003, 18), netns::kPeerAddress);
    for (auto* server : {&one, &again, &other}) ASSERT_TRUE(server->start(*net, Side::Peer));
    // The beacon interface is set to "*" and unlocked at once, before enumerating. The last check
    // confirms the setting is still "*" afterwards.
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    zBeaconInterface_unlock();

    const Found found = enumerate(*net, linkTypeSkylanClient, ipv4(netns::kHostAddress));

    EXPECT_EQ(found.count, 2u);
    ASSERT_EQ(found.serials(), (std::vector<uint32_t>{0xA0000001, 0xB0000002}));
    const linkSpec* spec = found.bySerial(0xB0000002);
    EXPECT_EQ(spec->ipAddress, ipv4(netns::kPeerAddress));
    EXPECT_EQ(spec->ipPort, 41003);
    EXPECT_EQ(spec->model, 18u);
    EXPECT_STREQ(zBeaconInterface_get(), "*") << "the beacon interface setting is restored";
}

TEST(MulticastSocket, SecondReceiverOnAPortFailsAndModesAreChecked) {
    NETNS_PAIR_OR_SKIP(net);
    ASSERT_TRUE(net->run(Side::Host, [] {
        const uint32_t group = ipv4(CV_DISCOVERY_LOCAL_GROUP);
        // A second receiver on the same group and port must fail, while a sender on that port is
        // still allowed.
        cvMulticast* receiver = cvMulticast_Create(0, group, 9850, false);
        ASSERT_NE(receiver, nullptr);
        EXPECT_EQ(cvMulticast_Create(0, group, 9850, false), nullptr);
        cvMulticast* sender = cvMulticast_Create(0, group, 9850, true);
        ASSERT_NE(sender, nullptr);

        uint8_t byte = 0;
        // A handle used against its mode returns CV_MULTICAST_WRONG_MODE, and a null handle
        // returns CV_MULTICAST_NO_SOCKET.
        EXPECT_EQ(cvMulticast_Send(receiver, &byte, 1), CV_MULTICAST_WRONG_MODE);
        EXPECT_EQ(cvMulticast_Receive(sender, &byte, 1), CV_MULTICAST_WRONG_MODE);
        EXPECT_EQ(cvMulticast_Send(nullptr, &byte, 1), CV_MULTICAST_NO_SOCKET);
        const uint8_t datagram[3] = {1, 2, 3};
        EXPECT_EQ(cvMulticast_Send(sender, datagram, sizeof datagram), 3);
        uint8_t received[8] = {};
        // The 8-byte buffer is larger than the datagram; the return value is the 3 bytes sent.
        EXPECT_EQ(cvMulticast_Receive(receiver, received, sizeof received), 3);
        EXPECT_EQ(received[2], 3);

        // Destroy nulls the handle, so a second Destroy on it reports CV_MULTICAST_NO_SOCKET.
        EXPECT_EQ(cvMulticast_Destroy(&receiver), 0);
        EXPECT_EQ(receiver, nullptr);
        EXPECT_EQ(cvMulticast_Destroy(&receiver), CV_MULTICAST_NO_SOCKET);
        cvMulticast_Destroy(&sender);
    }));
}

}  // namespace
