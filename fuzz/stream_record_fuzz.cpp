// Records read from a stream must not depend on where the source paused:
// reading with cvErrNotReady interruptions (and retrying) gives the same
// records as reading the same bytes in one go.
//
// Input: [buffer size][terminator length][terminator][stream bytes...]; a
// stream byte 0xFE marks a pause (the source answers cvErrNotReady once).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/stream/cvStream.h"

namespace {

constexpr uint8_t kPause = 0xFE;

struct Script {
    std::vector<uint8_t> bytes;
    size_t next = 0;
    bool pauses = false;
};

cvErr ScriptGet(void* ref, uint8_t* byte) {
    auto* s = static_cast<Script*>(ref);
    while (s->next < s->bytes.size()) {
        uint8_t b = s->bytes[s->next++];
        if (b == kPause) {
            if (s->pauses) return cvErrNotReady;
            continue;
        }
        *byte = b;
        return cvErrNone;
    }
    return cvErrEOF;
}

std::vector<std::string> Records(const std::vector<uint8_t>& bytes, bool pauses, uint32_t bufferSize,
                                 const std::string& terminator) {
    Script script{bytes, 0, pauses};
    cvStream* s = cvStream_Create(ScriptGet, nullptr, nullptr, nullptr, &script);
    std::vector<std::string> records;
    std::vector<char> buffer(bufferSize);
    // Each call consumes at least one byte or one pause, so this bound is never the reason to stop.
    for (size_t calls = 0; calls <= 2 * bytes.size() + 2; ++calls) {
        uint32_t length = UINT32_MAX;
        cvErr rc = cvStream_ReadRecord(s, buffer.data(), &length, bufferSize, terminator.data(),
                                       static_cast<uint32_t>(terminator.size()));
        if (rc == cvErrNotReady) continue;
        if (rc != cvErrNone) break;
        if (length > bufferSize) abort();
        records.emplace_back(buffer.data(), length);
    }
    cvStream_Destroy(&s);
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t bufferSize = 1 + data[0] % 64;
    const size_t terminatorLength = data[1] % 5;
    if (size < 2 + terminatorLength) return 0;
    std::string terminator(reinterpret_cast<const char*>(data + 2), terminatorLength);
    std::vector<uint8_t> bytes(data + 2 + terminatorLength, data + size);
    if (Records(bytes, false, bufferSize, terminator) != Records(bytes, true, bufferSize, terminator))
        abort();
    return 0;
}
