// Watching the USB bus for devices that appear: through libusb's hotplug notifications and through
// the rescan fallback, on the emulated bus (devices plugged in while the watch runs).
// ctest-labels: threaded
#include "common/stream/cvUsbHotplug.h"

#include <gtest/gtest.h>

#include <string>

#include "support/usb_emulator.h"

namespace {

std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);

// Long enough for a rescan to come round; arrivals are taken as soon as they are there.
constexpr uint32_t kArrivalBoundMs = 3 * CV_USB_WATCH_RESCAN_MS;
// How long a watch is given to show that nothing arrived.
constexpr uint32_t kQuietMs = CV_USB_WATCH_RESCAN_MS + 300;

struct Watch {
    cvUsbWatch* watch = nullptr;
    ~Watch() { cvUsbWatch_Stop(&watch); }
};

class UsbWatch : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
        // On the bus before any watch: never reported.
        static usbemu::Bus attached{{.serialNumber = 0x5A000001}};
        (void)attached;
    }
    // A device of its own for each mode, so one mode's arrivals are the other's attached devices.
    uint32_t serialFor(uint32_t base) const { return base + static_cast<uint32_t>(GetParam()); }
};

TEST_P(UsbWatch, ReportsEachDeviceThatAppearsOnceWithItsSerialNumber) {
    Watch w;
    ASSERT_EQ(cvUsbWatch_Start(GetParam(), &w.watch), cvErrNone);
    EXPECT_EQ(cvUsbWatch_UsesHotplug(w.watch), GetParam() == cvUsbWatchMode_Auto);

    usbemu::UsbEmulator& bus = usbemu::UsbEmulator::instance();
    // Gone before it could be read (a device on its way through a reboot): passed over.
    usbemu::EmulatedDevice& leaving = bus.make({.serialNumber = serialFor(0x5A000020)});
    leaving.setUnplugged(true);
    bus.plugIn(leaving);
    // Another vendor's device is none of the watch's business.
    bus.add({.serialNumber = serialFor(0x5A000030), .vendorId = 0x1234});
    const uint32_t serial = serialFor(0x5A000010);
    usbemu::EmulatedDevice& device = bus.add({.serialNumber = serial});

    // The first report is the device that can be read, not the one attached before the watch.
    cvUsbArrival arrival{};
    ASSERT_EQ(cvUsbWatch_Next(w.watch, kArrivalBoundMs, &arrival), cvErrNone);
    EXPECT_EQ(arrival.openError, 0) << arrival.openErrorName;
    EXPECT_EQ(std::string(arrival.serialText), device.serialText());
    EXPECT_EQ(arrival.productId, device.spec().productId);
    EXPECT_EQ(cvUsbWatch_Next(w.watch, kQuietMs, &arrival), cvErrTimeout) << arrival.serialText;
}

INSTANTIATE_TEST_SUITE_P(Modes, UsbWatch, ::testing::Values(cvUsbWatchMode_Auto, cvUsbWatchMode_Rescan),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == cvUsbWatchMode_Auto ? std::string("Hotplug")
                                                                      : std::string("Rescan");
                         });

TEST(UsbWatchArguments, BadWatchOrArrivalIsRefused) {
    cvUsbArrival arrival{};
    EXPECT_EQ(cvUsbWatch_Next(nullptr, 0, &arrival), cvErrParam);
    EXPECT_EQ(cvUsbWatch_Start(cvUsbWatchMode_Auto, nullptr), cvErrParam);
    cvUsbWatch* none = nullptr;
    cvUsbWatch_Stop(&none);  // nothing to stop: no crash
    EXPECT_FALSE(cvUsbWatch_UsesHotplug(nullptr));
}

}  // namespace
