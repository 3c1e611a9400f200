// USB discovery against emulated devices (umockdev): which devices count and
// what their specifiers say.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/discovery/cvDiscovery.h"
#include "support/usb_emulator.h"

namespace {

std::string gWhyNotEmulated;
// Evaluated once during static initialisation; when emulation is not available, the reason is kept
// for the skip message.
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);

// Serials of the emulated devices. The test expects only the first two to be reported, and kAbsent
// belongs to no device.
enum : uint32_t {
    kModel17 = 0x40F5849A,
    kModel33 = 0x0000BEEF,
    kForeignVendor = 0x11111111,
    kHighProduct = 0x22222222,
    kSevenDigits = 0x03333333,
    kNotHex = 0x04444444,
    kAbsent = 0x12345678,
};

// libusb learns the bus once, so every variant is there from the start.
void MakeBus() {
    // Static, so the bus is created by the first test and shared by the rest. The last four
    // entries differ from the first two in vendor id, product id or serial text, and the test
    // expects them to be left out.
    static usbemu::Bus bus{
        {.serialNumber = kModel17},  // product id 0x0011
        {.serialNumber = kModel33, .productId = 0x0121},
        {.serialNumber = kForeignVendor, .vendorId = 0x1234},
        {.serialNumber = kHighProduct, .productId = 0x8011},
        {.serialNumber = kSevenDigits, .serialText = "3333333"},
        {.serialNumber = kNotHex, .serialText = "4444444G"},
    };
}

struct Found {
    std::vector<linkSpec> specs;
    size_t stopAfter = SIZE_MAX;
};

// Copies each reported spec, marks it handled, and asks to continue until stopAfter specs have
// been collected.
bool collect(const linkSpec* spec, bool* success, void* reference) {
    auto* found = static_cast<Found*>(reference);
    found->specs.push_back(*spec);
    *success = true;
    // With stopAfter at 1, returning false after the first spec ends enumeration with a count of
    // 1.
    return found->specs.size() < found->stopAfter;
}

class UsbDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without the emulator the tests are skipped, with the reason reported.
        if (!kEmulated) GTEST_SKIP() << gWhyNotEmulated;
        MakeBus();
    }
};

TEST_F(UsbDiscovery, ReportsVendorDevicesWithEightDigitSerials) {
    Found found;
    // Of the six emulated devices, only two are counted.
    EXPECT_EQ(cvDiscovery_EnumerateModules(linkTypeUSB, collect, &found, 0), 2u);

    std::vector<uint32_t> serials;
    for (const linkSpec& spec : found.specs) serials.push_back(spec.serialNumber);
    // Sorted so the check does not depend on enumeration order.
    std::sort(serials.begin(), serials.end());
    ASSERT_EQ(serials, (std::vector<uint32_t>{kModel33, kModel17}));
    for (const linkSpec& spec : found.specs) {
        SCOPED_TRACE(spec.serialNumber);
        EXPECT_EQ(spec.type, linkTypeUSB);
        // USB devices report the USB serial as their serial, and zero for module, router and
        // router serial.
        EXPECT_EQ(spec.usbSerialNumber, spec.serialNumber);
        EXPECT_EQ(spec.model, spec.serialNumber == kModel17 ? 17u : 0x21u);  // the product id's low byte
        EXPECT_EQ(spec.module, 0u);
        EXPECT_EQ(spec.router, 0u);
        EXPECT_EQ(spec.routerSerialNumber, 0u);
    }
}

TEST_F(UsbDiscovery, FindsOneDeviceAndStopsWhenAsked) {
    // FindModule hands back a spec that the caller frees with cvLinkSpec_Destroy.
    linkSpec* spec = cvDiscovery_FindModule(linkTypeUSB, kModel17, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->serialNumber, kModel17);
    EXPECT_EQ(spec->model, 17u);
    cvLinkSpec_Destroy(&spec);

    EXPECT_EQ(cvDiscovery_FindModule(linkTypeUSB, kAbsent, 0), nullptr);
    // The seven-digit device is on the bus but cannot be found, just like a serial that no device
    // has.
    EXPECT_EQ(cvDiscovery_FindModule(linkTypeUSB, kSevenDigits, 0), nullptr);

    Found first;
    first.stopAfter = 1;
    EXPECT_EQ(cvDiscovery_EnumerateModules(linkTypeUSB, collect, &first, 0), 1u);
    EXPECT_EQ(first.specs.size(), 1u);
}

}  // namespace
