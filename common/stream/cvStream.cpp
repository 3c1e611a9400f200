// Stream core: the procedure table, the push-back ring and the read/write
// helpers built on one-byte gets.
#include "common/stream/cvStream.h"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// Create sets check to this value and Destroy clears it; Valid turns away any stream whose check
// differs, so every public call starts with that test.
constexpr uint16_t kStreamMagic = 0x4321;
// The ring grows by this many bytes each time, so its first growth from nothing gives 512 bytes
// and the next gives 1024.
constexpr uint64_t kRingStep = 512;

}  // namespace

// The value-initialised record starts with ring null, capacity 0 and every optional procedure
// absent. ringRead is where the next unread byte sits, ringWrite is where an appended byte goes,
// and ringCount is how many unread bytes lie between them.
struct cvStream {
    cvStreamGetProc get;
    cvStreamPutProc put;
    cvStreamWriteProc write;
    cvStreamDeleteProc del;
    void* reference;
    cvStreamPeerClosedProc peerClosed;  // set by kinds that have a peer; may be absent
    cvStreamWaitProc wait;              // set by kinds that can sleep until input; may be absent
    cvStreamWakeProc wake;
    uint8_t* ring;
    uint32_t ringCount;
    uint64_t ringCapacity;
    uint64_t ringRead;
    uint64_t ringWrite;
    uint16_t check;
};

namespace {

bool Valid(const cvStream* s) { return s != nullptr && s->check == kStreamMagic; }

// Grows the ring by one step, laying the unread bytes out from index 0.
bool GrowRing(cvStream* s) {
    uint64_t capacity = s->ringCapacity + kRingStep;
    auto* ring = static_cast<uint8_t*>(malloc(capacity));
    if (ring == nullptr) return false;
    for (uint32_t i = 0; i < s->ringCount; ++i) ring[i] = s->ring[(s->ringRead + i) % s->ringCapacity];
    free(s->ring);
    s->ring = ring;
    s->ringCapacity = capacity;
    s->ringRead = 0;
    s->ringWrite = s->ringCount;
    return true;
}

// At count 511 of capacity 512, the grow check fires first, so the byte lands in a 1024-byte ring.
bool PushBack(cvStream* s, uint8_t byte) {
    // The ring never fills completely: it grows one byte before that.
    if (s->ring == nullptr || s->ringCount + 1 >= s->ringCapacity) {
        if (!GrowRing(s)) return false;
    }
    s->ring[s->ringWrite] = byte;
    s->ringWrite = (s->ringWrite + 1) % s->ringCapacity;
    s->ringCount++;
    return true;
}

// Stops at the first failed push, and the bytes pushed before it stay in the ring.
bool PushBackRun(cvStream* s, const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (!PushBack(s, bytes[i])) return false;
    return true;
}

// Returns bytes to the front of the ring so that they are handed out next, in order.
bool PushFront(cvStream* s, const uint8_t* bytes, uint32_t n) {
    // Walks from the last byte to the first, stepping ringRead back each time, so bytes[0] ends at
    // ringRead. For "ab", b goes in at read-1 and then a at read-2. Adding the capacity keeps the
    // step back from going below 0.
    for (uint32_t i = n; i-- > 0;) {
        if (s->ring == nullptr || s->ringCount + 1 >= s->ringCapacity) {
            if (!GrowRing(s)) return false;
        }
        s->ringRead = (s->ringRead + s->ringCapacity - 1) % s->ringCapacity;
        s->ring[s->ringRead] = bytes[i];
        s->ringCount++;
    }
    return true;
}

// Fetches one byte: the ring first, then the kind's get.
cvErr GetByte(cvStream* s, uint8_t* byte) {
    // Pushed-back bytes always come out before any new byte from the kind.
    if (s->ringCount > 0) {
        *byte = s->ring[s->ringRead];
        s->ringRead = (s->ringRead + 1) % s->ringCapacity;
        s->ringCount--;
        return cvErrNone;
    }
    // get is called without a null test; Read, ReadRecord and Flush check it is set before they
    // get here.
    return s->get(s->reference, byte);
}

// A run of two or more bytes goes through write in one call when write is set. A single byte goes
// through put, unless put is absent, in which case write takes it. Write and WriteRecord make sure
// that at least one of the two is set.
cvErr PutBytes(cvStream* s, const uint8_t* bytes, uint32_t length) {
    if (s->write != nullptr && length > 1) return s->write(s->reference, bytes, length);
    if (s->put == nullptr) return s->write(s->reference, bytes, length);
    for (uint32_t i = 0; i < length; ++i) {
        cvErr rc = s->put(s->reference, bytes[i]);
        if (rc != cvErrNone) return rc;
    }
    return cvErrNone;
}

}  // namespace

