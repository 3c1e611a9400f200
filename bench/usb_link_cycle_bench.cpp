// What a USB link costs to make and to drop. One cycle is create, status
// running, destroy. The USB cycle runs against an emulated device (umockdev,
// see docs/usb-emulation.md); the baseline, timed in the same iterations, is
// the same cycle on a TCP link to the device simulator on 127.0.0.1 with the
// same synchronisation (cvLink_Sync) that a USB create performs, so the ratio
// counter (TCP time / USB time) shows what the USB path adds. Goal: >= 0.8.
//
// BM_IdleUsbLinkCpu: CPU time over 5 s with one open, idle USB link (goal:
// under 1% of one core): core_percent for the whole process, which under
// emulation includes the emulator's thread answering libusb's reaps of a node
// that always polls ready, and link_threads_percent for the threads the link
// brought (reader, writer, libusb event thread), event_thread_percent for the
// event thread alone (under emulation mostly its reaps of the always-ready node).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "common/base/cvTime.h"
#include "common/link/cvLink.h"
#include "support/usb_emulator.h"
#include "tests/support/device_sim_process.h"

namespace {

constexpr uint32_t kUsbSerial = 0x40F5849A;
constexpr uint32_t kIdleMs = 5000;
constexpr uint32_t kRunningWaitMs = 2000;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

bool awaitRunning(cvLinkHandle link) {
    for (uint32_t waited = 0; waited < kRunningWaitMs; waited += 1) {
        if (cvLink_GetStatus(link) == cvLinkStatusRunning) return true;
        cvTime_MSSleep(1);
    }
    return false;
}

// One cycle; false when the link could not be made or did not run. Adds the
// time spent in destroy to *destroySeconds.
template <typename Create>
bool cycle(Create create, bool sync, double* destroySeconds) {
    cvLinkHandle link = create();
    if (link == 0) return false;
    bool ok = (!sync || cvLink_Sync(link) == cvErrNone) && awaitRunning(link);
    const auto t0 = Clock::now();
    ok = cvLink_Destroy(&link) == cvErrNone && ok;
    *destroySeconds += seconds(Clock::now() - t0);
    return ok;
}

std::unique_ptr<DeviceSimProcess> gSim;

void BM_LinkCycle(benchmark::State& state) {
    if (!gSim) {
        state.SkipWithError("device simulator not running");
        return;
    }
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const uint16_t port = gSim->port();
    double usbTotal = 0, tcpTotal = 0, usbDestroy = 0, tcpDestroy = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool usbOk = cycle([] { return cvLink_CreateUSB(kUsbSerial); }, false, &usbDestroy);
        const auto t1 = Clock::now();
        const bool tcpOk = cycle([&] { return cvLink_CreateTCPIP(loopback, port); }, true, &tcpDestroy);
        const auto t2 = Clock::now();
        if (!usbOk || !tcpOk) {
            state.SkipWithError(usbOk ? "TCP link cycle failed" : "USB link cycle failed");
            return;
        }
        usbTotal += seconds(t1 - t0);
        tcpTotal += seconds(t2 - t1);
        state.SetIterationTime(seconds(t1 - t0));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["usb_ms"] = usbTotal * 1000 / n;
    state.counters["tcp_ms"] = tcpTotal * 1000 / n;
    state.counters["usb_destroy_ms"] = usbDestroy * 1000 / n;
    state.counters["tcp_destroy_ms"] = tcpDestroy * 1000 / n;
    state.counters["ratio"] = usbTotal > 0 ? tcpTotal / usbTotal : 0;
}
BENCHMARK(BM_LinkCycle)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU time of each thread of the process in nanoseconds, by thread id.
std::map<std::string, long long> threadCpuNs() {
    std::map<std::string, long long> times;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream schedstat(entry.path() / "schedstat");
        long long ns = 0;
        if (schedstat >> ns) times[entry.path().filename().string()] = ns;
    }
    return times;
}

void BM_IdleUsbLinkCpu(benchmark::State& state) {
    const std::map<std::string, long long> before = threadCpuNs();
    cvLinkHandle link = cvLink_CreateUSB(kUsbSerial);
    if (link == 0) {
        state.SkipWithError("USB link could not be made");
        return;
    }
    cvTime_MSSleep(100);  // past start-up and the route packet
    double used = 0;
    long long linkNs = 0, eventNs = 0;
    for (auto _ : state) {
        const std::map<std::string, long long> start = threadCpuNs();
        const double cpu = cpuSeconds();
        cvTime_MSSleep(kIdleMs);
        used = cpuSeconds() - cpu;
        // The threads that came with the link: its reader and writer, and
        // the libusb event thread.
        for (const auto& [tid, ns] : threadCpuNs()) {
            if (before.count(tid) != 0 || start.count(tid) == 0) continue;
            linkNs += ns - start.at(tid);
            std::ifstream comm("/proc/self/task/" + tid + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "cvusb-events") eventNs += ns - start.at(tid);
        }
    }
    const double idleSeconds = kIdleMs / 1000.0;
    state.counters["cpu_seconds"] = used;
    state.counters["core_percent"] = 100.0 * used / idleSeconds;
    state.counters["link_threads_percent"] = 100.0 * double(linkNs) / 1e9 / idleSeconds;
    state.counters["event_thread_percent"] = 100.0 * double(eventNs) / 1e9 / idleSeconds;
    cvLink_Destroy(&link);
}
BENCHMARK(BM_IdleUsbLinkCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    if (!usbemu::RunUnderUmockdev(&why)) {
        std::fprintf(stderr, "usb_link_cycle_bench: no emulated USB bus (%s)\n", why.c_str());
        return 0;
    }
    usbemu::DeviceSpec spec;
    spec.serialNumber = kUsbSerial;
    usbemu::UsbEmulator::instance().add(spec);  // before libusb first looks at the bus
    try {
        gSim = std::make_unique<DeviceSimProcess>(std::vector<std::string>{"--serial", "1234ABCD"});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usb_link_cycle_bench: %s\n", e.what());
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gSim.reset();
    return 0;
}
