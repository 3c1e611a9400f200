// Writing a 64 KiB image through the ISP client to the boot-ROM simulator
// paced at 115200 bit/s, against
//   (a) the time the dialogue's own characters need on the line: commands,
//       uuencoded data lines, checksum lines and every reply, one after the
//       other (the client waits for each answer, so nothing overlaps), and
//       the compare of each copy as the recovery makes it, and
//   (b) lpc21isp flashing the same image to the same kind of paced simulator,
//       measured in the same run.
// vs_limit = limit / client write time; vs_lpc21isp = lpc21isp time / client time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recovery/lpc-isp/NXPSerialClass.h"
#include "tests/support/lpc_isp_sim_process.h"

namespace {

constexpr uint32_t kBaud = 115200;
constexpr uint32_t kImageSize = 64 * 1024;
constexpr uint32_t kChunk = 4096;
constexpr uint32_t kRam = NXPSerialClass::WRITE_ADDRESS;
constexpr int kRounds = 3;
// The boot ROM hides these first flash bytes from compares while it runs.
constexpr uint32_t kBootRomWindow = 512;

// The compare after a copy, as the recovery makes it: past the boot ROM's window.
struct CompareRange {
    uint32_t flash, ram, count;
};
CompareRange compareRange(uint32_t at, uint32_t copy) {
    const uint32_t skip = at < kBootRomWindow ? std::min(copy, kBootRomWindow - at) : 0;
    return {at + skip, kRam + skip, copy - skip};
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::vector<uint8_t> image() {
    std::vector<uint8_t> bytes(kImageSize);
    uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

size_t textLength(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    char text[64];
    return static_cast<size_t>(std::snprintf(text, sizeof text, format, a, b, c));
}

// Characters on the line, both ways, for the write phase with the echo off.
size_t dialogueCharacters(const std::vector<uint8_t>& data) {
    const size_t status = 3;  // "0\r\n"
    size_t chars = 0;
    for (uint32_t at = 0; at < data.size(); at += kChunk) {
        const uint32_t chunk = std::min<uint32_t>(kChunk, static_cast<uint32_t>(data.size()) - at);
        chars += textLength("W %u %u\r\n", kRam, chunk) + status;
        uint32_t blockSum = 0;
        int lines = 0;
        for (uint32_t sent = 0; sent < chunk;) {
            const uint32_t n = std::min<uint32_t>(45, chunk - sent);
            chars += 1 + (n + 2) / 3 * 4 + 2;
            blockSum += NXPSerialClass::sum(data.data() + at + sent, n);
            sent += n;
            if (++lines == 20 || sent == chunk) {
                chars += textLength("%u\r\n", blockSum) + 4;  // checksum line, "OK\r\n"
                blockSum = 0;
                lines = 0;
            }
        }
        const uint32_t s0 = NXPSerialClass::SectorFromAddress(at);
        const uint32_t s1 = NXPSerialClass::SectorFromAddress(at + chunk - 1);
        chars += textLength("P %u %u\r\n", s0, s1) + status;
        chars += textLength("C %u %u %u\r\n", at, kRam, NXPSerialClass::CopyLength(chunk)) + status;
        const CompareRange compare = compareRange(at, NXPSerialClass::CopyLength(chunk));
        if (compare.count > 0)
            chars += textLength("M %u %u %u\r\n", compare.flash, compare.ram, compare.count) + status;
    }
    return chars;
}

// Sync to go, as the recovery does it; the write phase's time in writeSeconds, the part of it
// spent comparing in compareSeconds.
bool clientFlash(const std::string& pty, const std::vector<uint8_t>& data, double& writeSeconds,
                 double& compareSeconds) {
    NXPSerialClass isp;
    if (isp.Connect(pty.c_str(), kBaud) != cvErrNone || isp.Sync() != cvErrNone ||
        isp.Unlock() != cvErrNone || isp.Prepare(0, 29) != cvErrNone || isp.Erase(0, 29) != cvErrNone ||
        isp.SetEcho(false) != cvErrNone)
        return false;
    const auto start = Clock::now();
    for (uint32_t at = 0; at < data.size(); at += kChunk) {
        const uint32_t chunk = std::min<uint32_t>(kChunk, static_cast<uint32_t>(data.size()) - at);
        if (isp.Write(kRam, chunk, data.data() + at) != cvErrNone ||
            isp.Prepare(NXPSerialClass::SectorFromAddress(at),
                        NXPSerialClass::SectorFromAddress(at + chunk - 1)) != cvErrNone ||
            isp.CopyToFlash(at, kRam, NXPSerialClass::CopyLength(chunk)) != cvErrNone)
            return false;
        const CompareRange compare = compareRange(at, NXPSerialClass::CopyLength(chunk));
        const auto compared = Clock::now();
        if (compare.count > 0 && isp.Compare(compare.flash, compare.ram, compare.count) != cvErrNone)
            return false;
        compareSeconds += seconds(compared);
    }
    writeSeconds = seconds(start);
    isp.SetEcho(true);
    isp.ExecuteFrom(0);
    return true;
}

bool lpc21ispFlash(const std::string& pty, const std::string& file) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        execlp("timeout", "timeout", "120", "lpc21isp", "-bin", file.c_str(), pty.c_str(), "115200", "12000",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_IspWrite64KiB(benchmark::State& state) {
    const auto data = image();
    char path[] = "/tmp/lpc-isp-bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        state.SkipWithError("cannot write the image file");
        return;
    }
    close(fd);
    const bool havePeer = std::system("command -v lpc21isp >/dev/null 2>&1") == 0;
    const double limit = dialogueCharacters(data) * 10.0 / kBaud;
    // The dialogue waits on every answer, so other load on the machine only
    // adds time: the best of a few rounds of each tool is the figure.
    double clientWrite = 0, clientTotal = 0, peerTotal = 0, clientCompare = 0;
    const std::vector<std::string> paced{"--baud", std::to_string(kBaud)};
    auto keepBest = [](double& best, double value) { best = best == 0 ? value : std::min(best, value); };
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            if (havePeer) {
                LpcIspSimProcess sim(paced);
                const auto start = Clock::now();
                if (!lpc21ispFlash(sim.ptyPath(), path)) {
                    state.SkipWithError("lpc21isp failed");
                    break;
                }
                keepBest(peerTotal, seconds(start));
            }
            LpcIspSimProcess sim(paced);
            const auto start = Clock::now();
            double write = 0, compare = 0;
            if (!clientFlash(sim.ptyPath(), data, write, compare) || sim.flash(0, kImageSize) != data) {
                state.SkipWithError("client write failed");
                break;
            }
            keepBest(clientTotal, seconds(start));
            if (clientWrite == 0 || write < clientWrite) clientCompare = compare;
            keepBest(clientWrite, write);
        }
        state.SetIterationTime(clientWrite);
    }
    unlink(path);
    state.counters["limit_s"] = limit;
    state.counters["client_write_s"] = clientWrite;
    state.counters["vs_limit"] = clientWrite > 0 ? limit / clientWrite : 0;
    state.counters["compare_s"] = clientCompare;
    state.counters["client_total_s"] = clientTotal;
    if (havePeer) {
        state.counters["lpc21isp_s"] = peerTotal;
        state.counters["vs_lpc21isp"] = clientTotal > 0 ? peerTotal / clientTotal : 0;
    }
}
BENCHMARK(BM_IspWrite64KiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
