// Loading a large firmware image through BirdFile against a bare zlib uncompress of the same
// stream, timed in the same iterations. Counter "ratio" = uncompress time / BirdFile time
// (1.0 means the reader adds nothing; the goal is at least 0.9).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/BirdFile.h"

namespace {

// The loaded image is expected to hold kBlocks + 1 blocks, because a version block follows the
// firmware blocks.
constexpr uint32_t kBlocks = 4;
constexpr uint32_t kBlockCodeBytes = 1u << 20;  // 4 MiB of firmware in all

// Appends most significant byte first; for example, 0x00100004 becomes 00 10 00 04.
void putBE32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Code-like bytes: drawn from a few values so the stream compresses about 2:1, like firmware.
std::vector<uint8_t> makePayload() {
    // Each byte is one of these 16 values, chosen by the low four bits of the xorshift state, so
    // the stream repeats a small set of bytes.
    static const uint8_t alphabet[16] = {0x00, 0x01, 0x08, 0x10, 0x20, 0x46, 0x47, 0x4F,
                                         0x68, 0x70, 0xB5, 0xBD, 0xE0, 0xF0, 0xF8, 0xFF};
    uint32_t state = 0x2545F491;
    std::vector<uint8_t> payload;
    // The leading count covers the firmware blocks plus the version block; the benchmark checks
    // blockCount against the same number.
    putBE32(payload, kBlocks + 1);
    for (uint32_t b = 0; b < kBlocks; ++b) {
        payload.push_back(BirdFile::BLOCK_TYPE_FIRMWARE);
        // The length is the code bytes plus the 4-byte address word written next; for example,
        // 1048576 + 4 = 1048580.
        putBE32(payload, kBlockCodeBytes + 4);
        // Block b starts kBlockCodeBytes after block b-1, so the blocks form one contiguous range.
        putBE32(payload, 0x08000000 + b * kBlockCodeBytes);
        for (uint32_t i = 0; i < kBlockCodeBytes; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            payload.push_back(alphabet[state & 0x0F]);
        }
    }
    payload.push_back(BirdFile::BLOCK_TYPE_VERSION);
    putBE32(payload, 64);
    // Four space-padded 16-character fields make exactly the 64 bytes given as the length above.
    std::string record = "4321            3.1.4           0000ABCD        Nutmeg          ";
    payload.insert(payload.end(), record.begin(), record.end());
    putBE32(payload, 0);
    return payload;
}

// Builds the compressed stream once, writes it after a six-byte header to a temporary file, and
// removes the file on destruction.
struct Fixture {
    std::string path;
    std::vector<uint8_t> stream;
    size_t payloadSize = 0;

    Fixture() {
        std::vector<uint8_t> payload = makePayload();
        payloadSize = payload.size();
        // compressBound gives the worst-case size; after compression the buffer is trimmed to the
        // length compress2 actually wrote.
        uLongf length = compressBound(static_cast<uLong>(payload.size()));
        stream.resize(length);
        if (compress2(stream.data(), &length, payload.data(), static_cast<uLong>(payload.size()), 6) != Z_OK)
            throw std::runtime_error("compress2 failed");
        stream.resize(length);
        char name[] = "/tmp/bird-bench-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        path = name;
        const uint8_t header[] = {'b', 'i', 'r', 'd', 1, 1};
        // A short write on either part counts as failure; the descriptor is closed before the
        // throw.
        bool ok = write(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header) &&
                  write(fd, stream.data(), stream.size()) == static_cast<ssize_t>(stream.size());
        close(fd);
        if (!ok) throw std::runtime_error("cannot write the bench image");
    }
    ~Fixture() { unlink(path.c_str()); }
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_BirdFileLoadVsUncompress(benchmark::State& state) {
    // Being static, the fixture is built on the first call, reused by every repetition, and
    // destroyed at program exit.
    static Fixture fixture;
    double birdTotal = 0, zlibTotal = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        {
            // The bare baseline still needs an output buffer for the payload.
            std::unique_ptr<unsigned char[]> out(new unsigned char[fixture.payloadSize]);
            // produced starts as the buffer's capacity, and uncompress overwrites it with the
            // number of bytes it produced.
            uLongf produced = static_cast<uLongf>(fixture.payloadSize);
            int rc = uncompress(out.get(), &produced, fixture.stream.data(),
                                static_cast<uLong>(fixture.stream.size()));
            benchmark::DoNotOptimize(rc);
            benchmark::DoNotOptimize(out.get());
        }
        auto t1 = std::chrono::steady_clock::now();
        {
            BirdFile image(fixture.path.c_str());
            benchmark::DoNotOptimize(image.blockCount);
            if (image.blockCount != kBlocks + 1) state.SkipWithError("image did not load");
        }
        auto t2 = std::chrono::steady_clock::now();
        zlibTotal += seconds(t1 - t0);
        birdTotal += seconds(t2 - t1);
        // Only the BirdFile time is reported as the iteration time; the uncompress time is kept
        // separately for the ratio.
        state.SetIterationTime(seconds(t2 - t1));
    }
    state.counters["payload_MiB"] = static_cast<double>(fixture.payloadSize) / (1 << 20);
    state.counters["stream_MiB"] = static_cast<double>(fixture.stream.size()) / (1 << 20);
    state.counters["uncompress_ms"] = zlibTotal * 1000 / static_cast<double>(state.iterations());
    state.counters["birdfile_ms"] = birdTotal * 1000 / static_cast<double>(state.iterations());
    // For example, uncompress at 20 ms and BirdFile at 22 ms give a ratio of 0.91; the guard
    // avoids dividing by zero.
    state.counters["ratio"] = birdTotal > 0 ? zlibTotal / birdTotal : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(fixture.payloadSize));
}
// UseManualTime makes the reported time the BirdFile load alone, and MinTime gives each run at
// least two seconds of iterations.
BENCHMARK(BM_BirdFileLoadVsUncompress)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