extern "C" {

cvStream* cvStream_Create(cvStreamGetProc get, cvStreamPutProc put, cvStreamWriteProc write,
                          cvStreamDeleteProc del, void* reference) {
    auto* s = new (std::nothrow) cvStream{};
    if (s == nullptr) return nullptr;
    s->get = get;
    s->put = put;
    s->write = write;
    s->del = del;
    s->reference = reference;
    s->check = kStreamMagic;
    return s;
}

cvErr cvStream_Read(cvStream* stream, void* buffer, uint32_t size) {
    if (!Valid(stream) || buffer == nullptr) return cvErrParam;
    if (stream->get == nullptr) return cvErrMode;
    if (size == 0) return cvErrNone;
    // One byte (the link reader's usual request) needs no scratch buffer.
    uint8_t one = 0;
    // Bytes gather in scratch, never in buffer, so buffer stays as it was on cvErrNotReady or any
    // other failure.
    uint8_t* scratch = size == 1 ? &one : static_cast<uint8_t*>(malloc(size));
    if (scratch == nullptr) return cvErrResource;
    uint32_t got = 0;
    cvErr rc = cvErrNone;
    while (got < size) {
        rc = GetByte(stream, &scratch[got]);
        if (rc != cvErrNone) break;
        ++got;
    }
    // With got 0 nothing is pushed back and cvErrNotReady is returned. An error other than
    // cvErrNotReady or cvErrEOF discards the bytes already fetched.
    if (got < size && rc == cvErrNotReady) {
        // All or nothing: keep what arrived for the next read. A fetch only
        // fails once the ring is empty, so appending keeps the order.
        if (!PushBackRun(stream, scratch, got)) rc = cvErrResource;
    } else if (got == size || rc == cvErrEOF) {
        memcpy(buffer, scratch, got);
        if (got == size) rc = cvErrNone;
    }
    if (scratch != &one) free(scratch);
    return rc;
}

cvErr cvStream_Write(cvStream* stream, const void* bytes, uint32_t length) {
    if (!Valid(stream) || bytes == nullptr) return cvErrParam;
    if (stream->put == nullptr && stream->write == nullptr) return cvErrMode;
    if (length == 0) return cvErrNone;
    return PutBytes(stream, static_cast<const uint8_t*>(bytes), length);
}

cvErr cvStream_ReadRecord(cvStream* stream, void* buffer, uint32_t* length, uint32_t bufferSize,
                          const void* terminator, uint32_t terminatorLength) {
    if (!Valid(stream) || buffer == nullptr || length == nullptr) return cvErrParam;
    if (terminator == nullptr && terminatorLength > 0) return cvErrParam;
    if (stream->get == nullptr) return cvErrMode;
    *length = 0;
    const auto* term = static_cast<const uint8_t*>(terminator);
    // Room for a full buffer plus a terminator that starts at its end.
    const uint64_t room = uint64_t{bufferSize} + terminatorLength;
    auto* scratch = static_cast<uint8_t*>(malloc(room > 0 ? room : 1));
    if (scratch == nullptr) return cvErrResource;
    uint32_t count = 0;
    cvErr rc = cvErrNone;
    for (;;) {
        // With terminatorLength 0 this fires as soon as count reaches bufferSize, so a bufferSize
        // of 0 returns an empty record without reading anything.
        if (count >= bufferSize) {
            // Full unless the bytes past the buffer may still become the terminator.
            uint32_t over = count - bufferSize;
            if (over >= terminatorLength || (over > 0 && memcmp(scratch + bufferSize, term, over) != 0)) {
                if (!PushFront(stream, scratch + bufferSize, over)) rc = cvErrResource;
                memcpy(buffer, scratch, bufferSize);
                *length = bufferSize;
                break;
            }
        }
        uint8_t b = 0;
        rc = GetByte(stream, &b);
        // At the end of input, bytes past the buffer (a partly matched terminator) go back to the
        // stream and the rest are delivered. With count 0, cvErrEOF is returned and length stays
        // 0.
        if (rc == cvErrEOF && count > 0) {
            uint32_t n = count < bufferSize ? count : bufferSize;
            rc = cvErrNone;
            if (!PushFront(stream, scratch + n, count - n)) rc = cvErrResource;
            memcpy(buffer, scratch, n);
            *length = n;
            break;
        }
        if (rc == cvErrNotReady) {
            // Give the partial record back so that a later call reads it whole.
            if (!PushFront(stream, scratch, count)) rc = cvErrResource;
            break;
        }
        // Any other error drops the bytes gathered so far.
        if (rc != cvErrNone) break;
        scratch[count++] = b;
        if (terminatorLength > 0 && count >= terminatorLength &&
            memcmp(scratch + count - terminatorLength, term, terminatorLength) == 0) {
            *length = count - terminatorLength;
            memcpy(buffer, scratch, *length);
            break;
        }
    }
    free(scratch);
    return rc;
}

cvErr cvStream_WriteRecord(cvStream* stream, const void* bytes, uint32_t length, const void* terminator,
                           uint32_t terminatorLength) {
    if (!Valid(stream) || (bytes == nullptr && length > 0) || (terminator == nullptr && terminatorLength > 0))
        return cvErrParam;
    if (stream->put == nullptr && stream->write == nullptr) return cvErrMode;
    cvErr rc = cvErrNone;
    if (length > 0) rc = PutBytes(stream, static_cast<const uint8_t*>(bytes), length);
    if (rc == cvErrNone && terminatorLength > 0)
        rc = PutBytes(stream, static_cast<const uint8_t*>(terminator), terminatorLength);
    return rc;
}

cvErr cvStream_ReadCString(cvStream* stream, char* buffer, uint32_t size) {
    if (!Valid(stream) || buffer == nullptr || size == 0) return cvErrParam;
    const uint8_t nul = 0;
    uint32_t length = 0;
    // size - 1 keeps room for the NUL written below. On failure buffer becomes an empty string. A
    // text longer than size - 1 leaves its remaining bytes in the stream.
    cvErr rc = cvStream_ReadRecord(stream, buffer, &length, size - 1, &nul, 1);
    buffer[rc == cvErrNone ? length : 0] = '\0';
    return rc;
}

cvErr cvStream_WriteCString(cvStream* stream, const char* text) {
    if (text == nullptr) return cvErrParam;
    // The + 1 sends the NUL that ReadCString reads as its terminator.
    return cvStream_Write(stream, text, static_cast<uint32_t>(strlen(text)) + 1);
}

cvErr cvStream_ReadCStringRecord(cvStream* stream, char* buffer, uint32_t size, const char* terminatorText) {
    if (!Valid(stream) || buffer == nullptr || size == 0 || terminatorText == nullptr) return cvErrParam;
    uint32_t length = 0;
    // The terminator matched is terminatorText's strlen characters, without a NUL.
    cvErr rc = cvStream_ReadRecord(stream, buffer, &length, size - 1, terminatorText,
                                   static_cast<uint32_t>(strlen(terminatorText)));
    buffer[rc == cvErrNone ? length : 0] = '\0';
    return rc;
}

cvErr cvStream_WriteCStringRecord(cvStream* stream, const char* text, const char* terminatorText) {
    if (text == nullptr || terminatorText == nullptr) return cvErrParam;
    return cvStream_WriteRecord(stream, text, static_cast<uint32_t>(strlen(text)), terminatorText,
                                static_cast<uint32_t>(strlen(terminatorText)) + 1);
}

// Copying goes byte by byte through the destination's put only, so a destination with just write
// gets cvErrMode. Pushed-back bytes of the source go first. cvErrNotReady from the source ends the
// copy and is returned.
cvErr cvStream_Flush(cvStream* from, cvStream* to) {
    if (!Valid(from) || !Valid(to)) return cvErrParam;
    if (from->get == nullptr || to->put == nullptr) return cvErrMode;
    for (;;) {
        uint8_t b = 0;
        cvErr rc = GetByte(from, &b);
        if (rc == cvErrEOF) return cvErrNone;
        if (rc != cvErrNone) return rc;
        rc = to->put(to->reference, b);
        if (rc != cvErrNone) return rc;
    }
}

cvErr cvStream_Destroy(cvStream** stream) {
    if (stream == nullptr) return cvErrParam;
    // The caller's pointer is cleared before validation, so it is null afterwards in every case.
    cvStream* s = *stream;
    *stream = nullptr;
    if (!Valid(s)) return cvErrParam;
    cvErr rc = cvErrNone;
    // The stream is freed even when the delete procedure fails; its error is still returned.
    if (s->del != nullptr) rc = s->del(s->reference);
    free(s->ring);
    s->check = 0;
    delete s;
    return rc;
}

// Either output may be null and is then skipped.
cvErr cvStream_GetRingState(cvStream* stream, uint32_t* count, uint64_t* capacity) {
    if (!Valid(stream)) return cvErrParam;
    if (count != nullptr) *count = stream->ringCount;
    if (capacity != nullptr) *capacity = stream->ringCapacity;
    return cvErrNone;
}

cvErr cvStream_SetPeerClosedProc(cvStream* stream, cvStreamPeerClosedProc proc) {
    if (!Valid(stream)) return cvErrParam;
    stream->peerClosed = proc;
    return cvErrNone;
}

cvErr cvStream_SetWaitProcs(cvStream* stream, cvStreamWaitProc wait, cvStreamWakeProc wake) {
    // Installing both or neither keeps CanWait, which tests only wait, in agreement with Wake,
    // which tests only wake.
    if (!Valid(stream) || (wait == nullptr) != (wake == nullptr)) return cvErrParam;
    stream->wait = wait;
    stream->wake = wake;
    return cvErrNone;
}

bool cvStream_CanWait(cvStream* stream) { return Valid(stream) && stream->wait != nullptr; }

cvErr cvStream_Wait(cvStream* stream, uint32_t timeoutMs) {
    if (!Valid(stream)) return cvErrParam;
    // Bytes held in the ring count as input that is ready, so no sleep happens while the ring is
    // not empty.
    if (stream->ringCount > 0 || stream->wait == nullptr) return cvErrNone;
    return stream->wait(stream->reference, timeoutMs);
}

void cvStream_Wake(cvStream* stream) {
    if (Valid(stream) && stream->wake != nullptr) stream->wake(stream->reference);
}

uint32_t cvStream_PeerClosedCount(cvStream* stream) {
    if (!Valid(stream) || stream->peerClosed == nullptr) return 0;
    return stream->peerClosed(stream->reference);
}

}  // extern "C"
