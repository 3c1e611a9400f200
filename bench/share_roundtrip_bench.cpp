// Request round trips through a link-sharing server, from a client in another
// process, against the direct USB link to the same emulated device, in one
// run; and the CPU an idle server and an idle client cost.
// ratio = served round trips/s over direct round trips/s (goal 0.5).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/link/cvLink.h"
#include "common/share/cvServer.h"
#include "support/usb_emulator.h"

extern char** environ;

namespace {

constexpr uint32_t kSerial = 0x5EA1BE0C;
constexpr uint8_t kModule = 4;
constexpr uint8_t kData[] = {0x03, 0x07, 0x01, 0x00, 0x12, 0x34, 0x56, 0x78};
constexpr int kBlock = 100;
constexpr int kAnswerWaitMs = 10000;
constexpr const char* kClientPortVariable = "SHARE_BENCH_CLIENT_PORT";
using Clock = std::chrono::steady_clock;

bool roundTrip(cvLinkHandle handle, const cvPacket* packet) {
    if (cvLink_PutPacket(handle, packet) != cvErrNone) return false;
    cvPacket* reply = cvLink_AwaitPacket(handle, CV_LINK_REPLY_TIMEOUT_MS);
    if (reply == nullptr) return false;
    cvPacket_Destroy(&reply);
    return true;
}

// Round trips per second over one block, or -1.
double timeBlock(cvLinkHandle link, const cvPacket* packet) {
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i)
        if (!roundTrip(link, packet)) return -1.0;
    return kBlock / std::chrono::duration<double>(Clock::now() - start).count();
}

// The client process: one block per byte on standard input, its rate (as
// text) on standard output; ends at end of input.
int clientMain(uint16_t port) {
    cvLinkHandle link = cvLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
    cvPacket* packet = cvPacket_CreateWithData(kModule, sizeof kData, kData);
    char command;
    while (read(STDIN_FILENO, &command, 1) == 1) {
        const double rate = link != 0 ? timeBlock(link, packet) : -1.0;
        dprintf(STDOUT_FILENO, "%f\n", rate);
    }
    cvPacket_Destroy(&packet);
    cvLink_Destroy(&link);
    return 0;
}

double processCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the name: state is field 3, utime 14, stime 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
        const size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (fields.size() < 13) return 0;
    return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

struct ClientProcess {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;

    explicit ClientProcess(uint16_t port) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back(std::string(kClientPortVariable) + "=" + std::to_string(port));
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        if (posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild = in[1];
        fromChild = out[0];
    }
    ~ClientProcess() {
        if (toChild >= 0) close(toChild);  // the client ends at end of input
        if (pid > 0) {
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            while (waitpid(pid, nullptr, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (fromChild >= 0) close(fromChild);
    }
    // One block in the client; its rate, or -1.
    double block() {
        if (pid <= 0 || write(toChild, "b", 1) != 1) return -1;
        std::string line;
        char c;
        pollfd p{fromChild, POLLIN, 0};
        while (line.empty() || line.back() != '\n') {
            if (poll(&p, 1, kAnswerWaitMs) <= 0 || read(fromChild, &c, 1) != 1) return -1;
            line += c;
        }
        return atof(line.c_str());
    }
};

struct Setup {
    cvLinkHandle direct = 0;
    cvLinkHandle served = 0;  // the serving process's own client link
    uint16_t port = 0;
    cvPacket* packet = nullptr;

    explicit Setup(bool withServer = true) {
        static usbemu::EmulatedDevice& device = usbemu::AddDeviceWithModel(kSerial, kModule);
        (void)device;
        direct = cvLink_CreateUSB(kSerial);
        packet = cvPacket_CreateWithData(kModule, sizeof kData, kData);
        if (withServer) serve();
    }
    bool serve() {
        uint32_t interface = 0;
        served = cvLink_CreateServer(kSerial, &port, &interface, true);
        return served != 0;
    }
    ~Setup() {
        cvPacket_Destroy(&packet);
        cvLink_Destroy(&served);
        cvLink_Destroy(&direct);
    }
    bool ok() const { return direct != 0 && served != 0 && packet != nullptr; }
};

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Blocks through the server (in the client process) and over the direct link
// take turns, never at the same time; the ratio of the median block rates is
// reported.
void BM_ServedVsDirectRatio(benchmark::State& state) {
    Setup setup;
    if (!setup.ok()) {
        state.SkipWithError("emulated device or server could not be set up");
        return;
    }
    ClientProcess client(setup.port);
    client.block();  // connection and first request out of the way
    std::vector<double> served, direct;
    for (auto _ : state) {
        const double s = client.block();
        const double d = timeBlock(setup.direct, setup.packet);
        if (s < 0 || d < 0) {
            state.SkipWithError("reply missing");
            break;
        }
        served.push_back(s);
        direct.push_back(d);
    }
    if (served.empty()) return;
    state.counters["served_per_s"] = median(served);
    state.counters["direct_per_s"] = median(direct);
    state.counters["ratio"] = median(served) / median(direct);
}
BENCHMARK(BM_ServedVsDirectRatio)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// CPU over 3 s, in percent of one core: the process with only its direct USB
// link (the baseline), then the same process once it also serves the device
// with its own idle client link, and the idle client process.
double idleCpu(pid_t pid) {
    const double before = processCpuSeconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return 100.0 * (processCpuSeconds(pid) - before) /
           std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_IdleServerAndClientCpu(benchmark::State& state) {
    Setup setup(false);
    if (setup.direct == 0) {
        state.SkipWithError("emulated device could not be set up");
        return;
    }
    double baseline = 0, serving = 0, clientCpu = 0;
    for (auto _ : state) {
        baseline = idleCpu(getpid());
        if (!setup.serve()) {
            state.SkipWithError("server could not be set up");
            return;
        }
        ClientProcess client(setup.port);
        client.block();
        const double clientBefore = processCpuSeconds(client.pid);
        const auto start = Clock::now();
        serving = idleCpu(getpid());
        clientCpu = 100.0 * (processCpuSeconds(client.pid) - clientBefore) /
                    std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["direct_only_cpu_percent"] = baseline;
    state.counters["serving_cpu_percent"] = serving;
    state.counters["server_extra_cpu_percent"] = serving - baseline;
    state.counters["client_process_cpu_percent"] = clientCpu;
}
BENCHMARK(BM_IdleServerAndClientCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (const char* port = getenv(kClientPortVariable)) return clientMain(uint16_t(atoi(port)));
    std::string reason;
    if (!usbemu::RunUnderUmockdev(&reason)) {
        fprintf(stderr, "no emulated USB bus: %s\n", reason.c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
