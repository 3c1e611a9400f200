// UEI get round trips through SystemClass (cache look-up, encoding, send,
// filtered wait, decoding) against raw packet round trips of the C-layer link
// on the same connection to the same peer. ratio = UEI gets/s over raw packet
// round trips/s (goal 0.8).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "bench/link_bench_peer.h"
#include "common/link/cvLink.h"
#include "device/Entity.h"
#include "device/Module.h"

namespace {

using namespace Tessaro::Corvel;
using Clock = std::chrono::steady_clock;

// The same bytes as the link benchmark's packet.
constexpr uint8_t kData[] = {0x03, 0x07, 0x01, 0x00, 0x12, 0x34, 0x56, 0x78};

struct Setup {
    LinkBenchPeer peer;
    Module module{LinkBenchPeer::kAddress};
    SystemClass system;
    cvLinkHandle raw = 0;  // a second use of the module's link
    cvPacket* packet = nullptr;

    Setup() {
        SkylanConfig config;
        config.enabled = false;
        module.setConfig(config);
        linkSpec spec{};
        spec.type = linkTypeTCPIP;
        spec.ipAddress = LinkBenchPeer::loopback();
        spec.ipPort = peer.port();
        if (module.connectFromSpec(spec) != cvErrNone) return;
        system.init(&module, 0);
        raw = cvLink_CreateTCPIP(LinkBenchPeer::loopback(), peer.port());
        packet = cvPacket_CreateWithData(LinkBenchPeer::kAddress, sizeof kData, kData);
    }
    ~Setup() {
        cvPacket_Destroy(&packet);
        if (raw != 0) cvLink_Destroy(&raw);
    }
    bool ok() const { return module.isConnected() && raw != 0 && packet != nullptr; }

    bool rawRoundTrip() {
        if (cvLink_PutPacket(raw, packet) != cvErrNone) return false;
        cvPacket* reply = cvLink_AwaitPacket(raw, CV_LINK_REPLY_TIMEOUT_MS);
        if (reply == nullptr) return false;
        cvPacket_Destroy(&reply);
        return true;
    }
    bool ueiGet() {
        uint8_t model = 0;
        return system.getModel(&model) == cvErrNone && model == LinkBenchPeer::kValue;
    }
};

void BM_SystemGetUEI(benchmark::State& state) {
    Setup setup;
    if (!setup.ok()) {
        state.SkipWithError("peer could not be reached");
        return;
    }
    for (auto _ : state) {
        if (!setup.ueiGet()) {
            state.SkipWithError("reply missing");
            break;
        }
    }
    state.counters["gets_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SystemGetUEI)->UseRealTime();

// Blocks of UEI gets and raw round trips take turns and the ratio of the
// median block rates is reported, so load from elsewhere hits both alike.
constexpr int kBlock = 200;

void BM_UEIGetVsRawLinkRatio(benchmark::State& state) {
    Setup setup;
    if (!setup.ok()) {
        state.SkipWithError("peer could not be reached");
        return;
    }
    std::vector<double> ueiRates;
    std::vector<double> rawRates;
    bool ueiFirst = true;
    for (auto _ : state) {
        auto timeBlock = [&](bool uei) {
            const auto start = Clock::now();
            for (int i = 0; i < kBlock; ++i) {
                if (!(uei ? setup.ueiGet() : setup.rawRoundTrip())) return -1.0;
            }
            return kBlock / std::chrono::duration<double>(Clock::now() - start).count();
        };
        const double first = timeBlock(ueiFirst);
        const double second = timeBlock(!ueiFirst);
        if (first < 0 || second < 0) {
            state.SkipWithError("reply missing");
            break;
        }
        ueiRates.push_back(ueiFirst ? first : second);
        rawRates.push_back(ueiFirst ? second : first);
        ueiFirst = !ueiFirst;
    }
    if (ueiRates.empty()) return;
    auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    const double ueiRate = median(ueiRates);
    const double rawRate = median(rawRates);
    state.counters["uei_gets_per_s"] = ueiRate;
    state.counters["raw_pps"] = rawRate;
    state.counters["ratio"] = ueiRate / rawRate;
}
BENCHMARK(BM_UEIGetVsRawLinkRatio)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
