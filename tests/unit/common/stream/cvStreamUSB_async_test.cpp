// USB streams and links with IN transfers kept submitted on libusb's event
// thread, against emulated devices (umockdev): links made and released again
// and again, a device pulled off the bus while a transfer waits, runs of
// failed transfers, streams closed while a completion is on its way, and byte
// order across many short reads.
// ctest-labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/base/cvTime.h"
#include "common/link/cvLink.h"
#include "common/packet/cvPacket.h"
#include "common/stream/cvStream.h"
#include "support/usb_emulator.h"

namespace {

std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);

using Bytes = std::vector<uint8_t>;

enum : uint32_t {
    kShared = 0x51000001,
    kUnplugged = 0x51000002,
    kFaulty = 0x51000003,
    kChurn = 0x51000004,
    kOrdered = 0x51000005,
};
constexpr uint8_t kModule = 4;

// Every device sits on the bus from the start: libusb learns the bus once.
usbemu::Bus& TheBus() {
    static usbemu::Bus bus{
        {.serialNumber = kShared, .moduleAddress = kModule},
        {.serialNumber = kUnplugged, .moduleAddress = kModule},
        {.serialNumber = kFaulty, .moduleAddress = kModule},
        {.serialNumber = kChurn, .moduleAddress = kModule},
        {.serialNumber = kOrdered, .moduleAddress = kModule},
    };
    return bus;
}

#define REQUIRE_EMULATED() \
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated

// Reads again while nothing has come yet (bounded).
cvErr ReadSoon(cvStream* stream, uint8_t* buffer, uint32_t size) {
    cvErr rc = cvErrNotReady;
    for (int i = 0; i < 400 && rc == cvErrNotReady; ++i) rc = cvStream_Read(stream, buffer, size);
    return rc;
}

// Polls the link status for up to timeoutMs.
bool AwaitStatus(cvLinkHandle link, uint32_t status, uint32_t timeoutMs = 3000) {
    for (uint32_t waited = 0; waited < timeoutMs; waited += 10) {
        if (cvLink_GetStatus(link) == status) return true;
        cvTime_MSSleep(10);
    }
    return cvLink_GetStatus(link) == status;
}

// Sends a packet and waits (bounded) for its echo, skipping late sync answers.
bool Echoes(cvLinkHandle link, const Bytes& data) {
    cvPacket* out = cvPacket_CreateWithData(kModule, static_cast<uint8_t>(data.size()), data.data());
    if (out == nullptr || cvLink_PutPacket(link, out) != cvErrNone) {
        cvPacket_Destroy(&out);
        return false;
    }
    cvPacket_Destroy(&out);
    for (int i = 0; i < 20; ++i) {
        cvPacket* p = cvLink_AwaitPacket(link, 500);
        if (p == nullptr) continue;
        const bool match = p->address == kModule && Bytes(p->data, p->data + p->dataSize) == data;
        cvPacket_Destroy(&p);
        if (match) return true;
    }
    return false;
}

TEST(UsbAsync, LinksAreMadeSharedAndReleasedAgainAndAgain) {
    REQUIRE_EMULATED();
    usbemu::EmulatedDevice& device = TheBus()[kShared];
    for (int round = 0; round < 5; ++round) {
        cvLinkHandle link = cvLink_CreateUSB(kShared);
        ASSERT_NE(link, 0u) << round;
        EXPECT_EQ(cvLink_GetStatus(link), static_cast<uint32_t>(cvLinkStatusRunning));
        cvLinkHandle again = cvLink_CreateUSB(kShared);
        EXPECT_EQ(again, link);
        EXPECT_EQ(cvLink_Destroy(&again), cvErrNone);
        EXPECT_TRUE(Echoes(link, {0x10, uint8_t(round)})) << round;
        EXPECT_EQ(cvLink_Destroy(&link), cvErrNone);
        EXPECT_FALSE(device.claimed()) << round;
    }
}

