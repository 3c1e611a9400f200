// Device replies as the object layer reads them: each input is a run of
// packets (address, length, data) offered to the UEI reply filter, the
// multi-packet bytes filter and the stream-sample decoder.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>

#include "common/packet/cvPacket.h"
#include "device/Link.h"
#include "device/internal/BytesFilter.h"

using namespace Tessaro::Corvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t buffer[40];
    size_t length = 0;
    BytesContext bytes{};
    bytes.pending.module = 4;
    bytes.pending.command = 3;
    bytes.pending.option = 0x20;
    bytes.buffer = buffer;
    bytes.capacity = sizeof buffer;
    bytes.length = &length;

    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t address = data[at];
        const uint8_t count = uint8_t(std::min<size_t>({data[at + 1], CV_PACKET_MAX_DATA, size - at - 2}));
        cvPacket* packet = cvPacket_CreateWithData(address, count, data + at + 2);
        at += 2 + count;
        if (packet == nullptr) continue;

        uei reply;
        reply.module = 4;
        reply.command = 3;
        reply.option = 8;
        reply.specifier = 0;
        Link::ueiFilter(packet, &reply);

        if (!bytes.failed && bytesFilter(packet, &bytes.pending)) {
            if (length > sizeof buffer) __builtin_trap();
            if (bytes.more) bytes.expected = uint8_t(bytes.expected + 1);
        }

        uint64_t timestamp = 0;
        uint32_t value = 0;
        uint8_t subindex = 0;
        Link::getStreamSample(packet, &timestamp, &value, &subindex);
        Link::isStreamSample(packet);
        cvPacket_Destroy(&packet);
    }
    return 0;
}
