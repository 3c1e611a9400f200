// USB streams over libusb against emulated devices (umockdev): opening by
// serial number, 50-byte OUT chunks, 800-byte IN refills, halts, and the
// consecutive-error rule.
// ctest-labels: threaded
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/stream/cvStream.h"
#include "common/stream/internal/cvusb.h"
#include "support/usb_emulator.h"

namespace {

std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);

enum : uint32_t {
    kDevice = 0x40F5849A,
    kForeignVendor = 0x11111111,
    kHighProduct = 0x22222222,
    kShortSerial = 0x03333333,
    kNoInEndpoint = 0x44444444,
    kBusy = 0x55555555,
    kNoAccess = 0x66666666,
    kAbsent = 0x12345678,
};

// Every variant sits on the bus from the start: libusb learns the bus once.
usbemu::Bus& TheBus() {
    static usbemu::Bus bus{
        {.serialNumber = kDevice},
        {.serialNumber = kForeignVendor, .vendorId = 0x1234},
        {.serialNumber = kHighProduct, .productId = 0x8011},
        {.serialNumber = kShortSerial, .serialText = "3333333"},
        {.serialNumber = kNoInEndpoint, .inEndpoint = false},
        {.serialNumber = kBusy, .claimErrno = EBUSY},
        {.serialNumber = kNoAccess, .claimErrno = EACCES},
    };
    return bus;
}

// IN transfers complete on libusb's event thread; a read that finds nothing
// yet answers cvErrNotReady after a few milliseconds. Reads again until
// something else comes (bounded).
cvErr ReadSoon(cvStream* stream, uint8_t* buffer, uint32_t size) {
    cvErr rc = cvErrNotReady;
    for (int i = 0; i < 400 && rc == cvErrNotReady; ++i) rc = cvStream_Read(stream, buffer, size);
    return rc;
}

class UsbStream : public ::testing::Test {
  protected:
    usbemu::EmulatedDevice* device = nullptr;
    cvStream* stream = nullptr;

    void SetUp() override {
        if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
        device = &TheBus()[kDevice];
        device->clearObservations();
        device->failIn(usbemu::Fault::Halt, 0);
        device->failOut(usbemu::Fault::Halt, 0);
        ASSERT_EQ(cvStream_CreateUSB(kDevice, &stream), cvErrNone);
        EXPECT_TRUE(device->claimed());
    }
    void TearDown() override {
        if (stream != nullptr) {
            EXPECT_EQ(cvStream_Destroy(&stream), cvErrNone);
        }
        if (device != nullptr) {
            EXPECT_FALSE(device->claimed());
        }
    }
};

TEST(UsbStreamOpen, BySerialNumber) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    TheBus();
    struct Case {
        uint32_t serial;
        cvErr result;
        const char* what;
    } cases[] = {
        {kDevice, cvErrNone, "present"},
        {kAbsent, cvErrNotFound, "no such device"},
        {kForeignVendor, cvErrNotFound, "another vendor's device"},
        {kHighProduct, cvErrNotFound, "product id 0x8000 and above"},
        {kShortSerial, cvErrNotFound, "seven-character serial text"},
        {kNoInEndpoint, cvErrConfiguration, "vendor interface without IN endpoint"},
        {kBusy, cvErrBusy, "interface claimed elsewhere"},
        // The kernel's usbfs reports a refused claim without access as a
        // generic failure, which libusb passes on as LIBUSB_ERROR_OTHER.
        {kNoAccess, cvErrUnknown, "claim refused"},
    };
    for (const Case& c : cases) {
        cvStream* s = reinterpret_cast<cvStream*>(1);
        EXPECT_EQ(cvStream_CreateUSB(c.serial, &s), c.result) << c.what;
        if (c.result == cvErrNone) {
            EXPECT_NE(s, nullptr);
            EXPECT_EQ(cvStream_Destroy(&s), cvErrNone);
        } else {
            EXPECT_EQ(s, nullptr) << c.what;
        }
    }
    EXPECT_NE(Corvel_libusb_context(), nullptr);
}