TEST(UsbAsync, AStreamWhoseDeviceIsPulledFailsAndClosesCleanly) {
    REQUIRE_EMULATED();
    usbemu::EmulatedDevice& device = TheBus()[kUnplugged];
    device.setUnplugged(false);
    cvStream* stream = nullptr;
    ASSERT_EQ(cvStream_CreateUSB(kUnplugged, &stream), cvErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(cvStream_Read(stream, &byte, 1), cvErrNotReady);  // transfers wait for the device

    device.setUnplugged(true);
    EXPECT_EQ(ReadSoon(stream, &byte, 1), cvErrIO);  // after the tolerated errors
    EXPECT_EQ(cvStream_Write(stream, &byte, 1), cvErrIO);
    EXPECT_EQ(cvStream_Destroy(&stream), cvErrNone);

    device.setUnplugged(false);  // plugged back: a new stream works
    ASSERT_EQ(cvStream_CreateUSB(kUnplugged, &stream), cvErrNone);
    const uint8_t sync[] = {0xAD, 0x00};
    ASSERT_EQ(cvStream_Write(stream, sync, sizeof sync), cvErrNone);
    uint8_t answer[2] = {};
    ASSERT_EQ(ReadSoon(stream, answer, 2), cvErrNone);
    EXPECT_EQ(answer[0], kModule);
    EXPECT_EQ(cvStream_Destroy(&stream), cvErrNone);
}

TEST(UsbAsync, ALinkWhoseDeviceIsPulledShowsTheReadFailure) {
    REQUIRE_EMULATED();
    usbemu::EmulatedDevice& device = TheBus()[kUnplugged];
    device.setUnplugged(false);
    cvLinkHandle link = cvLink_CreateUSB(kUnplugged);
    ASSERT_NE(link, 0u);
    device.setUnplugged(true);
    EXPECT_TRUE(AwaitStatus(link, cvLinkStatusReadError));
    EXPECT_EQ(cvLink_Destroy(&link), cvErrNone);
    device.setUnplugged(false);
}

TEST(UsbAsync, FourFailedTransfersInARowAreToleratedAFifthIsNot) {
    REQUIRE_EMULATED();
    usbemu::EmulatedDevice& device = TheBus()[kFaulty];
    struct Case {
        int failures;
        bool survives;
    } cases[] = {{4, true}, {5, false}};
    for (const Case& c : cases) {
        cvLinkHandle link = cvLink_CreateUSB(kFaulty);
        ASSERT_NE(link, 0u) << c.failures;
        // Any successful write resets the count of errors in a row: the link's
        // own start-up writes (route on) are done once an echo has come back.
        ASSERT_TRUE(Echoes(link, {0x1F, uint8_t(c.failures)})) << c.failures;
        device.failIn(usbemu::Fault::IoError, c.failures);
        if (c.survives) {
            // Only transfers after the failed ones can carry the echo.
            EXPECT_TRUE(Echoes(link, {0x20, 0x21})) << c.failures;
            EXPECT_EQ(cvLink_GetStatus(link), static_cast<uint32_t>(cvLinkStatusRunning));
        } else {
            EXPECT_TRUE(AwaitStatus(link, cvLinkStatusReadError)) << c.failures;
        }
        EXPECT_EQ(cvLink_Destroy(&link), cvErrNone);
        device.failIn(usbemu::Fault::IoError, 0);
    }
}

TEST(UsbAsync, ClosingWhileACompletionIsDeliveredLosesNothingElse) {
    REQUIRE_EMULATED();
    usbemu::EmulatedDevice& device = TheBus()[kChurn];
    for (int round = 0; round < 100; ++round) {
        device.clearObservations();
        cvStream* stream = nullptr;
        ASSERT_EQ(cvStream_CreateUSB(kChurn, &stream), cvErrNone) << round;
        device.sendToHost(Bytes(64, uint8_t(round)));
        if (round % 2 == 1) {
            uint8_t byte = 0;
            EXPECT_EQ(ReadSoon(stream, &byte, 1), cvErrNone) << round;
            EXPECT_EQ(byte, uint8_t(round));
        }
        ASSERT_EQ(cvStream_Destroy(&stream), cvErrNone) << round;
        EXPECT_FALSE(device.claimed()) << round;
    }
}

TEST(UsbAsync, ManyShortReadsKeepEveryByteInOrder) {
    REQUIRE_EMULATED();
    usbemu::EmulatedDevice& device = TheBus()[kOrdered];
    device.clearObservations();
    cvStream* stream = nullptr;
    ASSERT_EQ(cvStream_CreateUSB(kOrdered, &stream), cvErrNone);

    Bytes sent(40000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + i / 251);
    std::thread feeder([&] {
        // Pieces of uneven size, some arriving while the reader waits.
        size_t offset = 0;
        for (size_t piece = 1; offset < sent.size(); piece = piece % 997 + 13) {
            size_t n = std::min(piece, sent.size() - offset);
            device.sendToHost(Bytes(sent.begin() + offset, sent.begin() + offset + n));
            offset += n;
            if (piece % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (uint32_t size = 1; got.size() < sent.size() && std::chrono::steady_clock::now() < deadline;
         size = size % 7 + 1) {
        uint8_t buffer[8];
        const uint32_t want = std::min<uint32_t>(size, uint32_t(sent.size() - got.size()));
        const cvErr rc = cvStream_Read(stream, buffer, want);
        if (rc == cvErrNotReady) continue;
        if (rc != cvErrNone) {
            ADD_FAILURE() << "read failed: " << rc;
            break;
        }
        got.insert(got.end(), buffer, buffer + want);
    }
    feeder.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(cvStream_Destroy(&stream), cvErrNone);
}

}  // namespace
