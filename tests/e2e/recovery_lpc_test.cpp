// -N and -U -t RECOVER of the built updater against the LPC boot-ROM simulator and the update server.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/app_process.h"
#include "tests/support/lpc_isp_sim_process.h"
#include "tests/support/store_fixtures.h"
#include "tests/support/update_server_process.h"

namespace {

constexpr std::array<uint32_t, 4> kFingerprint = {0x0A0B0C0D, 0x11223344, 0xCAFEF00D, 0x00000007};
constexpr const char* kFingerprintLine = "[ 0A0B0C0D 11223344 CAFEF00D 00000007 ]";
constexpr const char* kKey = "0A0B0C0D,11223344,CAFEF00D,00000007";
constexpr uint32_t kDevice = 0x40F5849A;
constexpr uint32_t kDefaultDevice = 0xFCFCBAFB;

std::vector<std::string> simArguments(std::vector<std::string> extra = {}) {
    char words[64];
    snprintf(words, sizeof words, "%u,%u,%u,%u", kFingerprint[0], kFingerprint[1], kFingerprint[2],
             kFingerprint[3]);
    extra.insert(extra.begin(), {"--serial", words});
    return extra;
}

std::vector<uint8_t> code(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class LpcRecovery : public ::testing::Test {
  protected:
    // Firmware of two blocks (5000 bytes at 0, 8200 at 0x10000) and the four-byte end marker,
    // encoded for the simulated chip.
    void SetUp() override {
        store_test::WriteBytes(dir / "a.bin", blockA);
        store_test::WriteBytes(dir / "b.bin", blockB);
        store_test::MakeBirdImage(firmware("key=" + std::string(kKey)) +
                                      "version build=1234 text=2.15.3 serial=40F5849A model=CV-HUB\n",
                                  dir / "recovery.bird");
    }

    std::string firmware(const std::string& attributes) const {
        return "firmware address=0 file=" + (dir / "a.bin") + " " + attributes + "\n" +
               "firmware address=0x10000 file=" + (dir / "b.bin") + " " + attributes + "\n" +
               "firmware address=0x20000 data=DEADBEEF " + attributes + "\n";
    }

    void startServer(bool knowsFingerprint) {
        UpdateServerRepository repo(dir / "repo");
        if (knowsFingerprint) {
            repo.addDevice(kDevice, {"1234", "fw-abc", "", {{"1234", "2.15.3"}}});
            repo.addRecovery(kFingerprint, kDevice, "1234");
            repo.addImage("1234", store_test::ReadText(dir / "recovery.bird"));
        }
        server = std::make_unique<UpdateServerProcess>(dir / "repo");
    }

    ProcessResult updater(std::vector<std::string> args) {
        std::vector<std::string> common{"-i", dir / "home"};
        if (server) common.insert(common.end(), {"-u", server->url()});
        args.insert(args.begin(), common.begin(), common.end());
        return RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", args, 120);
    }

    void expectFlashHoldsTheFirmware(const LpcIspSimProcess& sim) {
        EXPECT_EQ(sim.flash(0, blockA.size()), blockA);
        EXPECT_EQ(sim.flash(0x10000, blockB.size()), blockB);
        // The short chunks' copies fill up with erased bytes, not with the previous chunk's data.
        EXPECT_EQ(sim.flash(blockA.size(), 5120 - blockA.size()),
                  std::vector<uint8_t>(5120 - blockA.size(), 0xFF));
        EXPECT_EQ(sim.flash(0x10000 + blockB.size(), 8448 - blockB.size()),
                  std::vector<uint8_t>(8448 - blockB.size(), 0xFF));
        EXPECT_EQ(sim.flash(0x20000, 4), std::vector<uint8_t>(4, 0xFF)) << "the end marker is not written";
    }

    store_test::ScratchDir dir;
    std::vector<uint8_t> blockA = code(5000, 1);
    std::vector<uint8_t> blockB = code(8200, 2);
    std::unique_ptr<UpdateServerProcess> server;
};

TEST_F(LpcRecovery, FingerprintIsTheChipsDeviceSerialNumber) {
    LpcIspSimProcess sim(simArguments());
    ProcessResult run = updater({"-N", "-s", sim.ptyPath()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, std::string(kFingerprintLine) + "\n")) << run.out;
    EXPECT_TRUE(has(sim.events(), "sync 14746"));
}

TEST_F(LpcRecovery, RecoveryByFingerprintWritesTheDecodedFirmwareInChunks) {
    startServer(true);
    LpcIspSimProcess sim(simArguments());
    ProcessResult run = updater({"-U", "-t", "RECOVER", "-s", sim.ptyPath()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Transferring firmware block 1 of 2, 5000 bytes\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "Transferring firmware block 2 of 2, 8200 bytes\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "Transferred 2 blocks, 13200 total bytes\nRebooting Device\nUpdate time: "))
        << run.out;
    expectFlashHoldsTheFirmware(sim);

    // Sectors erased once, then 4096-byte chunks through the RAM buffer, each last chunk short.
    std::vector<std::string> events = sim.events();
    const std::vector<std::string> expected = {"E 0 29",
                                               "W 268439552 4096",
                                               "C 0 268439552 4096",
                                               "W 268439552 1024",
                                               "C 4096 268439552 1024",
                                               "W 268439552 4096",
                                               "C 65536 268439552 4096",
                                               "W 268439552 4096",
                                               "C 69632 268439552 4096",
                                               "W 268439552 256",
                                               "C 73728 268439552 256",
                                               "G 0"};
    std::vector<std::string> seen;
    for (const auto& line : events)
        if (std::find(expected.begin(), expected.end(), line) != expected.end()) seen.push_back(line);
    EXPECT_EQ(seen, expected);

    // The image came from the server under the serial number it named for the fingerprint.
    auto requests = server->requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
        return contains(r, "brief=true&fp=0A0B0C0D%2011223344%20CAFEF00D%2000000007&op=fix&");
    }));
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const std::string& r) { return contains(r, "op=bird&sn=40F5849A&"); }));
}

