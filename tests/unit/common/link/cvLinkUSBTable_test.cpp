// USB links against emulated devices (umockdev): creation synchronises and
// routes on, a second create shares the link, the last destroy releases the
// device, and a device that never answers the synchronisation leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/link/cvLink.h"
#include "common/link/internal/cvLinkTable.h"
#include "common/base/cvTime.h"
#include "support/usb_emulator.h"

namespace {

std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);

enum : uint32_t {
    kDevice = 0x40F5849A,
    kSilent = 0x40F5849B,
    kAbsent = 0x12345678,
};

using Bytes = std::vector<uint8_t>;

// Both devices sit on the bus from the start: libusb learns the bus once.
struct Bus {
    usbemu::EmulatedDevice* device;
    usbemu::EmulatedDevice* silent;

    Bus() {
        auto& emu = usbemu::UsbEmulator::instance();
        usbemu::DeviceSpec spec;
        spec.serialNumber = kDevice;
        device = &emu.add(spec);
        spec.serialNumber = kSilent;
        silent = &emu.add(spec);
        silent->setResponder([](const Bytes& packet) {
            if (packet.size() == 2 && packet[0] == 0xAD) return Bytes{};
            return usbemu::ScriptedAnswer(4, packet);
        });
    }
};

Bus& TheBus() {
    static Bus bus;
    return bus;
}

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

TEST(UsbLink, CreateSynchronisesSharesAndLastDestroyReleases) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    usbemu::EmulatedDevice& device = *TheBus().device;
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
    Bus& bus = TheBus();
    const uint32_t baseline = cvLink_TableSize();
    EXPECT_EQ(cvLink_CreateUSB(kAbsent), 0u);
    EXPECT_EQ(cvLink_CreateUSB(0), 0u);
    EXPECT_EQ(cvLink_TableSize(), baseline);

    // Opened and started, but the device never answers AD 00.
    EXPECT_EQ(cvLink_CreateUSB(kSilent), 0u);
    EXPECT_EQ(cvLink_TableSize(), baseline);
    EXPECT_FALSE(bus.silent->claimed());
}
