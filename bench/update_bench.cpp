// A whole firmware update (loader, firmware blocks with sums and writes, reboot) of an image with
// 1 MiB of firmware, over TCP to the device simulator on 127.0.0.1, against the bound the protocol
// itself sets: one DATA packet of 26 bytes per bare ping-pong round trip with the same simulator.
// ratio = bound time / update time (goal at least 0.7); cpu_s is the process's CPU time for the update.
// The phases (seconds per update) are cut at the engine's own messages: connect_s (connect and the
// checks against the device), loader_s (INIT, loader blocks, LOAD and the device's comeback),
// firmware_s (PREPARE, DATA, SUM and WRITE of every firmware block), reboot_s (REBOOT and the wait
// for the link to drop); image_load_s, reading the image file, is not part of update_s.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include "bench/processor_pinning.h"
#include "device/Module.h"
#include "output/UpdaterDisplayInterface.h"
#include "store/BirdFile.h"
#include "updater/UpdaterDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFirmwareBytes = 1u << 20;
constexpr int kPingPongs = 2000;
constexpr int kPingPongRounds = 4;

// Notes when the engine says it starts the loader, the first firmware block and the reboot.
class QuietDisplay : public UpdaterDisplayInterface {
  public:
    Clock::time_point loaderAt, firmwareAt, rebootAt;
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override {
        const std::string_view line(text);
        if (line.starts_with("Transferring loader to device")) loaderAt = Clock::now();
        if (line.starts_with("Transferring firmware block 1 of") && firmwareAt == Clock::time_point{})
            firmwareAt = Clock::now();
        if (line.starts_with("Transferred ") && firmwareAt != Clock::time_point{}) rebootAt = Clock::now();
    }
    void error_message(const char* text) override { fprintf(stderr, "%s\n", text); }
};

// The simulator as a child; its ready line gives the TCP port. Stopped with SIGTERM.
struct Simulator {
    pid_t pid = -1;
    uint16_t port = 0;

