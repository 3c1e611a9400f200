// Request round trips through a link-sharing server against the direct link
// to the same echoing peer, in one run; and the CPU an idle server with one
// idle client costs. The server's device link is a TCP link to the peer (the
// same request path as a USB one); the client runs in this process.
// ratio = served round trips/s over direct round trips/s (goal 0.5).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/link_bench_peer.h"
#include "common/link/cvLink.h"
#include "common/share/cvServer.h"

namespace {

constexpr uint8_t kData[] = {0x03, 0x07, 0x01, 0x00, 0x12, 0x34, 0x56, 0x78};
constexpr int kBlock = 100;
using Clock = std::chrono::steady_clock;

bool roundTrip(cvLinkHandle handle, const cvPacket* packet) {
    if (cvLink_PutPacket(handle, packet) != cvErrNone) return false;
    cvPacket* reply = cvLink_AwaitPacket(handle, CV_LINK_REPLY_TIMEOUT_MS);
    if (reply == nullptr) return false;
    cvPacket_Destroy(&reply);
    return true;
}

struct Setup {
    LinkBenchPeer peer;
    cvLinkHandle direct = 0;
    cvServer* server = nullptr;
    cvLinkHandle client = 0;
    cvPacket* packet = nullptr;

    Setup() {
        direct = cvLink_CreateTCPIP(LinkBenchPeer::loopback(), peer.port());
        server = cvServer_Create(direct, 0, true);
        if (server == nullptr || cvServer_Start(server) != cvErrNone) return;
        uint16_t port = 0;
        cvServer_GetPort(server, &port);
        client = cvLink_CreateClient(LinkBenchPeer::loopback(), port, 0);
        packet = cvPacket_CreateWithData(LinkBenchPeer::kAddress, sizeof kData, kData);
        roundTrip(client, packet);
    }
    ~Setup() {
        cvPacket_Destroy(&packet);
        cvLink_Destroy(&client);
        cvServer_Destroy(&server);
        cvLink_Destroy(&direct);
    }
    bool ok() const { return client != 0 && packet != nullptr; }
};

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void BM_ServedVsDirectRatio(benchmark::State& state) {
    Setup setup;
    if (!setup.ok()) {
        state.SkipWithError("server could not be set up");
        return;
    }
    std::vector<double> served, direct;
    for (auto _ : state) {
        auto timeBlock = [&](cvLinkHandle link) {
            const auto start = Clock::now();
            for (int i = 0; i < kBlock; ++i)
                if (!roundTrip(link, setup.packet)) return -1.0;
            return kBlock / std::chrono::duration<double>(Clock::now() - start).count();
        };
        // The direct link's replies would be taken by the server's worker, so
        // the direct blocks run while nobody uses the server.
        const double s = timeBlock(setup.client);
        const double d = timeBlock(setup.direct);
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
BENCHMARK(BM_ServedVsDirectRatio)->Iterations(20)->UseRealTime();

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Process CPU (server, its device link and one client link, all idle) as a
// percentage of one core.
void BM_IdleServerCpu(benchmark::State& state) {
    Setup setup;
    if (!setup.ok()) {
        state.SkipWithError("server could not be set up");
        return;
    }
    double percent = 0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        percent =
            100.0 * (cpuSeconds() - before) / std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_IdleServerCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
