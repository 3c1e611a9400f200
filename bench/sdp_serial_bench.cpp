// A 64 KiB loader written with the serial download loader to the boot-ROM simulator, which
// takes bytes at 115200 bit/s, against the line's own limit (11 520 B/s at 8N1). In the
// same iterations a bare transfer (the write-file command and the data written back to
// back, then the answer) measures what the simulated line really delivers.
// Counters: ratio = loader B/s / 11 520 B/s (goal >= 0.9); bare_ratio = bare B/s / 11 520.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "recovery/imx-sdp/SDPLoader.h"
#include "recovery/imx-sdp/Serial_SDPLoader.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kLoaderBytes = 64 * 1024;
// Each byte takes ten line bits at 8N1, so 115200 / 10 gives the 11 520 B/s that both ratios
// divide by.
constexpr double kLineBytesPerSecond = 115200 / 10.0;
constexpr uint32_t kAddress = 0x20000000;

// Reads one byte at a time up to a newline and returns the line without it, polling in 100 ms
// steps so the deadline is checked even when nothing arrives. End of file, a read error or a
// passed deadline all throw, so a simulator that never announces itself fails the run instead of
// hanging it.
std::string ReadLine(int fd, Clock::time_point deadline) {
    std::string line;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(fd, &c, 1) <= 0) break;
        if (c == '\n') return line;
        line += c;
    }
    throw std::runtime_error("imx-sdp-sim gave no ready line");
}

struct Simulator {
    pid_t pid = -1;
    int control = -1;  // its standard input: closing it ends it
    std::string pty;

    Simulator() {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            // If the benchmark process dies, the kernel sends the simulator SIGTERM, so it cannot
            // outlive its parent.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execl(UPDATER_BIN_DIR "/imx-sdp-sim", "imx-sdp-sim", "--pace=115200", nullptr);
            // When exec fails, this exit closes the child's end of the output pipe, so the
            // parent's ReadLine sees end of file and throws.
            _exit(127);
        }
        // The parent drops its copies of the child's pipe ends; without this, out[0] would never
        // reach end of file.
        close(out[1]);
        close(in[0]);
        control = in[1];
        const std::string ready = ReadLine(out[0], Clock::now() + std::chrono::seconds(10));
        close(out[0]);
        // The pty path is the last space-separated word of the ready line. With no space, rfind
        // returns npos and npos + 1 wraps to 0, so the whole line is used.
        pty = ready.substr(ready.rfind(' ') + 1);
    }
    ~Simulator() {
        // Closing control first gives the simulator end of file on its standard input; SIGTERM and
        // waitpid then end and reap it.
        close(control);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// The write-file command and the image straight onto the line, then its 8-byte answer.
double BareTransfer(const std::string& pty, const std::vector<uint8_t>& image) {
    int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + pty);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    // Raw mode keeps the line discipline from changing bytes, and TCSAFLUSH drops stale input
    // before timing starts.
    tcsetattr(fd, TCSAFLUSH, &t);
    std::vector<uint8_t> bytes{0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00,
                               0x01, 0x00, 0x00, 0,    0,    0,    0,    0};
    bytes.insert(bytes.end(), image.begin(), image.end());
    const auto start = Clock::now();
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("bare write failed");
        done += static_cast<size_t>(n);
    }
    // Answer bytes are only counted, not checked. Reads continue until 8 bytes have arrived or 30
    // s have passed since start.
    size_t got = 0;
    const auto deadline = start + std::chrono::seconds(30);
    while (got < 8 && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t answer[16];
        ssize_t n = read(fd, answer, sizeof answer);
        if (n > 0) got += static_cast<size_t>(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    if (got < 8) throw std::runtime_error("no answer to the bare transfer");
    return seconds;
}

void BM_LoaderOverPacedSerial(benchmark::State& state) {
    Simulator sim;
    std::vector<uint8_t> image(kLoaderBytes);
    // Each byte is i * 31 + 7 truncated to 8 bits; for example, i = 9 gives 286, stored as 30.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
    double loaderSeconds = 0, bareSeconds = 0;
    // Each iteration runs one bare transfer and one loader write on the same simulator. Only the
    // loader's time becomes the iteration time.
    for (auto _ : state) {
        bareSeconds += BareTransfer(sim.pty, image);
        SDPLoader loader;
        loader.setLoader(new Serial_SDPLoader(sim.pty.c_str(), 20));
        if (loader.init() != SDPLoader::kOk) {
            state.SkipWithError("cannot open the simulator's line");
            return;
        }
        const auto start = Clock::now();
        const unsigned result = loader.writeLoader(image, kAddress);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (result != SDPLoader::kOk) {
            state.SkipWithError("the loader transfer failed");
            return;
        }
        loaderSeconds += seconds;
        state.SetIterationTime(seconds);
    }
    // Rates are total bytes over summed seconds. For example, two iterations of 6 s each give
    // 131072 B / 12 s ≈ 10 923 B/s, a ratio of about 0.95.
    const double n = static_cast<double>(state.iterations());
    const double loaderRate = kLoaderBytes * n / loaderSeconds;
    const double bareRate = kLoaderBytes * n / bareSeconds;
    state.counters["loader_Bps"] = loaderRate;
    state.counters["bare_Bps"] = bareRate;
    state.counters["line_Bps"] = kLineBytesPerSecond;
    state.counters["ratio"] = loaderRate / kLineBytesPerSecond;
    state.counters["bare_ratio"] = bareRate / kLineBytesPerSecond;
}
BENCHMARK(BM_LoaderOverPacedSerial)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
