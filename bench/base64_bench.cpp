// Base64 throughput on an image-sized buffer: decode (what every -G does) and encode.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/Base64.h"

namespace {

// 4u << 20 is 4 MiB, so each pass works on an image-sized buffer.
constexpr size_t kImageBytes = 4u << 20;

// Fills the buffer with xorshift32 output from a fixed seed and keeps the low byte of each state,
// so every benchmark and every run encodes the same bytes.
std::vector<unsigned char> imageBytes() {
    std::vector<unsigned char> bytes(kImageBytes);
    uint32_t state = 0x2545F491;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<unsigned char>(state);
    }
    return bytes;
}

void BM_Base64Decode(benchmark::State& state) {
    auto bytes = imageBytes();
    size_t length = 0;
    // The text is encoded once, outside the timed loop, so only decoding is measured; length is
    // both the decoder's input size and the basis of the byte rate.
    char* text = base64_encode(bytes.data(), bytes.size(), &length);
    for (auto _ : state) {
        size_t out = 0;
        unsigned char* decoded = base64_decode(text, length, &out);
        benchmark::DoNotOptimize(decoded);
        // Each decode returns a new buffer that is freed inside the loop, so its allocation is
        // timed and memory does not grow.
        free(decoded);
    }
    free(text);
    // The rate counts Base64 text bytes, about 4/3 of the image, not decoded bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

void BM_Base64Validate(benchmark::State& state) {
    auto bytes = imageBytes();
    size_t length = 0;
    char* text = base64_encode(bytes.data(), bytes.size(), &length);
    for (auto _ : state) benchmark::DoNotOptimize(base64_is_valid(text, length));
    free(text);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_Base64Validate)->Unit(benchmark::kMillisecond);

void BM_Base64Encode(benchmark::State& state) {
    auto bytes = imageBytes();
    for (auto _ : state) {
        size_t length = 0;
        char* text = base64_encode(bytes.data(), bytes.size(), &length);
        benchmark::DoNotOptimize(text);
        free(text);
    }
    // The encode rate counts input bytes, so comparing it with the decode rate needs the 4/3
    // factor.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
