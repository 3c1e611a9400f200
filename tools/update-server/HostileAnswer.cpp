/*
 * Builds the misbehaving answers that the update server can give in place of a normal one.
 * parseHostileMode turns "MODE" or "MODE:OP" text into a HostileMode. serveHostile then installs a
 * chunked content provider on the httplib response for that mode. Every provider checks the shared
 * stopping flag, either directly or through pause, which sleeps in 100 ms steps so that a stop is
 * noticed within one step. The line-bomb and huge modes share fastStream, which prebuilds one
 * chunk of about 64 KiB and sends slices of it until the byte total is reached.
 */
#include "HostileAnswer.h"

#include <chrono>
#include <memory>
#include <thread>

namespace {

constexpr auto kTrickleInterval = std::chrono::milliseconds(1000);
constexpr size_t kTrickleBytes = 2;
constexpr auto kSilenceStep = std::chrono::milliseconds(100);
// 255 << 20 is 255 MiB for line-bomb, and 1 << 30 below is 1 GiB for huge.
constexpr size_t kLineBombBytes = size_t{255} << 20;
constexpr size_t kHugeBytes = size_t{1} << 30;
constexpr size_t kChunkBytes = 64 * 1024;

// Sleeps up to `duration` in short steps; false when the server is stopping.
bool pause(std::chrono::milliseconds duration, const std::atomic<bool>& stopping) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!stopping) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        // The step is capped by the time left, so the last sleep ends at `end` rather than up to
        // 100 ms later.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSilenceStep, end - now));
    }
    return false;
}

// An answer of `total` bytes: "ok\n", then `pattern` repeated, in chunks as fast as they are taken.
void fastStream(httplib::Response& response, const std::string& pattern, size_t total,
                const std::atomic<bool>& stopping) {
    auto chunk = std::make_shared<std::string>("ok\n");
    while (chunk->size() < kChunkBytes) *chunk += pattern;
    response.set_chunked_content_provider(
        "text/plain", [chunk, total, &stopping](size_t offset, httplib::DataSink& sink) {
            if (stopping) return false;
            if (offset >= total) {
                sink.done();
                return true;
            }
            // After the first chunk the "ok" line is not repeated: shift by its length.
            const size_t skip = offset == 0 ? 0 : 3;
            // The length is capped by what remains, so the last write ends exactly at `total`.
            // With "abc\n", the first write covers 65539 bytes and later ones 65536 bytes from
            // offset 3, a multiple of 4, so every line stays whole.
            size_t length = std::min(chunk->size() - skip, total - offset);
            return sink.write(chunk->data() + skip, length);
        });
}

}  // namespace

std::optional<HostileMode> parseHostileMode(const std::string& text) {
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    // The kind starts as Trickle and is overwritten below, and op is everything after the first
    // colon. For example, "silence:bird" gives Silence with op "bird", and "huge" gives op "".
    HostileMode mode{HostileMode::Kind::Trickle, colon == std::string::npos ? "" : text.substr(colon + 1)};
    if (name == "trickle") mode.kind = HostileMode::Kind::Trickle;
    else if (name == "silence") mode.kind = HostileMode::Kind::Silence;
    else if (name == "line-bomb") mode.kind = HostileMode::Kind::LineBomb;
    else if (name == "huge") mode.kind = HostileMode::Kind::Huge;
    else return std::nullopt;
    return mode;
}

void serveHostile(const HostileMode& mode, httplib::Response& response, const std::atomic<bool>& stopping) {
    response.status = 200;
    switch (mode.kind) {
        case HostileMode::Kind::Trickle: {
            auto text = std::make_shared<std::string>("ok\n1234\nfw\n");
            response.set_chunked_content_provider(
                "text/plain", [text, &stopping](size_t offset, httplib::DataSink& sink) {
                    // The first call writes at once; each later call waits one second first, and
                    // returning false when stopping aborts the answer. sink.done() is never
                    // called, so the answer never ends by itself.
                    if (offset > 0 && !pause(kTrickleInterval, stopping)) return false;
                    std::string piece;
                    // Offsets advance by 2 and wrap with the modulo over the 11-byte text. Offset
                    // 10 sends text[10] and text[0], that is "\no".
                    for (size_t i = 0; i < kTrickleBytes; ++i) piece += (*text)[(offset + i) % text->size()];
                    return sink.write(piece.data(), piece.size());
                });
            break;
        }
        case HostileMode::Kind::Silence:
            response.set_chunked_content_provider("text/plain", [&stopping](size_t, httplib::DataSink& sink) {
                // Nothing is ever written; only a stopping server or a gone client ends this.
                while (pause(kSilenceStep, stopping))
                    if (!sink.is_writable()) return false;
                // Returning false makes httplib drop the connection instead of finishing the
                // answer.
                return false;
            });
            break;
        case HostileMode::Kind::LineBomb:
            fastStream(response, "abc\n", kLineBombBytes, stopping);
            break;
        case HostileMode::Kind::Huge:
            fastStream(response, "AAAA", kHugeBytes, stopping);
            break;
    }
}
