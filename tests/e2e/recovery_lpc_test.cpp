// -N and -U -t RECOVER of the built updater against the LPC boot-ROM simulator and the update server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/app_process.h"
#include "tests/support/child_process.h"
#include "tests/support/lpc_isp_sim_process.h"
#include "tests/support/store_fixtures.h"
#include "tests/support/update_server_process.h"

namespace {

// The four 32-bit words the simulated chip answers with as its serial number; kFingerprintLine is
// how the updater prints them, and kKey is the same words as an image's key= attribute.
constexpr std::array<uint32_t, 4> kFingerprint = {0x0A0B0C0D, 0x11223344, 0xCAFEF00D, 0x00000007};
constexpr const char* kFingerprintLine = "[ 0A0B0C0D 11223344 CAFEF00D 00000007 ]";
constexpr const char* kKey = "0A0B0C0D,11223344,CAFEF00D,00000007";
// Differs from kKey only in the last word (8 instead of 7), so an image keyed with it belongs to
// another chip.
constexpr const char* kOtherChipsKey = "0A0B0C0D,11223344,CAFEF00D,00000008";
constexpr uint32_t kDevice = 0x40F5849A;
constexpr uint32_t kDefaultDevice = 0xFCFCBAFB;

// Prepends --serial with the fingerprint as four decimal words, so the caller's extra options
// follow it; 0x0A0B0C0D, for example, is passed as 168496141.
std::vector<std::string> simArguments(std::vector<std::string> extra = {}) {
    // Four ten-digit words and three commas need at most 43 characters plus the terminator, well
    // within 64.
    char words[64];
    snprintf(words, sizeof words, "%u,%u,%u,%u", kFingerprint[0], kFingerprint[1], kFingerprint[2],
             kFingerprint[3]);
    extra.insert(extra.begin(), {"--serial", words});
    return extra;
}

// Deterministic pseudo-random bytes: each step advances a 32-bit linear congruential seed and
// keeps bits 16-23; with seed 1 the first seed is 1103527590, so the first byte is 16838 & 0xFF =
// 198.
std::vector<uint8_t> code(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence for a given seed is the same on
        // every run.
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

// Code that starts with a vector table the boot ROM takes: stack in RAM, Thumb reset vector in
// flash, words 0-7 summing to 0.
std::vector<uint8_t> startable(std::vector<uint8_t> bytes) {
    // Only the first 32 bytes are replaced, so the input must hold at least that many.
    uint32_t words[8] = {0x10008000, 0x000001A1, 0x000001A5, 0x000001A7, 0, 0, 0, 0};
    // Word 7 becomes minus the sum of words 0-6: they add to 0x1000854D, so word 7 is 0xEFFF7AB3
    // and all eight wrap to 0.
    for (int i = 0; i < 7; ++i) words[7] -= words[i];
    std::memcpy(bytes.data(), words, sizeof words);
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
        // The two blocks are written as raw files so the image description can refer to them with
        // file=.
        store_test::WriteBytes(dir / "a.bin", blockA);
        store_test::WriteBytes(dir / "b.bin", blockB);
        store_test::MakeBirdImage(firmware("key=" + std::string(kKey)) +
                                      "version build=1234 text=2.15.3 serial=40F5849A model=CV-HUB\n",
                                  dir / "recovery.bird");
    }

    // The same three blocks with the given attributes appended to each, letting tests build images
    // keyed for this chip, for another chip, or with extra lines; the third, four-byte block is
    // the end marker.
    std::string firmware(const std::string& attributes) const {
        return "firmware address=0 file=" + (dir / "a.bin") + " " + attributes + "\n" +
               "firmware address=0x10000 file=" + (dir / "b.bin") + " " + attributes + "\n" +
               "firmware address=0x20000 data=DEADBEEF " + attributes + "\n";
    }

    // Without knowsFingerprint the repository stays empty, so the server has neither the device,
    // the fingerprint's recovery entry nor the image to offer.
    void startServer(bool knowsFingerprint) {
        UpdateServerRepository repo(dir / "repo");
        if (knowsFingerprint) {
            repo.addDevice(kDevice, {"1234", "fw-abc", "", {{"1234", "2.15.3"}}});
            repo.addRecovery(kFingerprint, kDevice, "1234");
            repo.addImage("1234", store_test::ReadText(dir / "recovery.bird"));
        }
        server = std::make_unique<UpdateServerProcess>(dir / "repo");
    }

    // Every run gets its own home directory through -i; -u is added only when startServer was
    // called, so other tests either pass their own -u or run with none.
    ProcessResult updater(std::vector<std::string> args) {
        std::vector<std::string> common{"-i", dir / "home"};
        if (server) common.insert(common.end(), {"-u", server->url()});
        args.insert(args.begin(), common.begin(), common.end());
        return RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", args, 120);
    }

    // The padded lengths follow the chunking traced in the event list: 5000 bytes end in a
    // 1024-byte chunk at 4096, so 5120 - 5000 = 120 bytes must read 0xFF; 8200 bytes end in a
    // 256-byte chunk at 73728, leaving 8448 - 8200 = 248.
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
    // Block A starts with the vector table so the chip can start from it; block B needs no such
    // header.
    std::vector<uint8_t> blockA = startable(code(5000, 1));
    std::vector<uint8_t> blockB = code(8200, 2);
    std::unique_ptr<UpdateServerProcess> server;
};

TEST_F(LpcRecovery, FingerprintIsTheChipsDeviceSerialNumber) {
    LpcIspSimProcess sim(simArguments());
    ProcessResult run = updater({"-N", "-s", sim.ptyPath()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, std::string(kFingerprintLine) + "\n")) << run.out;
    // The updater has to synchronise with the boot ROM, which the simulator records as this event.
    EXPECT_TRUE(has(sim.events(), "sync 14746"));
}

// The server maps the fingerprint to serial 40F5849A and serves the image keyed with kKey, so the
// whole path from probe to start goes through it.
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

