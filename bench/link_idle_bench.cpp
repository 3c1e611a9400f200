// CPU cost of holding one open, idle link: over 5 s with a TCP link to a quiet
// peer, core_percent is the whole process's user + system time (the peer's own
// threads included: they look at their sockets every 100 ms) and
// link_threads_percent the time of the threads the link brought (reader and
// writer) alone; link_wakeups_per_s counts how often those threads woke up
// (voluntary context switches). Goal: link_threads_percent under 0.1.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/link_bench_peer.h"
#include "common/base/cvTime.h"
#include "common/link/cvLink.h"

namespace {

constexpr uint32_t kIdleMs = 5000;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct ThreadUse {
    long long cpuNs = 0;
    long long wakeups = 0;
};

// CPU time and voluntary context switches of each thread, by thread id.
std::map<std::string, ThreadUse> threadUse() {
    std::map<std::string, ThreadUse> uses;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        ThreadUse use;
        std::ifstream schedstat(entry.path() / "schedstat");
        if (!(schedstat >> use.cpuNs)) continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) use.wakeups = std::stoll(line.substr(24));
        }
        uses[entry.path().filename().string()] = use;
    }
    return uses;
}

void BM_IdleLinkCpu(benchmark::State& state) {
    LinkBenchPeer peer;
    const std::map<std::string, ThreadUse> before = threadUse();
    cvLinkHandle handle = cvLink_CreateTCPIP(LinkBenchPeer::loopback(), peer.port());
    if (handle == 0) {
        state.SkipWithError("link to the peer could not be made");
        return;
    }
    cvTime_MSSleep(100);  // past start-up and the route packet
    // The link's threads: those that exist now but not before it was made,
    // less the peer's thread serving the new connection.
    double used = 0;
    long long linkNs = 0, linkWakeups = 0;
    for (auto _ : state) {
        const std::map<std::string, ThreadUse> start = threadUse();
        const double cpu = cpuSeconds();
        cvTime_MSSleep(kIdleMs);
        used = cpuSeconds() - cpu;
        for (const auto& [tid, use] : threadUse()) {
            if (before.count(tid) != 0 || start.count(tid) == 0 || peer.isPeerThread(tid)) continue;
            linkNs += use.cpuNs - start.at(tid).cpuNs;
            linkWakeups += use.wakeups - start.at(tid).wakeups;
        }
    }
    const double seconds = kIdleMs / 1000.0;
    state.counters["cpu_seconds"] = used;
    state.counters["core_percent"] = 100.0 * used / seconds;
    state.counters["link_threads_percent"] = 100.0 * double(linkNs) / 1e9 / seconds;
    state.counters["link_wakeups_per_s"] = double(linkWakeups) / seconds;
    cvLink_Destroy(&handle);
}
BENCHMARK(BM_IdleLinkCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
