// The ISP client against the LPC boot-ROM simulator, and the simulator against
// lpc21isp, an ISP client written by others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "output/Log.h"
#include "recovery/lpc-isp/NXPSerialClass.h"
#include "tests/support/child_process.h"
#include "tests/support/lpc_isp_sim_process.h"

namespace {

constexpr uint32_t kRam = NXPSerialClass::WRITE_ADDRESS;
constexpr uint32_t kRamOffset = kRam - 0x10000000;  // where that address sits in the simulator's RAM file

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Diagnostics of the client while it lives, as text.
class LogCapture {
  public:
    explicit LogCapture(unsigned packages = DEBUG_NXPSerial) : file_(std::tmpfile()), packages_(packages) {
        Log::SetOutput(file_);
        Log::ActivatePackage(packages_);
    }
    ~LogCapture() {
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(packages_);
        std::fclose(file_);
    }
    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string all;
        char buffer[512];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) all.append(buffer, n);
        return all;
    }

  private:
    FILE* file_;
    unsigned packages_;
};

// A client connected to a fresh simulator and synchronised.
struct Session {
    explicit Session(const std::vector<std::string>& simArguments = {}) : sim(simArguments) {
        EXPECT_EQ(isp.Connect(sim.ptyPath().c_str(), 115200), cvErrNone);
    }
    LpcIspSimProcess sim;
    NXPSerialClass isp;
};

TEST(LpcIspClient, ConnectChoosesTheLineRate) {
    LpcIspSimProcess sim;
    const std::pair<uint32_t, uint32_t> rates[] = {
        {100000, 115200}, {0, 2400}, {460800, 9600}, {230400, 230400}};
    for (auto [asked, chosen] : rates) {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(sim.ptyPath().c_str(), asked), cvErrNone);
        EXPECT_EQ(isp.baudRate(), chosen) << asked;
    }
    NXPSerialClass isp;
    EXPECT_EQ(isp.Connect("/nonexistent/tty", 115200), cvErrNotFound);
}

TEST(LpcIspClient, SynchronisesAndReadsIdentityWithAndWithoutEcho) {
    Session s({"--part-id", "0x26113F37", "--serial", "1,2,3,4026531840", "--boot-version", "8.3"});
    ASSERT_EQ(s.isp.Sync(), cvErrNone);
    EXPECT_TRUE(s.sim.events().size() == 1 && s.sim.events()[0] == "sync 14746");
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        ASSERT_EQ(s.isp.SetEcho(echo), cvErrNone);
        EXPECT_EQ(s.isp.echo(), echo);
        long long part = 0;
        int major = 0, minor = 0;
        ASSERT_EQ(s.isp.GetPartNumber(part), cvErrNone);
        EXPECT_EQ(part, 0x26113F37);
        ASSERT_EQ(s.isp.GetBootLoaderVersion(major, minor), cvErrNone);
        EXPECT_EQ(major, 8);
        EXPECT_EQ(minor, 3);
        ASSERT_EQ(s.isp.GetDeviceID(), cvErrNone);
        const uint32_t* words = s.isp.deviceSerialNumber();
        EXPECT_EQ(words[0], 1u);
        EXPECT_EQ(words[3], 4026531840u);
    }
    // The chip stays synchronised: a fresh client (echo assumed on) on the same port just goes on.
    ASSERT_EQ(s.isp.SetEcho(true), cvErrNone);
    NXPSerialClass second;
    ASSERT_EQ(second.Connect(s.sim.ptyPath().c_str(), 115200), cvErrNone);
    EXPECT_EQ(second.Unlock(), cvErrNone);
}