    // Sectors erased once, then 4096-byte chunks through the RAM buffer, each last chunk short, each
    // copy compared back; the chunk holding the vector table last, compared past the boot ROM's window.
    std::vector<std::string> events = sim.events();
    // Addresses are decimal: 65536, 69632 and 73728 are 0x10000 and the two 4096-byte steps after
    // it. The chunk at 0 is copied last, and its compare starts 512 bytes in (268440064 is 512
    // past the buffer at 268439552, and 3584 is 4096 - 512).
    const std::vector<std::string> expected = {"E 0 29",
                                               "W 268439552 1024",
                                               "C 4096 268439552 1024",
                                               "M 4096 268439552 1024",
                                               "W 268439552 4096",
                                               "C 65536 268439552 4096",
                                               "M 65536 268439552 4096",
                                               "W 268439552 4096",
                                               "C 69632 268439552 4096",
                                               "M 69632 268439552 4096",
                                               "W 268439552 256",
                                               "C 73728 268439552 256",
                                               "M 73728 268439552 256",
                                               "W 268439552 4096",
                                               "C 0 268439552 4096",
                                               "M 512 268440064 3584",
                                               "G 0"};
    // Only the listed events are kept, in the order they happened, so unlisted events may come
    // between them, but a missing, repeated or reordered listed event fails the comparison.
    std::vector<std::string> seen;
    for (const auto& line : events)
        if (std::find(expected.begin(), expected.end(), line) != expected.end()) seen.push_back(line);
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(contains(run.out, "Chip: LPC (serial ISP)\n")) << run.out;

