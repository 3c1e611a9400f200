// Links over USB to emulated devices (umockdev): creation synchronises and
// routes on, packets travel both ways, a second create shares the link, the
// last destroy releases the device, a device that never answers the
// synchronisation leaves nothing, and the device simulator is reachable over
// an emulated device bridged to it.
// ctest-labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/base/cvTime.h"
#include "common/link/cvLink.h"
#include "common/link/internal/cvLinkTable.h"
#include "common/packet/cvPacket.h"
#include "support/device_sim_process.h"
#include "support/usb_emulator.h"

namespace {

std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);

enum : uint32_t {
    kDevice = 0x40F5849A,     // default answers, module 4
    kSilent = 0x40F5849B,     // never answers the synchronisation
    kScripted = 0x40F5849C,   // default answers, module 6
    kSimulated = 0x1234ABCD,  // bridged to tools/device-sim by its test
    kAbsent = 0x12345678,
};

using Bytes = std::vector<uint8_t>;

// Every device sits on the bus from the start: libusb learns the bus once.
usbemu::Bus& TheBus() {
    static usbemu::Bus bus = [] {
        usbemu::Bus made{
            {.serialNumber = kDevice},
            {.serialNumber = kSilent},
            {.serialNumber = kScripted, .moduleAddress = 6},
            {.serialNumber = kSimulated, .moduleAddress = 6},
        };
        made[kSilent].setResponder([](const Bytes& packet) {
            if (packet.size() == 2 && packet[0] == 0xAD) return Bytes{};
            return usbemu::ScriptedAnswer(4, packet);
        });
        return made;
    }();
    return bus;
}

// How often the bytes of needle appear in haystack (a wire dump).
size_t count(const Bytes& haystack, const Bytes& needle) {
    size_t found = 0;
    for (auto it = haystack.begin();
         (it = std::search(it, haystack.end(), needle.begin(), needle.end())) != haystack.end(); ++it) {
        ++found;
    }
    return found;
}

bool sameData(const cvPacket* packet, void* reference) {
    const Bytes& expected = *static_cast<const Bytes*>(reference);
    return packet->dataSize == expected.size() && std::equal(expected.begin(), expected.end(), packet->data);
}

}  // namespace

TEST(UsbLink, SynchronisesExchangesAndIsShared) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    usbemu::EmulatedDevice& device = TheBus()[kScripted];

    cvLinkHandle link = cvLink_CreateUSB(kScripted);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(cvLink_GetStatus(link), static_cast<uint32_t>(cvLinkStatusRunning));
    EXPECT_TRUE(device.claimed());
    Bytes sent = device.outBytes();
    EXPECT_GE(count(sent, {0xAD, 0x00}), size_t(1));  // synchronisation requests

    const uint8_t data[] = {0x11, 0x22, 0x33};
    cvPacket* out = cvPacket_CreateWithData(6, sizeof data, data);
    ASSERT_EQ(cvLink_PutPacket(link, out), cvErrNone);
    cvPacket_Destroy(&out);
    cvPacket* echo = nullptr;
    for (int i = 0; i < 20 && echo == nullptr; ++i) {
        cvPacket* p = cvLink_AwaitPacket(link, 1000);
        if (p != nullptr && p->dataSize == sizeof data) {
            echo = p;
        } else if (p != nullptr) {
            cvPacket_Destroy(&p);  // a late answer to a synchronisation request
        }
    }
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->address, 6);
    EXPECT_EQ(std::vector<uint8_t>(echo->data, echo->data + echo->dataSize),
              std::vector<uint8_t>(data, data + 3));
    cvPacket_Destroy(&echo);

    cvLinkHandle again = cvLink_CreateUSB(kScripted);
    EXPECT_EQ(again, link);
    EXPECT_EQ(cvLink_Destroy(&again), cvErrNone);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(cvLink_GetStatus(link), static_cast<uint32_t>(cvLinkStatusRunning));  // still held once
    EXPECT_TRUE(device.claimed());

    EXPECT_EQ(cvLink_Destroy(&link), cvErrNone);
    EXPECT_EQ(cvLink_GetStatus(link), static_cast<uint32_t>(cvLinkStatusNoStream));
    EXPECT_FALSE(device.claimed());
    sent = device.outBytes();
    EXPECT_GE(count(sent, {0xAF, 0x01, 0x01}), size_t(1));  // route on at the start
    EXPECT_EQ(count(sent, {0xAF, 0x01, 0x00}), size_t(1));  // and off before the stream closed
}