// The recovery sequence: erase all, then each chunk through RAM into flash.
void writeImage(NXPSerialClass& isp, uint32_t flashAddress, const std::vector<uint8_t>& image) {
    ASSERT_EQ(isp.Unlock(), cvErrNone);
    ASSERT_EQ(isp.Prepare(0, 29), cvErrNone);
    ASSERT_EQ(isp.Erase(0, 29), cvErrNone);
    for (size_t at = 0; at < image.size(); at += 4096) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(4096, image.size() - at));
        const uint32_t address = flashAddress + static_cast<uint32_t>(at);
        ASSERT_EQ(isp.Write(kRam, chunk, image.data() + at), cvErrNone);
        ASSERT_EQ(isp.Prepare(NXPSerialClass::SectorFromAddress(address),
                              NXPSerialClass::SectorFromAddress(address + chunk - 1)),
                  cvErrNone);
        ASSERT_EQ(isp.CopyToFlash(address, kRam, NXPSerialClass::CopyLength(chunk)), cvErrNone);
    }
}

// Answers that come later than their transfer time, as through a USB serial adapter that
// holds received bytes for its latency timer, are still heard: the whole recovery dialogue.
TEST(LpcIspClient, LateAnswersAreHeard) {
    Session s({"--latency", "45"});
    ASSERT_EQ(s.isp.Sync(), cvErrNone);
    ASSERT_EQ(s.isp.GetDeviceID(), cvErrNone);
    EXPECT_EQ(s.isp.deviceSerialNumber()[0], 0x12345678u);
    ASSERT_EQ(s.isp.SetEcho(false), cvErrNone);
    const auto image = pattern(1024, 4);
    writeImage(s.isp, 0x1000, image);
    EXPECT_EQ(s.sim.flash(0x1000, 1024), image);
}

TEST(LpcIspClient, WritesSeveralSectorsAndReadsThemBack) {
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        Session s;
        ASSERT_EQ(s.isp.Sync(), cvErrNone);
        ASSERT_EQ(s.isp.SetEcho(echo), cvErrNone);
        // Across the 4 KB / 32 KB sector boundary, ending in a part chunk.
        const uint32_t base = 0xE000;
        const auto image = pattern(3 * 4096 + 904, echo ? 1 : 2);
        writeImage(s.isp, base, image);
        EXPECT_EQ(s.sim.flash(base, static_cast<uint32_t>(image.size())), image);
        const auto events = s.sim.events();
        EXPECT_TRUE(contains(events, "C 65536 268439552 4096"));
        EXPECT_TRUE(contains(events, "W 268439552 904"));
        EXPECT_TRUE(contains(events, "C 69632 268439552 1024"));
        EXPECT_TRUE(contains(events, "P 14 14") && contains(events, "P 16 16"));

        std::vector<uint8_t> back(image.size());
        ASSERT_EQ(s.isp.Read(base, static_cast<uint32_t>(back.size()), back.data()), cvErrNone);
        EXPECT_EQ(back, image);
    }
}

TEST(LpcIspClient, FirstFlashBytesReadBackAsTheBootRom) {
    // While the boot ROM runs, it hides flash 0..511 from reads and compares, as on an LPC176x.
    Session s;
    ASSERT_EQ(s.isp.Sync(), cvErrNone);
    const auto image = pattern(1024, 5);
    writeImage(s.isp, 0, image);
    EXPECT_EQ(s.sim.flash(0, 1024), image);
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(s.isp.Read(0, 1024, back.data()), cvErrNone);
    EXPECT_NE(std::vector<uint8_t>(back.begin(), back.begin() + 512),
              std::vector<uint8_t>(image.begin(), image.begin() + 512));
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 512, back.end()),
              std::vector<uint8_t>(image.begin() + 512, image.end()));
    ASSERT_EQ(s.isp.Write(kRam, 1024, image.data()), cvErrNone);
    EXPECT_EQ(s.isp.Compare(512, kRam + 512, 512), cvErrNone);
    uint32_t mismatch = 0xFFFFFFFF;
    EXPECT_EQ(s.isp.Compare(64, kRam + 64, 960, &mismatch), cvErrParam);
    EXPECT_LT(mismatch, 448u) << "the difference lies in the hidden bytes";
}