    // The image came from the server under the serial number it named for the fingerprint.
    auto requests = server->requests();
    // The probe request sends the four fingerprint words separated by encoded spaces, and the
    // image request then names the serial number the server returned.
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
    // The -u points at a local port where no update server is started here, so the recovery can
    // only pass by using the file given with -f.
    ProcessResult run = updater({"-U", "-t", "RECOVER", "-s", sim.ptyPath(), "-f", dir / "recovery.bird",
                                 "-u", "http://127.0.0.1:1/cgi/u"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    expectFlashHoldsTheFirmware(sim);
}

// A recovery that failed after switching the echo off leaves the chip synchronised and silent.
TEST_F(LpcRecovery, FingerprintOfAChipLeftWithoutEcho) {
    // C=9 makes the simulator refuse the copy, so the first run fails after the erase and leaves
    // the chip in the state the next probe has to cope with.
    LpcIspSimProcess sim(simArguments({"--status", "C=9"}));
    ProcessResult failed = updater({"-U", "-t", "RECOVER", "-s", sim.ptyPath(), "-f", dir / "recovery.bird"});
    ASSERT_EQ(failed.status, 1);
    // Proves the failed run got as far as the event this test depends on before the probe is
    // tried.
    ASSERT_TRUE(has(sim.events(), "A 0"));
    ProcessResult run = updater({"-N", "-s", sim.ptyPath()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, std::string(kFingerprintLine) + "\n")) << run.out;
}

// Every image problem is found before the erase; only what happens after it can leave a blank chip,
// and that is said. The chip is started only when all went well.
TEST_F(LpcRecovery, FailuresAreFoundBeforeTheEraseWherePossible) {
    // Each image below is built to trip one check; vectors keeps block A's vector table so only
    // the named fault differs from a valid image.
    const std::string key = " key=" + std::string(kKey);
    const std::string version = "version build=1234 text=2.15.3 serial=40F5849A model=CV-HUB\n";
    const std::string vectors = "firmware address=0 file=" + (dir / "a.bin") + key + "\n";
    auto image = [&](const std::string& name, const std::string& description) {
        store_test::MakeBirdImage(description, dir / name);
        return dir / name;
    };
    const std::string generic = image(
        "generic.bird", firmware("key=" + std::string(kKey)) + "serial-offset serial=0x10 descriptor=0x20\n");
    const std::string tooBig =
        image("too-big.bird", vectors + "firmware address=0x7F000 size=8192 pattern=3" + key + "\n");
    const std::string pastPayload =
        image("past-payload.bird", vectors + "firmware address=0x10000 size=64 length=100000" + key + "\n");
    // A header line that the updater refuses ahead of the firmware blocks.
    const std::string badHeader =
        image("bad-header.bird", "format 1 0\n" + firmware("key=" + std::string(kKey)));
    // Starts at 0x1300 = 4864, inside block A's 5000 bytes, so the two copies overlap.
    const std::string overlap =
        image("overlap.bird", vectors + "firmware address=0x1300 size=300 pattern=6" + key + "\n");
    const std::string otherChip = image("other-chip.bird", firmware("key=" + std::string(kOtherChipsKey)));
    const std::string afterMarker = image(
        "after-marker.bird", vectors + "firmware address=0x1000 data=DEADBEEF" + key +
                                 "\nfirmware address=0x20000 size=4096 pattern=5" + key + "\n" + version);
    // erases says whether the run must reach the "E 0 29" erase; status 0 is the only outcome that
    // may start the chip with "G 0".
    struct Case {
        const char* name;
        std::vector<std::string> sim;
        std::string file;
        const char* message;
        int status;
        bool erases;
    };
    // The prefix the updater uses when a failure comes after the erase, so the chip may be blank.
    const char* blank = "Recovery failed after the flash was erased: ";
    const std::vector<Case> cases = {
        {"silent chip", {"--silent"}, "", "Could not get Device Identifier", 1, false},
        {"no serial number answer", {"--no-status", "N"}, "", "Could not get Device Identifier", 1, false},
        {"generic image", {}, generic, "Updater does not support offline recovery", 1, false},
        {"image past the flash", {}, tooBig, "does not fit the chip's flash", 1, false},
        {"block past the payload",
         {},
         pastPayload,
         "Recovery image refused, the flash is left as it is",
         1,
         false},
        {"bad header", {}, badHeader, "Recovery image refused, the flash is left as it is", 1, false},
        {"overlapping copies", {}, overlap, "overlap", 1, false},
        {"made for another chip", {}, otherChip, "does not match this chip's fingerprint", 1, false},
        {"blocks after the end marker are passed over", {}, afterMarker, "Rebooting Device", 0, true},
        {"copy refused", {"--status", "C=9"}, dir / "recovery.bird", blank, 1, true},
        {"copy that does not compare",
         {"--corrupt-copy", "2"},
         dir / "recovery.bird",
         "does not hold what was written there; run the recovery again",
         1,
         true},
        {"echo switch refused",
         {"--status", "A=1"},
         dir / "recovery.bird",
         "Recovery Error transfering data to device ==> [",
         1,
         true},
    };
    // A fresh simulator per case keeps events and flash from leaking between cases; each run is
    // given an unreachable -u.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LpcIspSimProcess sim(simArguments(c.sim));
        std::vector<std::string> args{
            "-U", "-t", "RECOVER", "-s", sim.ptyPath(), "-u", "http://127.0.0.1:1/cgi/u"};
        // Cases without a file would fetch the image from the server, but their chip fails before
        // that point.
        if (!c.file.empty()) args.insert(args.end(), {"-f", c.file});
        ProcessResult run = updater(args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_TRUE(contains(run.out + run.err, c.message)) << run.out << run.err;
        std::vector<std::string> events = sim.events();
        EXPECT_EQ(has(events, "G 0"), c.status == 0);
        EXPECT_EQ(has(events, "E 0 29"), c.erases);
        // For the passing case, block A must be in place and the 16 bytes at 0x20000, where the
        // block after the marker would go, must still be erased.
        if (c.status == 0) {
            EXPECT_EQ(sim.flash(0, blockA.size()), blockA);
            EXPECT_EQ(sim.flash(0x20000, 16), std::vector<uint8_t>(16, 0xFF))
                << "nothing past the end marker";
        }
    }
}

// A recovery killed in the middle of a RAM write: the vector table is not in flash yet, so the chip
// would come back in its boot ROM; the ROM is still in the write's data phase, and the next run
// takes it out of that and writes the whole image. Also on a ROM that does not know ESC.
TEST_F(LpcRecovery, InterruptedRecoveryLeavesTheChipInItsBootRomAndRunsAgain) {
    struct Rom {
        const char* name;
        std::vector<std::string> sim;
        bool escapes;
    };
    // The same interruption is tried on a ROM that accepts ESC and on one started with
    // --no-escape; escapes is whether the later probe is expected to send ESC.
    const Rom roms[] = {{"ESC", {}, true}, {"no ESC", {"--no-escape"}, false}};
    for (const Rom& rom : roms) {
        SCOPED_TRACE(rom.name);
        std::vector<std::string> simArgs = rom.sim;
        simArgs.insert(simArgs.end(), {"--baud", "115200"});
        LpcIspSimProcess sim(simArguments(simArgs));
        const std::vector<std::string> args{
            "-i", dir / "home", "-U", "-t", "RECOVER", "-s", sim.ptyPath(), "-f", dir / "recovery.bird"};
        // The updater is started directly rather than through RunProcess so it can be killed while
        // running; dieWithParent keeps it from outliving the test.
        const auto child = childproc::launch({.program = std::string(UPDATER_BIN_DIR) + "/updater",
                                              .arguments = args,
                                              .out = childproc::Stream::Null,
                                              .err = childproc::Stream::Null,
                                              .dieWithParent = true});
        // Cut it off once the write after the copy to 0x10000 has had its first block of lines accepted.
        auto midWrite = [&] {
            // Searches for "OK 20 900" only after the copy to 0x10000, so an earlier identical
            // event does not count.
            const auto events = sim.events();
            const auto copied = std::find(events.begin(), events.end(), "C 65536 268439552 4096");
            return copied != events.end() && std::find(copied, events.end(), "OK 20 900") != events.end();
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 2 ms for up to 60 seconds; the assertion after the kill reports a run that
        // never got there.
        while (!midWrite() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // SIGKILL leaves the updater no chance to tidy up, so the chip stays wherever the transfer
        // was.
        kill(child.pid, SIGKILL);
        childproc::reap(child.pid, std::chrono::seconds(10));
        ASSERT_TRUE(midWrite()) << "the recovery never reached the write";
        ASSERT_FALSE(has(sim.events(), "G 0"));
        // The chunk at 0, holding the 32-byte vector table, is copied last, so at this point those
        // bytes must still be erased.
        EXPECT_EQ(sim.flash(0, 32), std::vector<uint8_t>(32, 0xFF))
            << "no vector table before the rest is written";

        // The fingerprint is read without a reset of the chip, and so is the recovery that follows.
        ProcessResult fingerprint = updater({"-N", "-s", sim.ptyPath()});
        EXPECT_EQ(fingerprint.status, 0) << fingerprint.err;
        EXPECT_TRUE(contains(fingerprint.out, std::string(kFingerprintLine) + "\nChip: LPC (serial ISP)\n"))
            << fingerprint.out;
        EXPECT_EQ(has(sim.events(), "ESC"), rom.escapes);
        ProcessResult again =
            updater({"-U", "-t", "RECOVER", "-s", sim.ptyPath(), "-f", dir / "recovery.bird"});
        // The same file completes on the chip left mid-write, and the flash must then match as
        // after an uninterrupted recovery.
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        expectFlashHoldsTheFirmware(sim);
    }
}

TEST_F(LpcRecovery, UnknownFingerprintFetchesNothing) {
    startServer(false);  // no recovery line and no default device
    LpcIspSimProcess sim(simArguments());
    ProcessResult run = updater({"-U", "-t", "RECOVER", "-s", sim.ptyPath()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "Failed to retrieve recovery information from Tessaro server\n"))
        << run.err;
    // Failing to get the recovery information must stop the run before the chip's flash is erased.
    EXPECT_FALSE(has(sim.events(), "E 0 29"));
}

// A port that cannot be a boot ROM's line is refused before any probe or download.
TEST_F(LpcRecovery, UnusablePortsAreRefusedAtOnce) {
    // A regular file that exists but is not a terminal, to test the second refusal.
    const std::string notTerminal = dir / "not-a-terminal";
    store_test::WriteBytes(notTerminal, {1, 2, 3});
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {{"-N", "-s", "/dev/ttyNOPE"},
         "Cannot use the serial port /dev/ttyNOPE",
         "cannot open /dev/ttyNOPE: No such file or directory"},
        {{"-U", "-t", "RECOVER", "-s", notTerminal},
         "Cannot use the serial port " + notTerminal,
         notTerminal + " is not a terminal"},
        {{"-U", "-t", "RECOVER"}, "Must specify the serial port used for connecting", "-s USB"},
    };
    for (const Case& c : cases) {
        // The last argument names each case in the failure output.
        SCOPED_TRACE(c.args.back());
        ProcessResult run = updater(c.args);
        EXPECT_EQ(run.status, 1);
        // Each message must come with its cause, and neither of the messages that only a probe of
        // the chip produces may appear.
        EXPECT_TRUE(contains(run.err, c.message + "\n")) << run.err;
        EXPECT_TRUE(contains(run.err, c.cause)) << run.err;
        EXPECT_FALSE(contains(run.err, "Got no response from chip")) << run.err;
        EXPECT_FALSE(contains(run.err, "Could not get Device Identifier")) << run.err;
        // Passing an error_code keeps the iterator from throwing when the home directory was never
        // made; it then yields nothing.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "home", ignored))
            EXPECT_NE(entry.path().extension(), ".bird") << "downloaded " << entry.path();
    }
}

TEST_F(LpcRecovery, SilentChipGivesNoFingerprint) {
    LpcIspSimProcess sim(simArguments({"--silent"}));
    ProcessResult run = updater({"-N", "-s", sim.ptyPath()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "Got no response from chip\n")) << run.err;
    // No "[ " on standard output means no fingerprint line was printed.
    EXPECT_FALSE(contains(run.out, "[ "));
}

}  // namespace