    // cpu >= 0 keeps the simulator on that processor.
    explicit Simulator(const std::vector<std::string>& arguments, int cpu = -1) {
        int out[2];
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            if (cpu >= 0) {
                const cpu_set_t set = OnlyProcessor(cpu);
                sched_setaffinity(0, sizeof set, &set);
            }
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            static std::string program = std::string(UPDATER_BIN_DIR) + "/device-sim";
            argv.push_back(program.data());
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        std::smatch match;
        if (std::regex_search(line, match, std::regex(" tcp=127\\.0\\.0\\.1:([0-9]+)")))
            port = static_cast<uint16_t>(std::stoi(match[1]));
    }
    ~Simulator() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 500 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Bare round trips of a full DATA packet (a 26-byte chunk) on a blocking socket.
double bare_round_trip_seconds(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    uint8_t packet[30] = {2, 28, 0x5F, 0x01};
    // The best of a few rounds: a single round now and then takes several times as long (the two
    // processes waking each other across cores), which would make the bound meaningless.
    double seconds = -1;
    for (int round = 0; round < kPingPongRounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kPingPongs / kPingPongRounds; ++i) {
            if (send(fd, packet, sizeof packet, MSG_NOSIGNAL) != ssize_t(sizeof packet)) return close(fd), -1;
            uint8_t reply[5];  // 02 03 5F 01 1A
            for (size_t got = 0; got < sizeof reply;) {
                ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
                if (n <= 0) return close(fd), -1;
                got += static_cast<size_t>(n);
            }
        }
        const double each =
            std::chrono::duration<double>(Clock::now() - start).count() / (kPingPongs / kPingPongRounds);
        if (seconds < 0 || each < seconds) seconds = each;
    }
    close(fd);
    return seconds;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Which processor each side runs on moves a round trip a lot in a virtual machine (a wake-up across
// processors costs far more than one on the same processor), and the bound and the update may meet
// different placements. With state.range(0) == 1 this thread (and the link threads it starts) stays on
// processor 0 and the simulator on processor 1, for the bound and the update alike: two processors,
// as a host and its device are.
void BM_UpdateOverTcpVsProtocolBound(benchmark::State& state) {
    const bool pinned = state.range(0) == 1;
    PinnedToFirstProcessor pinning(pinned);
    if (!pinning.ok()) {
        state.SkipWithError("needs processors 0 and 1");
        return;
    }
    const std::string dir =
        std::filesystem::temp_directory_path() / ("update-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string description = dir + "/image.txt";
    const std::string imagePath = dir + "/image.bird";
    FILE* text = fopen(description.c_str(), "w");
    fprintf(text,
            "loader address=0x20000000 size=2048 pattern=1\n"
            "firmware address=0x00100000 size=%u pattern=2\n"
            "version build=1300 text=2.16.0 serial=40F5849A model=Ginkgo\n",
            kFirmwareBytes);
    fclose(text);
    const std::string build =
        std::string(UPDATER_BIN_DIR) + "/bird-tool build " + description + " " + imagePath + " >/dev/null";
    if (std::system(build.c_str()) != 0) {
        state.SkipWithError("bird-tool failed");
        return;
    }

    QuietDisplay display;
    double updateSeconds = 0, boundSeconds = 0, cpu = 0;
    double phases[4] = {};
    double loadSeconds = 0;
    int runs = 0;
    for (auto _ : state) {
        // The loader starts in place: the time a device needs to restart is not the protocol's.
        Simulator sim(
            {"--serial", "40F5849A", "--max-links", "2", "--block-size", "1024", "--load-drop", "no"},
            pinned ? 1 : -1);
        if (sim.port == 0) {
            state.SkipWithError("simulator did not start");
            break;
        }
        const double roundTrip = bare_round_trip_seconds(sim.port);
        const auto loadStart = Clock::now();
        BirdFile image(imagePath.c_str());
        loadSeconds += std::chrono::duration<double>(Clock::now() - loadStart).count();
        Tessaro::Corvel::Module module(ENGINE_DEFAULT_MODULE_ADDRESS, true, 0);
        _disableSkylan(module, display);
        linkSpec spec{};
        spec.type = linkTypeTCPIP;
        spec.serialNumber = 0x40F5849A;
        spec.ipAddress = htonl(INADDR_LOOPBACK);
        spec.ipPort = sim.port;

        display.firmwareAt = {};
        const double cpuStart = cpu_seconds();
        const auto start = Clock::now();
        cvErr error = module.connectFromSpec(spec);
        if (error == cvErrNone && !_validate_birdfile(display, image, module, 0x40F5849A)) error = cvErrParam;
        if (error == cvErrNone) error = _transfer_loader(display, module, image);
        if (error == cvErrNone) error = _transfer_firmware(display, module, image, false);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        cpu += cpu_seconds() - cpuStart;
        if (error != cvErrNone || roundTrip < 0) {
            state.SkipWithError("update failed");
            break;
        }
        uint64_t dataBytes = 0;
        for (auto type : {BirdFile::BLOCK_TYPE_LOADER, BirdFile::BLOCK_TYPE_FIRMWARE})
            for (const BirdBlock& block : image.FindBlocks(type)) dataBytes += block.length - 4;
        updateSeconds += elapsed;
        const auto end =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(elapsed));
        const Clock::time_point cuts[5] = {start, display.loaderAt, display.firmwareAt, display.rebootAt,
                                           end};
        for (int i = 0; i < 4; ++i) phases[i] += std::chrono::duration<double>(cuts[i + 1] - cuts[i]).count();
        boundSeconds += static_cast<double>((dataBytes + 25) / 26) * roundTrip;
        ++runs;
    }
    std::filesystem::remove_all(dir);
    if (runs == 0) return;
    state.counters["update_s"] = updateSeconds / runs;
    state.counters["bound_s"] = boundSeconds / runs;
    state.counters["cpu_s"] = cpu / runs;
    state.counters["ratio"] = boundSeconds / updateSeconds;
    const char* names[4] = {"connect_s", "loader_s", "firmware_s", "reboot_s"};
    for (int i = 0; i < 4; ++i) state.counters[names[i]] = phases[i] / runs;
    state.counters["image_load_s"] = loadSeconds / runs;
}
BENCHMARK(BM_UpdateOverTcpVsProtocolBound)
    ->ArgName("pinned")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
