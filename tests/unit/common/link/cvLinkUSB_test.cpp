// Links over USB to an emulated device: creation synchronises and routes,
// packets travel both ways, and a second create shares the link.
// ctest-labels: threaded
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/link/cvLink.h"
#include "common/packet/cvPacket.h"
#include "support/device_sim_process.h"
#include "support/usb_emulator.h"

namespace {

std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kSimulatedSerial = 0x1234ABCD;

// Both devices go on the bus before libusb first looks at it.
struct Bus {
    usbemu::EmulatedDevice* scripted;
    usbemu::EmulatedDevice* simulated;  // bridged to tools/device-sim by its test
    Bus() {
        usbemu::DeviceSpec spec;
        spec.serialNumber = kSerial;
        spec.moduleAddress = 6;
        scripted = &usbemu::UsbEmulator::instance().add(spec);
        spec.serialNumber = kSimulatedSerial;
        simulated = &usbemu::UsbEmulator::instance().add(spec);
    }
};

Bus& TheBus() {
    static Bus bus;
    return bus;
}

usbemu::EmulatedDevice& Device() { return *TheBus().scripted; }

// Counts the packets with this address and these data bytes in a wire dump.
int CountPackets(const std::vector<uint8_t>& wire, std::vector<uint8_t> packet) {
    int n = 0;
    for (size_t i = 0; i + packet.size() <= wire.size(); ++i)
        if (std::equal(packet.begin(), packet.end(), wire.begin() + i)) ++n;
    return n;
}

TEST(LinkOverUsb, SynchronisesExchangesAndIsShared) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    usbemu::EmulatedDevice& device = Device();

    cvLinkHandle link = cvLink_CreateUSB(kSerial);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(cvLink_GetStatus(link), static_cast<uint32_t>(cvLinkStatusRunning));
    EXPECT_TRUE(device.claimed());
    std::vector<uint8_t> sent = device.outBytes();
    EXPECT_GE(CountPackets(sent, {0xAD, 0x00}), 1);  // synchronisation requests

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

    cvLinkHandle again = cvLink_CreateUSB(kSerial);
    EXPECT_EQ(again, link);
    EXPECT_EQ(cvLink_Destroy(&again), cvErrNone);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(cvLink_GetStatus(link), static_cast<uint32_t>(cvLinkStatusRunning));  // still held once
    EXPECT_TRUE(device.claimed());

    EXPECT_EQ(cvLink_Destroy(&link), cvErrNone);
    EXPECT_EQ(cvLink_GetStatus(link), static_cast<uint32_t>(cvLinkStatusNoStream));
    EXPECT_FALSE(device.claimed());
    sent = device.outBytes();
    EXPECT_GE(CountPackets(sent, {0xAF, 0x01, 0x01}), 1);  // route on at the start
    EXPECT_EQ(CountPackets(sent, {0xAF, 0x01, 0x00}), 1);  // and off before the stream closed
}

TEST(LinkOverUsb, AbsentDeviceGivesNoLink) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    Device();
    EXPECT_EQ(cvLink_CreateUSB(0x0BADC0DE), 0u);
}

TEST(LinkOverUsb, ReachesTheDeviceSimulator) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    usbemu::EmulatedDevice& device = *TheBus().simulated;
    DeviceSimProcess sim({"--serial", "1234ABCD", "--module", "8"});
    ASSERT_TRUE(device.bridgeTo("127.0.0.1", sim.port()));

    cvLinkHandle link = cvLink_CreateUSB(kSimulatedSerial);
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

}  // namespace
