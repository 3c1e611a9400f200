// The upgrade entity against the device simulator over TCP: what one firmware block puts on the wire
// (DATA chunks, SUM, WRITE), what reaches the flash, and what the display is asked to draw.
// ctest-labels: threaded
#include "updater/UpdaterEntity.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/device_module.h"
#include "tests/support/app_recording_display.h"
#include "tests/support/device_sim_process.h"

using Tessaro::Corvel::Module;

namespace {

// Records whether each progress redraw carried a label: the block transfer's bar has none.
class LabelDisplay : public RecordingDisplay {
  public:
    void update_progress(double fraction, const char* label) override {
        RecordingDisplay::update_progress(fraction, label);
        labelled.push_back(label != nullptr);
    }
    std::vector<bool> labelled;
};

// A firmware block as the image holds it: a big-endian target address, then the bytes.
std::vector<uint8_t> block_at(uint32_t address, size_t length) {
    std::vector<uint8_t> block = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                                  static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    for (size_t i = 0; i < length; ++i) block.push_back(static_cast<uint8_t>(i * 7 + 1));
    return block;
}

TEST(UpdaterEntity, FirmwareBlockGoesOutAsChunksOneSumAndOneWrite) {
    struct Case {
        const char* name;
        size_t length;
        bool validate;
        uint64_t data, sum, write;
    };
    const std::vector<Case> cases = {
        {"60 bytes: chunks of 26, 26 and 8", 60, true, 3, 1, 1},
        {"no validation: no SUM", 60, false, 3, 0, 1},
        {"address only: nothing sent", 0, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSimProcess sim({"--serial", "40F5849A", "--model", "17", "--block-size", "256"});
        cvErr rc = cvErrUnknown;
        std::unique_ptr<Module> module = devicetest::connectTcp(sim.port(), 2, &rc);
        ASSERT_EQ(rc, cvErrNone);
        UpdaterEntity entity;
        entity.init(module.get(), 0, c.validate, false);

        const std::vector<uint8_t> block = block_at(0x00020000, c.length);
        uint16_t blockSize = 0;
        ASSERT_EQ(entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 1, &blockSize),
                  cvErrNone);
        EXPECT_EQ(blockSize, 256);
        LabelDisplay display;
        ASSERT_EQ(
            entity.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize, display),
            cvErrNone);

        auto counters = sim.counters();
        EXPECT_EQ(counters["data"], c.data);
        EXPECT_EQ(counters["sum"], c.sum);
        EXPECT_EQ(counters["write"], c.write);
        EXPECT_EQ(counters["write-bytes"], c.length);
        if (c.length > 0) {
            EXPECT_EQ(sim.flash(0x00020000, static_cast<uint32_t>(c.length)),
                      std::vector<uint8_t>(block.begin() + 4, block.end()));
        }
        EXPECT_EQ(display.progressCalls, (std::vector<bool>{true, false}));
        EXPECT_EQ(display.labelled, std::vector<bool>(c.length > 0 ? 1 : 0, false));
    }
}

// What must not be built on: a PREPARE answer with block size 0 fails the attempt (nothing is sent
// or written), and an answer that came after its request gave up is dropped before the next PREPARE
// instead of being taken as the answer to a later request.
TEST(UpdaterEntity, AnswersThatCannotBeTrustedNeverReachTheFlash) {
    struct Case {
        const char* name;
        const char* fault;
        cvErr firstPrepare, firstTransfer;
    };
    const std::vector<Case> cases = {
        {"block size 0", "zero-block-size 1", cvErrPacket, cvErrSize},
        // The first DATA is answered 1.5 s late: after its wait, before the next PREPARE's.
        {"late answer", "stall-after 1 1500", cvErrNone, cvErrPacket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSimProcess sim({"--serial", "40F5849A", "--block-size", "256", "--fault", c.fault});
        cvErr rc = cvErrUnknown;
        std::unique_ptr<Module> module = devicetest::connectTcp(sim.port(), 2, &rc);
        ASSERT_EQ(rc, cvErrNone);
        UpdaterEntity entity;
        entity.init(module.get(), 0, true, false);
        const std::vector<uint8_t> block = block_at(0x00020000, 100);
        const auto size = static_cast<uint32_t>(block.size());
        LabelDisplay display;

        uint16_t blockSize = 0;
        EXPECT_EQ(entity.TransferPrepare(block.data(), size, 1, &blockSize), c.firstPrepare);
        EXPECT_EQ(entity.FirmwareTransfer(block.data(), size, blockSize, display), c.firstTransfer);
        EXPECT_EQ(sim.counters()["write"], 0u);

        ASSERT_EQ(entity.TransferPrepare(block.data(), size, 1, &blockSize), cvErrNone);
        EXPECT_EQ(blockSize, 256);
        ASSERT_EQ(entity.FirmwareTransfer(block.data(), size, blockSize, display), cvErrNone);
        EXPECT_EQ(sim.counters()["write-bytes"], 100u);
        EXPECT_EQ(sim.flash(0x00020000, 100), std::vector<uint8_t>(block.begin() + 4, block.end()));
    }
}

}  // namespace
