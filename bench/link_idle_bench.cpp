// CPU cost of holding one open, idle link: the process's user + system time
// over 5 s with a TCP link to a quiet peer (goal: under 1% of one core).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "bench/link_bench_peer.h"
#include "common/link/cvLink.h"
#include "common/base/cvTime.h"

namespace {

constexpr uint32_t kIdleMs = 5000;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_IdleLinkCpu(benchmark::State& state) {
    LinkBenchPeer peer;
    cvLinkHandle handle = cvLink_CreateTCPIP(LinkBenchPeer::loopback(), peer.port());
    if (handle == 0) {
        state.SkipWithError("link to the peer could not be made");
        return;
    }
    cvTime_MSSleep(100);  // past start-up and the route packet
    double used = 0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        cvTime_MSSleep(kIdleMs);
        used = cpuSeconds() - before;
    }
    state.counters["cpu_seconds"] = used;
    state.counters["core_percent"] = 100.0 * used / (kIdleMs / 1000.0);
    cvLink_Destroy(&handle);
}
BENCHMARK(BM_IdleLinkCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