// The chip stays synchronised after -N, as a real one does; the recovery that follows takes it so.
TEST_F(LpcRecovery, RecoveryFromAFileAfterTheFingerprintDoesNotAskTheServer) {
    LpcIspSimProcess sim(simArguments());
    ProcessResult fingerprint = updater({"-N", "-s", sim.ptyPath()});
    ASSERT_EQ(fingerprint.status, 0) << fingerprint.err;
    ProcessResult run = updater({"-U", "-t", "RECOVER", "-s", sim.ptyPath(), "-f", dir / "recovery.bird",
                                 "-u", "http://127.0.0.1:1/cgi/u"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    expectFlashHoldsTheFirmware(sim);
}

// A recovery that failed after switching the echo off leaves the chip synchronised and silent.
TEST_F(LpcRecovery, FingerprintOfAChipLeftWithoutEcho) {
    LpcIspSimProcess sim(simArguments({"--status", "C=9"}));
    ProcessResult failed = updater({"-U", "-t", "RECOVER", "-s", sim.ptyPath(), "-f", dir / "recovery.bird"});
    ASSERT_EQ(failed.status, 1);
    ASSERT_TRUE(has(sim.events(), "A 0"));
    ProcessResult run = updater({"-N", "-s", sim.ptyPath()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, std::string(kFingerprintLine) + "\n")) << run.out;
}

// Each of these fails with exit status 1, and the chip is never started.
TEST_F(LpcRecovery, FailuresAreReportedAndNeverStartTheChip) {
    store_test::MakeBirdImage(
        firmware("key=" + std::string(kKey)) + "serial-offset serial=0x10 descriptor=0x20\n",
        dir / "generic.bird");
    store_test::MakeBirdImage("firmware address=0x7F000 size=8192 pattern=3 key=" + std::string(kKey) + "\n",
                              dir / "too-big.bird");
    store_test::MakeBirdImage(
        "firmware address=0 size=4096 pattern=4\nfirmware address=0x1000 data=DEADBEEF\n"
        "firmware address=0x2000 size=4096 pattern=5\n",
        dir / "after-marker.bird");
    struct Case {
        const char* name;
        std::vector<std::string> sim;
        std::string file;
        const char* message;
        bool erases;
    };
    const std::vector<Case> cases = {
        {"silent chip", {"--silent"}, "", "Could not get Device Identifier", false},
        {"no serial number answer", {"--no-status", "N"}, "", "Could not get Device Identifier", false},
        {"generic image", {}, dir / "generic.bird", "Updater does not support offline recovery", false},
        {"image past the flash", {}, dir / "too-big.bird", "does not fit the chip's flash", false},
        {"blocks after the end marker", {}, dir / "after-marker.bird", "follow the end marker", false},
        {"copy refused", {"--status", "C=9"}, dir / "recovery.bird", "Update time: ", true},
        {"echo switch refused",
         {"--status", "A=1"},
         dir / "recovery.bird",
         "Recovery Error transfering data to device ==> [",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LpcIspSimProcess sim(simArguments(c.sim));
        std::vector<std::string> args{
            "-U", "-t", "RECOVER", "-s", sim.ptyPath(), "-u", "http://127.0.0.1:1/cgi/u"};
        if (!c.file.empty()) args.insert(args.end(), {"-f", c.file});
        ProcessResult run = updater(args);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_TRUE(contains(run.out + run.err, c.message)) << run.out << run.err;
        EXPECT_FALSE(contains(run.out, "Rebooting Device"));
        std::vector<std::string> events = sim.events();
        EXPECT_FALSE(has(events, "G 0"));
        EXPECT_EQ(has(events, "E 0 29"), c.erases);
    }
}

TEST_F(LpcRecovery, UnknownFingerprintFetchesNothing) {
    startServer(false);  // no recovery line and no default device
    LpcIspSimProcess sim(simArguments());
    ProcessResult run = updater({"-U", "-t", "RECOVER", "-s", sim.ptyPath()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "Failed to retrieve recovery information from Tessaro server\n"))
        << run.err;
    EXPECT_FALSE(has(sim.events(), "E 0 29"));
}

TEST_F(LpcRecovery, SilentChipGivesNoFingerprint) {
    LpcIspSimProcess sim(simArguments({"--silent"}));
    ProcessResult run = updater({"-N", "-s", sim.ptyPath()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "Got no response from chip\n")) << run.err;
    EXPECT_FALSE(contains(run.out, "[ "));
}

}  // namespace