TEST_F(UsbStream, WritesGoOutInChunksOfFifty) {
    std::vector<uint8_t> bytes(120);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(cvStream_Write(stream, bytes.data(), bytes.size()), cvErrNone);
    EXPECT_EQ(device->outTransferSizes(), (std::vector<size_t>{50, 50, 20}));
    EXPECT_EQ(device->outBytes(), bytes);
}

TEST_F(UsbStream, ReadsRefillEightHundredBytesAtATime) {
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3);
    device->sendToHost(bytes);
    std::vector<uint8_t> got(bytes.size());
    ASSERT_EQ(ReadSoon(stream, got.data(), got.size()), cvErrNone);
    EXPECT_EQ(got, bytes);
    // Two transfers wait from the start; each goes again once emptied.
    std::vector<size_t> requests = device->inRequestSizes();
    EXPECT_GE(requests.size(), 3u);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), 800u), static_cast<long>(requests.size()));
}

TEST_F(UsbStream, ScriptedDeviceAnswersSync) {
    const uint8_t sync[] = {0xAD, 0x00};
    ASSERT_EQ(cvStream_Write(stream, sync, sizeof sync), cvErrNone);
    uint8_t answer[2] = {};
    ASSERT_EQ(ReadSoon(stream, answer, 2), cvErrNone);
    EXPECT_EQ(answer[0], 4);
    EXPECT_EQ(answer[1], 0);
}

TEST_F(UsbStream, HaltsAreClearedAndTheDataStillGoesThrough) {
    device->failOut(usbemu::Fault::Halt, 1);
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(cvStream_Write(stream, bytes, sizeof bytes), cvErrNone);
    EXPECT_EQ(device->haltsCleared(0x01), 1);
    EXPECT_EQ(device->outBytes(), (std::vector<uint8_t>{1, 2, 3}));  // sent once, after the clear

    device->failIn(usbemu::Fault::Halt, 1);
    device->sendToHost({9});
    uint8_t b = 0;
    ASSERT_EQ(ReadSoon(stream, &b, 1), cvErrNone);  // the halted transfer read as nothing
    EXPECT_EQ(device->haltsCleared(0x81), 1);
    EXPECT_EQ(b, 9);
}

TEST_F(UsbStream, FourConsecutiveErrorsAreToleratedTheFifthFails) {
    // Failed transfers read as nothing (cvErrNotReady) while tolerated.
    device->sendToHost({7});
    device->failIn(usbemu::Fault::IoError, 4);
    uint8_t b = 0;
    ASSERT_EQ(ReadSoon(stream, &b, 1), cvErrNone);  // four tolerated; a good transfer resets the count
    EXPECT_EQ(b, 7);

    device->failIn(usbemu::Fault::IoError, 5);
    EXPECT_EQ(ReadSoon(stream, &b, 1), cvErrIO);
    // Failed for good: every transfer fails until the stream is made again.
    EXPECT_EQ(cvStream_Write(stream, &b, 1), cvErrIO);
    EXPECT_EQ(cvStream_Read(stream, &b, 1), cvErrIO);
    EXPECT_TRUE(device->outBytes().empty());
}

TEST_F(UsbStream, AWriteErrorIsRetriedAndTolerated) {
    // Both attempts of the first pass fail; the chunk goes again in the next pass.
    device->failOut(usbemu::Fault::IoError, 2);
    const uint8_t bytes[] = {5, 6};
    EXPECT_EQ(cvStream_Write(stream, bytes, sizeof bytes), cvErrNone);
    EXPECT_EQ(device->outBytes(), (std::vector<uint8_t>{5, 6}));
}

TEST_F(UsbStream, AnIdleDeviceHasNothingToRead) {
    uint8_t b = 0;
    EXPECT_EQ(cvStream_Read(stream, &b, 1), cvErrNotReady);
}

}  // namespace