// A copy that did not take is found by the compare, which names the first differing word; the
// offset line is taken with the status, so the next command reads its own answer.
TEST(LpcIspClient, CompareFindsACopyThatDidNotTake) {
    Session s({"--corrupt-copy", "1"});
    ASSERT_EQ(s.isp.Sync(), cvErrNone);
    ASSERT_EQ(s.isp.SetEcho(false), cvErrNone);
    const auto data = pattern(1024, 11);
    ASSERT_EQ(s.isp.Unlock(), cvErrNone);
    ASSERT_EQ(s.isp.Write(kRam, 1024, data.data()), cvErrNone);
    ASSERT_EQ(s.isp.Prepare(1, 1), cvErrNone);
    ASSERT_EQ(s.isp.CopyToFlash(0x1000, kRam, 1024), cvErrNone);
    uint32_t mismatch = 0;
    EXPECT_EQ(s.isp.Compare(0x1000, kRam, 1024, &mismatch), cvErrParam);
    EXPECT_EQ(mismatch, 1020u);
    EXPECT_EQ(s.isp.Compare(0x1000, kRam, 1020), cvErrNone);
    EXPECT_EQ(s.isp.Compare(0x1000, kRam, 6), cvErrParam) << "not a word count: refused unsent";
}

// A host cut off inside a write leaves the ROM reading data lines; ESC ends that, and the chip takes
// commands again with nothing of the broken write in RAM.
TEST(LpcIspClient, EscapeEndsAnUnfinishedWrite) {
    Session s;
    ASSERT_EQ(s.isp.Sync(), cvErrNone);
    ASSERT_EQ(s.isp.SetEcho(false), cvErrNone);
    const int fd = open(s.sim.ptyPath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const std::string cutOff = "W 268439552 1024\r\n" + std::string("M") + std::string(60, '`') + "\r\nM``";
    ASSERT_EQ(write(fd, cutOff.data(), cutOff.size()), static_cast<ssize_t>(cutOff.size()));
    close(fd);
    ASSERT_EQ(s.isp.Abort(), cvErrNone);
    EXPECT_EQ(s.isp.Unlock(), cvErrNone);
    EXPECT_TRUE(contains(s.sim.events(), "ESC"));
    EXPECT_EQ(s.sim.ram(kRamOffset, 1024), std::vector<uint8_t>(1024, 0));
}

std::string exchange(int fd, const std::string& text, const std::string& want);

// The bytes a host sends for "W kRam count" of data, as Write sends them with the echo off, and
// where each line starts.
struct WriteStream {
    std::string text;
    std::vector<size_t> lineStarts;
};
WriteStream writeStream(const std::vector<uint8_t>& data) {
    WriteStream w;
    auto line = [&w](const std::string& text) {
        w.lineStarts.push_back(w.text.size());
        w.text += text + "\r\n";
    };
    line("W " + std::to_string(kRam) + " " + std::to_string(data.size()));
    size_t sent = 0, accepted = 0;
    int lines = 0;
    while (sent < data.size()) {
        char uu[NXPSerialClass::UU_LINE_SIZE];
        sent += NXPSerialClass::uuencode(uu, data.data() + sent, data.size() - sent);
        line(uu);
        if (++lines < NXPSerialClass::LINES_PER_CHECKSUM && sent < data.size()) continue;
        line(std::to_string(NXPSerialClass::sum(data.data() + accepted, sent - accepted)));
        accepted = sent;
        lines = 0;
    }
    return w;
}

// A host cut off inside a write leaves the ROM reading data lines. The write's own rules end that,
// on a ROM that knows ESC and on ones that do not (reading a checksum line strictly or as atoi
// does), wherever the cut fell; then the chip takes commands, and nothing half written is in RAM.
TEST(LpcIspClient, LeaveDataPhaseEndsAnUnfinishedWrite) {
    struct Rom {
        const char* name;
        std::vector<std::string> sim;
    };
    const Rom roms[] = {{"ESC", {}},
                        {"no ESC", {"--no-escape"}},
                        {"no ESC, loose checksum", {"--no-escape", "--loose-checksum"}}};
    struct Cut {
        const char* name;
        uint32_t count;
        size_t line;    // the cut falls in this line of the write (0: the command)...
        size_t offset;  // ...after this many of its characters
        bool echo;
    };
    const Cut cuts[] = {
        {"after the command", 4096, 1, 0, false},
        {"in a data line of the second block", 4096, 27, 30, false},
        {"before the second checksum", 4096, 42, 0, false},
        {"in the second checksum", 4096, 42, 2, false},
        {"in the last, short block", 4096, 95, 10, false},
        {"in a short write, echo on", 256, 3, 12, true},
    };
    for (const Rom& rom : roms) {
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(std::string(rom.name) + ", " + cut.name);
            Session s(rom.sim);
            ASSERT_EQ(s.isp.Sync(), cvErrNone);
            ASSERT_EQ(s.isp.SetEcho(cut.echo), cvErrNone);
            const WriteStream w = writeStream(pattern(cut.count, 21));
            ASSERT_LT(cut.line, w.lineStarts.size());
            const std::string sent = w.text.substr(0, w.lineStarts[cut.line] + cut.offset);
            const int fd = open(s.sim.ptyPath().c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(fd, 0);
            // The host read its answers (status, an OK per checksum line) before it was cut off.
            const size_t answers = 3 + 4 * ((cut.line - 1) / 21) + (cut.echo ? sent.size() : 0);
            exchange(fd, sent, std::string(answers, '.'));
            close(fd);

            NXPSerialClass probe;
            ASSERT_EQ(probe.Connect(s.sim.ptyPath().c_str(), 115200), cvErrNone);
            EXPECT_NE(probe.Sync(), cvErrNone);
            EXPECT_EQ(probe.LeaveDataPhase(), cvErrNone);
            bool listening = false;
            for (int attempt = 0; attempt < 3 && !listening; ++attempt)
                listening = probe.SetEcho(true) == cvErrNone;
            EXPECT_TRUE(listening);
            EXPECT_EQ(probe.Unlock(), cvErrNone);
            EXPECT_EQ(contains(s.sim.events(), "ESC"), rom.sim.empty());
        }
    }
}

TEST(LpcIspClient, ResendIsAnsweredWithTheSameLines) {
    Session s({"--resend", "2"});
    ASSERT_EQ(s.isp.Sync(), cvErrNone);
    const auto data = pattern(2048, 7);  // two checksum blocks
    ASSERT_EQ(s.isp.Write(kRam, 2048, data.data()), cvErrNone);
    EXPECT_EQ(s.sim.ram(kRamOffset, 2048), data);
    // Checksums after every 20 lines and after the last: the same first block is sent three times.
    auto blocks = [&s] {
        std::vector<std::string> lines;
        for (const auto& e : s.sim.events())
            if (e == "RESEND" || e.rfind("OK ", 0) == 0) lines.push_back(e);
        return lines;
    };
    EXPECT_EQ(blocks(), (std::vector<std::string>{"RESEND", "RESEND", "OK 20 900", "OK 20 900", "OK 6 248"}));
    EXPECT_TRUE(contains(s.sim.events(), "W 268439552 2048"));

    const auto small = pattern(92, 8);  // lines of 45, 45 and 2 bytes, one checksum
    ASSERT_EQ(s.isp.Write(kRam, 92, small.data()), cvErrNone);
    EXPECT_EQ(blocks().back(), "OK 3 92");
    EXPECT_EQ(s.sim.ram(kRamOffset, 92), small);
}

TEST(LpcIspClient, ChecksumFailuresBeyondTheAllowanceFailTheWrite) {
    LogCapture log;
    Session s({"--resend", "3"});
    ASSERT_EQ(s.isp.Sync(), cvErrNone);
    const auto data = pattern(92, 3);
    EXPECT_EQ(s.isp.Write(kRam, 92, data.data()), cvErrTimeout);
    EXPECT_NE(log.text().find("Write() exceeded retries\n"), std::string::npos);
    EXPECT_EQ(s.sim.ram(kRamOffset, 92), std::vector<uint8_t>(92, 0)) << "nothing unverified reaches memory";
}

// The host answers every read block with OK or RESEND; whatever the chip sends back for
// that (its echo, or an answer of its own) is taken before the next block or command.
TEST(LpcIspClient, ReadBlocksAreAnsweredAndTheAnswersTakenBack) {
    struct Case {
        bool echo;
        std::vector<std::string> simArguments;
        cvErr expected;
    };
    const Case cases[] = {
        {false, {"--echo-acks"}, cvErrNone},
        {true, {"--bad-read-checksum", "2"}, cvErrNone},
        {false, {"--bad-read-checksum", "2", "--echo-acks"}, cvErrNone},
        {false, {"--bad-read-checksum", "3"}, cvErrTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.simArguments) + (c.echo ? " echo on" : " echo off"));
        Session s(c.simArguments);
        ASSERT_EQ(s.isp.Sync(), cvErrNone);
        ASSERT_EQ(s.isp.SetEcho(c.echo), cvErrNone);
        const auto data = pattern(2048, 11);  // three blocks: 900, 900 and 248 bytes
        ASSERT_EQ(s.isp.Write(kRam, 2048, data.data()), cvErrNone);
        std::vector<uint8_t> back(2048);
        EXPECT_EQ(s.isp.Read(kRam, 2048, back.data()), c.expected);
        if (c.expected != cvErrNone) continue;
        EXPECT_EQ(back, data);
        EXPECT_EQ(s.isp.Prepare(0, 0), cvErrNone) << "the line is left clean for the next command";
    }
}

