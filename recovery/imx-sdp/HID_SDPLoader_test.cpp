// The HID transport through hidapi's hidraw back end, on a device node emulated by
// umockdev: open by vendor and product id, output reports out, input reports in.
// ctest-labels: threaded
#include "recovery/imx-sdp/HID_SDPLoader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recovery/imx-sdp/SDPLoader.h"
#include "support/hid_emulator.h"
#include "support/usb_emulator.h"

HIDEMU_DEFINE_POLL

namespace {

using Bytes = std::vector<uint8_t>;

std::string gWhy;
// Computed at static initialisation; where umockdev cannot run, every test skips with the reason
// left in gWhy.
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhy);

Bytes ModeReport(uint32_t mode) {
    // Report 3 with the mode word little-endian, 5 bytes, the size the loader keeps of a mode
    // report.
    return {3, uint8_t(mode), uint8_t(mode >> 8), uint8_t(mode >> 16), uint8_t(mode >> 24)};
}

Bytes StatusReport(uint32_t status, size_t size = 65) {
    // Report 4 with the status word little-endian, zero-padded to size; the default 65 is
    // kReportSize, and any other size makes the 70-byte answer check fail.
    Bytes r{4, uint8_t(status), uint8_t(status >> 8), uint8_t(status >> 16), uint8_t(status >> 24)};
    r.resize(size, 0);
    return r;
}

// A boot ROM behind the reports: status and write file answered the way the chip does.
struct RomModel {
    Bytes received;
    uint32_t expected = 0;
    bool inWrite = false;
    size_t statusReportSize = 65;
    bool silent = false;

    // Command reports (id 1, at least 12 bytes) carry the type in bytes 1–2: status gets a closed
    // mode and an ack, write file records the big-endian count from bytes 8–11 and answers
    // nothing. Data reports (id 2) are gathered without their id until the count is reached, then
    // a closed mode and the complete status are sent.
    std::vector<Bytes> answer(const Bytes& report) {
        if (silent || report.empty()) return {};
        if (report[0] == 1 && report.size() >= 12) {
            const uint16_t type = uint16_t(report[1] << 8 | report[2]);
            if (type == 0x0505)
                return {ModeReport(SDPLoader::kHabClosed), StatusReport(SDPLoader::kStatusAck)};
            if (type == 0x0404) {
                expected = uint32_t(report[8]) << 24 | report[9] << 16 | report[10] << 8 | report[11];
                inWrite = true;
                received.clear();
            }
            return {};
        }
        if (report[0] == 2 && inWrite) {
            received.insert(received.end(), report.begin() + 1, report.end());
            if (received.size() >= expected) {
                inWrite = false;
                return {ModeReport(SDPLoader::kHabClosed), StatusReport(0x88888888, statusReportSize)};
            }
        }
        return {};
    }
};

hidemu::HidDevice& Device() {
    // Created once and shared by all tests, so written() also holds reports from earlier tests;
    // hence the `before` offsets.
    static hidemu::HidDevice& device =
        hidemu::HidDevice::create(HID_SDPLoader::kVendorId, HID_SDPLoader::kProductId);
    return device;
}

// Answers through `rom` for the scope, so a failed assertion leaves no dangling responder.
struct Answering {
    explicit Answering(RomModel& rom) {
        // The lambda holds rom by reference, so the Answering object must end before rom;
        // declaring it after rom does that.
        Device().setResponder([&rom](const Bytes& report) { return rom.answer(report); });
    }
    ~Answering() { Device().setResponder(nullptr); }
};

TEST(HidSdpLoader, OpensOnlyTheBootRomIds) {
    if (!kEmulated) GTEST_SKIP() << gWhy;
    // The emulated device must exist before the first open.
    Device();
    SDPLoader wrongProduct;
    // Same vendor with product 0x0131: hid_open finds no device, so init reports kOpenFailed.
    wrongProduct.setLoader(new HID_SDPLoader(HID_SDPLoader::kVendorId, 0x0131));
    EXPECT_EQ(wrongProduct.init(), SDPLoader::kOpenFailed);
    SDPLoader loader;
    loader.setLoader(new HID_SDPLoader);
    EXPECT_EQ(loader.init(), SDPLoader::kOk);
}

TEST(HidSdpLoader, WritesReportsAndReadsTheAnswerReports) {
    if (!kEmulated) GTEST_SKIP() << gWhy;
    RomModel rom;
    Answering answering(rom);
    const size_t before = Device().written().size();
    SDPLoader loader;
    loader.setLoader(new HID_SDPLoader);
    ASSERT_EQ(loader.init(), SDPLoader::kOk);
    Bytes image(2500);
    // Varying bytes, so a shifted or missing byte changes what the ROM received.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
    EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::kOk);
    EXPECT_EQ(loader.securityMode(), SDPLoader::kHabClosed);
    EXPECT_EQ(rom.received, image);

    // The ROM acks the first status command, so only one status report precedes the write file
    // command.
    const auto written = Device().written();
    ASSERT_EQ(written.size() - before, 5u);  // status, write file, three data reports
    Bytes command;
    SDPLoader::_createWriteFilePacket(command, 0x20000000, 2500);
    EXPECT_EQ(written[before + 1], command);
    // 1024 image bytes plus the report id; the last report carries 2500 − 2048 = 452 bytes plus
    // the id, 453.
    EXPECT_EQ(written[before + 2].size(), 1025u);
    EXPECT_EQ(written[before + 4].size(), 453u);
}

TEST(HidSdpLoader, ShortOrMissingReportsFail) {
    if (!kEmulated) GTEST_SKIP() << gWhy;
    RomModel rom;
    Answering answering(rom);
    SDPLoader loader;
    loader.setLoader(new HID_SDPLoader);
    ASSERT_EQ(loader.init(), SDPLoader::kOk);
    // The alive check still passes, since status answers keep the full size; only the final answer
    // is 69 bytes instead of 70, so getDataFromBuffer rejects it.
    rom.statusReportSize = 64;  // 69 bytes in all
    EXPECT_EQ(loader.writeLoader(Bytes(100, 7), 0x20000000), SDPLoader::kTransferFailed);
    // With no answers at all the alive check uses up its five attempts and writeLoader stops
    // before the write file command.
    rom.silent = true;
    const int waitsBefore = Device().timedOutWaits();
    EXPECT_EQ(loader.writeLoader(Bytes(100, 7), 0x20000000), SDPLoader::kNotAlive);
    // Each attempt's read waited out its time-out rather than returning at once.
    EXPECT_GE(Device().timedOutWaits() - waitsBefore, SDPLoader::kAliveAttempts);
}

}  // namespace