TEST(UsbLink, AbsentDeviceGivesNoLink) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    TheBus();
    EXPECT_EQ(cvLink_CreateUSB(0x0BADC0DE), 0u);
}

TEST(UsbLink, ReachesTheDeviceSimulator) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    usbemu::EmulatedDevice& device = TheBus()[kSimulated];
    DeviceSimProcess sim({"--serial", "1234ABCD", "--module", "8"});
    ASSERT_TRUE(device.bridgeTo("127.0.0.1", sim.port()));

    cvLinkHandle link = cvLink_CreateUSB(kSimulated);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(cvLink_GetStatus(link), static_cast<uint32_t>(cvLinkStatusRunning));
    // The simulator's debug command answers with its own data.
    const uint8_t data[] = {0x17, 0xC0, 0xFF, 0xEE};
    cvPacket* out = cvPacket_CreateWithData(8, sizeof data, data);
    ASSERT_EQ(cvLink_PutPacket(link, out), cvErrNone);
    cvPacket_Destroy(&out);
    cvPacket* answer = nullptr;
    for (int i = 0; i < 20 && answer == nullptr; ++i) {
        cvPacket* p = cvLink_AwaitPacket(link, 1000);
        if (p != nullptr && p->dataSize == sizeof data) {
            answer = p;
        } else if (p != nullptr) {
            cvPacket_Destroy(&p);
        }
    }
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->address, 8);
    EXPECT_EQ(std::vector<uint8_t>(answer->data, answer->data + answer->dataSize),
              std::vector<uint8_t>(data, data + sizeof data));
    cvPacket_Destroy(&answer);
    EXPECT_EQ(cvLink_Destroy(&link), cvErrNone);
    device.unbridge();
}

TEST(UsbLink, CreateSynchronisesSharesAndLastDestroyReleases) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    usbemu::EmulatedDevice& device = TheBus()[kDevice];
    device.clearObservations();
    const uint32_t baseline = cvLink_TableSize();

    cvLinkHandle first = cvLink_CreateUSB(kDevice);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(cvLink_GetStatus(first), uint32_t(cvLinkStatusRunning));
    EXPECT_TRUE(device.claimed());
    cvLinkHandle second = cvLink_CreateUSB(kDevice);
    EXPECT_EQ(second, first);
    EXPECT_EQ(cvLink_TableSize(), baseline + 1);

    const Bytes data = {0x03, 0x09, 0x00};
    cvPacket* packet = cvPacket_CreateWithData(4, uint8_t(data.size()), data.data());
    ASSERT_EQ(cvLink_PutPacket(first, packet), cvErrNone);
    cvPacket_Destroy(&packet);
    cvPacket* reply = cvLink_AwaitFirst(first, sameData, const_cast<Bytes*>(&data), CV_LINK_REPLY_TIMEOUT_MS);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->address, 4);
    cvPacket_Destroy(&reply);

    EXPECT_EQ(cvLink_Destroy(&first), cvErrNone);
    EXPECT_EQ(cvLink_GetStatus(second), uint32_t(cvLinkStatusRunning));
    EXPECT_TRUE(device.claimed());
    EXPECT_EQ(cvLink_Destroy(&second), cvErrNone);
    EXPECT_FALSE(device.claimed());
    EXPECT_EQ(cvLink_TableSize(), baseline);

    const Bytes sent = device.outBytes();
    // Sync empties the outbound queue once in step, so part of the burst may never go out.
    EXPECT_GE(count(sent, {0xAD, 0x00}), size_t(1));
    EXPECT_GE(count(sent, {0xAF, 0x01, 0x01}), size_t(1));
    ASSERT_GE(sent.size(), size_t(3));
    EXPECT_EQ(Bytes(sent.end() - 3, sent.end()), (Bytes{0xAF, 0x01, 0x00}));
}

TEST(UsbLink, FailedCreationLeavesNothingBehind) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    usbemu::Bus& bus = TheBus();
    const uint32_t baseline = cvLink_TableSize();
    EXPECT_EQ(cvLink_CreateUSB(kAbsent), 0u);
    EXPECT_EQ(cvLink_CreateUSB(0), 0u);
    EXPECT_EQ(cvLink_TableSize(), baseline);

    // Opened and started, but the device never answers AD 00.
    EXPECT_EQ(cvLink_CreateUSB(kSilent), 0u);
    EXPECT_EQ(cvLink_TableSize(), baseline);
    EXPECT_FALSE(bus[kSilent].claimed());
}