TEST(LpcIspClient, FailingStatusesGiveParamAndTheirNames) {
    struct Case {
        const char* name;
        std::vector<std::string> simArguments;
        bool echo;
        cvErr (*operation)(NXPSerialClass&);
        const char* logged;
        unsigned package = DEBUG_NXPSerial;  // where the status name is logged
    };
    static const uint8_t kData[8] = {};
    const Case cases[] = {
        {"protected",
         {"--status", "P=19"},
         true,
         [](NXPSerialClass& c) { return c.Prepare(0, 1); },
         "Error response ==>[CODE_READ_PROTECTION_ENABLED]\n"},
        // A two-digit code ending in 0 is a failure too.
        {"compare",
         {"--status", "U=10"},
         true,
         [](NXPSerialClass& c) { return c.Unlock(); },
         "Error response ==>[COMPARE_ERROR]\n"},
        {"locked",
         {},
         false,
         [](NXPSerialClass& c) { return c.Erase(0, 0); },
         "Error response ==>[CMD_LOCKED]\n"},
        {"unprepared",
         {},
         true,
         [](NXPSerialClass& c) {
             c.Unlock();
             return c.CopyToFlash(0, kRam, 256);
         },
         "Error response ==>[SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION]\n"},
        {"unaligned write",
         {},
         true,
         [](NXPSerialClass& c) { return c.Write(kRam + 2, 8, kData); },
         "Write() Error response ==>[ADDR_ERROR]\n",
         DEBUG_NXPSerial_SR},
        {"unmapped read",
         {},
         false,
         [](NXPSerialClass& c) {
             uint8_t buffer[8];
             return c.Read(0x40000000, 8, buffer);
         },
         "Error response ==>[ADDR_NOT_MAPPED]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(c.package);
        Session s(c.simArguments);
        ASSERT_EQ(s.isp.Sync(), cvErrNone);
        ASSERT_EQ(s.isp.SetEcho(c.echo), cvErrNone);
        EXPECT_EQ(c.operation(s.isp), cvErrParam);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

TEST(LpcIspClient, SilenceAndGarbageFailWithinTheirBounds) {
    {
        SCOPED_TRACE("no chip at all");
        Session s({"--silent"});
        EXPECT_EQ(s.isp.Sync(), cvErrNotReady);
    }
    struct Case {
        const char* name;
        std::vector<std::string> simArguments;
        cvErr (*operation)(NXPSerialClass&);
    };
    const Case cases[] = {
        {"status never comes", {"--no-status", "P"}, [](NXPSerialClass& c) { return c.Prepare(0, 0); }},
        {"over-long garbage",
         {"--garbage", "J"},
         [](NXPSerialClass& c) {
             long long part = 0;
             return c.GetPartNumber(part);
         }},
        {"dropped echo", {"--drop-echo", "U"}, [](NXPSerialClass& c) { return c.Unlock(); }},
        {"identity lines never come",
         {"--no-status", "N"},
         [](NXPSerialClass& c) { return c.GetDeviceID(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.simArguments);
        ASSERT_EQ(s.isp.Sync(), cvErrNone);
        EXPECT_NE(c.operation(s.isp), cvErrNone);
    }
    // A chip that is already past synchronisation does not pass for a fresh one.
    Session s({"--synchronised"});
    EXPECT_NE(s.isp.Sync(), cvErrNone);
    {
        SCOPED_TRACE("a running program's console that never stops talking");
        Session console({"--babble"});
        EXPECT_NE(console.isp.Sync(), cvErrNone);
        EXPECT_NE(console.isp.SetEcho(true), cvErrNone);
        EXPECT_NE(console.isp.GetDeviceID(), cvErrNone);
    }
}

// What the simulator sends back for `text` written raw, read until it is as long as `want`
// (or a bounded wait ends).
std::string exchange(int fd, const std::string& text, const std::string& want) {
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string got;
    for (int polls = 0; polls < 200 && got.size() < want.size(); ++polls) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buffer[64];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

TEST(LpcIspSimulator, LinesEndAtCrOrLfAndAreAnsweredAtTheFirst) {
    LpcIspSimProcess sim;
    const int fd = open(sim.ptyPath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    const std::pair<std::string, std::string> exchanges[] = {
        {"?", "Synchronized\r\n"},
        {"Synchronized\r", "Synchronized\rOK\r\n"},
        {"14746\n", "14746\nOK\r\n"},
        // CR LF: the echo of the CR, the answer, then the echo of the LF.
        {"U 23130\r\n", "U 23130\r0\r\n\n"},
        // Empty lines are passed over.
        {"\r\n\nP 0 0\r", "\r\n\nP 0 0\r0\r\n"},
    };
    for (const auto& [text, want] : exchanges) EXPECT_EQ(exchange(fd, text, want), want);
    close(fd);
}

// lpc21isp <options> -bin FILE PTY 115200 12000; its exit status, -1 when it could not run or was
// still running after a minute.
int runLpc21isp(const std::vector<std::string>& options, const std::string& file, const std::string& pty) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-bin", file, pty, "115200", "12000"});
    try {
        const auto child =
            childproc::launch({.program = "lpc21isp", .arguments = args, .out = childproc::Stream::Null});
        const int status = childproc::reap(child.pid, std::chrono::seconds(60));
        return status == childproc::kNoExec ? -1 : status;
    } catch (const std::runtime_error&) {
        return -1;
    }
}

TEST(LpcIspSimulator, FlashesCorrectlyUnderLpc21isp) {
    if (system("command -v lpc21isp >/dev/null 2>&1") != 0) GTEST_SKIP() << "lpc21isp is not installed";
    // A valid vector table (words 0-7 sum to 0), so lpc21isp leaves the image as it is.
    auto image = pattern(3 * 4096 + 512, 9);
    uint32_t words[8];
    std::memcpy(words, image.data(), sizeof words);
    words[7] = 0;
    for (int i = 0; i < 7; ++i) words[7] -= words[i];
    std::memcpy(image.data(), words, sizeof words);
    char path[] = "/tmp/lpc21isp-image.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(fd);

    // lpc21isp verifies sector 0 from address 64 on; the LPC176x boot ROM hides 512 bytes there, so that
    // verify fails on a faithful chip and passes only where flash is not hidden.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> sim;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"plain", {}, {}, true},
        {"verify", {"-verify"}, {}, false},
        {"verify without the boot ROM window", {"-verify"}, {"--no-remap"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LpcIspSimProcess sim(c.sim);
        const int status = runLpc21isp(c.options, path, sim.ptyPath());
        EXPECT_EQ(status == 0, c.succeeds) << status;
        EXPECT_EQ(contains(sim.events(), "G 0"), c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(sim.flash(0, static_cast<uint32_t>(image.size())), image);
        }
    }
    unlink(path);
}

}  // namespace
