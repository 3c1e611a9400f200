// The filter that assembles a multi-packet bytes reply of a UEI get. Runs
// under the link's queue lock for each waiting packet; a packet out of
// sequence stays queued for a later wait.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/base/cvErrors.h"
#include "common/packet/cvPacket.h"
#include "device/uei.h"

namespace Tessaro::Corvel {

// Reference handed to the bytes filter; the uei comes first so that
// receiveUEI can carry the whole context.
struct BytesContext {
    uei pending;
    uint8_t* buffer;
    size_t capacity;
    size_t* length;
    uint8_t expected = 0;
    bool more = false;
    bool failed = false;
    cvErr code = cvErrNone;
};
static_assert(std::is_standard_layout_v<BytesContext>);

inline bool bytesFilter(const cvPacket* packet, void* reference) {
    auto* c = reinterpret_cast<BytesContext*>(static_cast<uei*>(reference));
    const uint8_t* d = packet->data;
    const uint8_t n = packet->dataSize;
    if (packet->address != c->pending.module || n <= 2 || d[0] != c->pending.command ||
        d[1] != c->pending.option || (d[2] & kUEIIndexMask) != c->pending.specifier)
        return false;
    if (d[2] & kUEISpecError) {
        c->failed = true;
        c->code = n > 3 && d[3] != 0 ? cvErr(d[3]) : cvErr(cvErrUnknown);
        return true;
    }
    if (n < 4) {  // no trailer: not a bytes packet
        c->failed = true;
        c->code = cvErrSize;
        return true;
    }
    const uint8_t trailer = d[n - 1];
    if ((trailer & kUEISequenceMask) != c->expected) return false;  // stays queued
    const size_t count = n - 4u;
    if (*c->length + count > c->capacity) {
        c->failed = true;
        c->code = cvErrMemory;
        return true;
    }
    std::memcpy(c->buffer + *c->length, d + 3, count);
    *c->length += count;
    c->more = (trailer & kUEIMoreFollows) != 0;
    return true;
}

}  // namespace Tessaro::Corvel
