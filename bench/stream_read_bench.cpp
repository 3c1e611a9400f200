// Stream core costs: one-byte reads (the link reader's pattern), multi-byte
// all-or-nothing reads, and reads that find too little and push back.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/stream/cvStream.h"

namespace {

// An endless source of bytes, or one that has `available` bytes each round.
struct Source {
    uint32_t available = UINT32_MAX;
    uint32_t handed = 0;
};

cvErr SourceGet(void* ref, uint8_t* byte) {
    auto* s = static_cast<Source*>(ref);
    if (s->handed >= s->available) return cvErrNotReady;
    *byte = static_cast<uint8_t>(s->handed++);
    return cvErrNone;
}

void BM_ReadOneByte(benchmark::State& state) {
    Source source;
    cvStream* s = cvStream_Create(SourceGet, nullptr, nullptr, nullptr, &source);
    uint8_t b;
    for (auto _ : state) {
        source.handed = 0;
        benchmark::DoNotOptimize(cvStream_Read(s, &b, 1));
    }
    state.SetBytesProcessed(state.iterations());
    cvStream_Destroy(&s);
}
BENCHMARK(BM_ReadOneByte);

void BM_ReadBlock(benchmark::State& state) {
    Source source;
    cvStream* s = cvStream_Create(SourceGet, nullptr, nullptr, nullptr, &source);
    std::vector<uint8_t> buf(state.range(0));
    for (auto _ : state) {
        source.handed = 0;
        benchmark::DoNotOptimize(cvStream_Read(s, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    cvStream_Destroy(&s);
}
BENCHMARK(BM_ReadBlock)->Arg(30)->Arg(800);

// Half the bytes are there: the read pushes them back, the next one finds them in the ring.
void BM_ShortReadPushedBack(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    Source source;
    cvStream* s = cvStream_Create(SourceGet, nullptr, nullptr, nullptr, &source);
    std::vector<uint8_t> buf(size);
    for (auto _ : state) {
        source.handed = 0;
        source.available = size / 2;
        benchmark::DoNotOptimize(cvStream_Read(s, buf.data(), size));  // cvErrNotReady, pushed back
        source.available = UINT32_MAX;
        benchmark::DoNotOptimize(cvStream_Read(s, buf.data(), size));  // ring, then source
    }
    cvStream_Destroy(&s);
}
BENCHMARK(BM_ShortReadPushedBack)->Arg(30)->Arg(800);

}  // namespace

BENCHMARK_MAIN();
