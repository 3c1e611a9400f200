// Packet round trips over a TCP link to a peer that echoes at once, against a
// bare blocking-socket ping-pong of the same bytes with the same peer. The
// ratio counter (link rate / bare rate) is the figure of merit.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/link_bench_peer.h"
#include "bench/processor_pinning.h"
#include "common/link/cvLink.h"

namespace {

// A typical UEI request: address, length and 8 data bytes.
constexpr uint8_t kData[] = {0x03, 0x07, 0x01, 0x00, 0x12, 0x34, 0x56, 0x78};
constexpr size_t kWireSize = sizeof kData + 2;

using Clock = std::chrono::steady_clock;

bool linkRoundTrip(cvLinkHandle handle, const cvPacket* packet) {
    if (cvLink_PutPacket(handle, packet) != cvErrNone) return false;
    cvPacket* reply = cvLink_AwaitPacket(handle, CV_LINK_REPLY_TIMEOUT_MS);
    if (reply == nullptr) return false;
    cvPacket_Destroy(&reply);
    return true;
}

bool bareRoundTrip(int fd, const uint8_t* wire) {
    if (send(fd, wire, kWireSize, MSG_NOSIGNAL) != ssize_t(kWireSize)) return false;
    uint8_t reply[kWireSize];
    for (size_t got = 0; got < kWireSize;) {
        ssize_t n = recv(fd, reply + got, kWireSize - got, 0);
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

struct Setup {
    LinkBenchPeer peer;
    cvLinkHandle handle = 0;
    int bare = -1;
    cvPacket* packet = nullptr;
    uint8_t wire[kWireSize];

    explicit Setup(int peerCpu = -1) : peer(peerCpu) {
        handle = cvLink_CreateTCPIP(LinkBenchPeer::loopback(), peer.port());
        bare = peer.connectBlocking();
        packet = cvPacket_CreateWithData(LinkBenchPeer::kAddress, sizeof kData, kData);
        wire[0] = LinkBenchPeer::kAddress;
        wire[1] = sizeof kData;
        std::copy(kData, kData + sizeof kData, wire + 2);
        // Let the route packet go out before measuring.
        linkRoundTrip(handle, packet);
    }
    ~Setup() {
        cvPacket_Destroy(&packet);
        if (bare >= 0) close(bare);
        cvLink_Destroy(&handle);
    }
    bool ok() const { return handle != 0 && bare >= 0 && packet != nullptr; }
};

void BM_LinkRoundTrip(benchmark::State& state) {
    Setup setup;
    if (!setup.ok()) {
        state.SkipWithError("link to the peer could not be made");
        return;
    }
    for (auto _ : state) {
        if (!linkRoundTrip(setup.handle, setup.packet)) {
            state.SkipWithError("reply missing");
            break;
        }
    }
    state.counters["packets_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinkRoundTrip)->UseRealTime();

void BM_BareSocketRoundTrip(benchmark::State& state) {
    Setup setup;
    if (!setup.ok()) {
        state.SkipWithError("socket to the peer could not be made");
        return;
    }
    for (auto _ : state) {
        if (!bareRoundTrip(setup.bare, setup.wire)) {
            state.SkipWithError("reply missing");
            break;
        }
    }
    state.counters["packets_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

// Both in one run: blocks of round trips over the link and over the bare
// socket take turns, and the ratio of the median block rates is reported, so
// load from elsewhere on the machine hits both alike.
// ratio = link packets/s over bare packets/s (bar 0.5, goal 0.8).
constexpr int kBlock = 200;

// Which processor each side runs on decides much of a round trip in a virtual
// machine: the peer serves each connection on its own thread, and a run where
// the link's and the bare socket's peer threads land differently against the
// caller is bimodal (either side can come out near twice as fast). With
// state.range(0) == 1 the caller (and the link's threads it starts) stay on
// processor 0 and the peer on processor 1, so both sides meet the same
// placement: two processors, as a host and its device are.
void BM_LinkVsBareRatio(benchmark::State& state) {
    const bool pinned = state.range(0) == 1;
    PinnedToFirstProcessor pinning(pinned);
    if (!pinning.ok()) {
        state.SkipWithError("needs processors 0 and 1");
        return;
    }
    Setup setup(pinned ? 1 : -1);
    if (!setup.ok()) {
        state.SkipWithError("peer could not be reached");
        return;
    }
    std::vector<double> linkRates;
    std::vector<double> bareRates;
    bool linkFirst = true;
    for (auto _ : state) {
        auto timeBlock = [&](bool overLink) {
            const auto start = Clock::now();
            for (int i = 0; i < kBlock; ++i) {
                const bool ok = overLink ? linkRoundTrip(setup.handle, setup.packet)
                                         : bareRoundTrip(setup.bare, setup.wire);
                if (!ok) return -1.0;
            }
            return kBlock / std::chrono::duration<double>(Clock::now() - start).count();
        };
        const double first = timeBlock(linkFirst);
        const double second = timeBlock(!linkFirst);
        if (first < 0 || second < 0) {
            state.SkipWithError("reply missing");
            break;
        }
        linkRates.push_back(linkFirst ? first : second);
        bareRates.push_back(linkFirst ? second : first);
        linkFirst = !linkFirst;
    }
    if (linkRates.empty()) return;
    auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    const double linkRate = median(linkRates);
    const double bareRate = median(bareRates);
    state.counters["link_pps"] = linkRate;
    state.counters["bare_pps"] = bareRate;
    state.counters["ratio"] = linkRate / bareRate;
}
BENCHMARK(BM_LinkVsBareRatio)
    ->ArgName("pinned")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
