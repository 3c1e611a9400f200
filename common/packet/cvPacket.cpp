/*
 * Builds device packets either whole from a data buffer or byte by byte as they arrive on the
 * wire, and reads fields out of their data. Every packet comes zero-filled from allocate with its
 * check word set, and each entry point refuses a packet without that word. curSize counts the wire
 * bytes taken so far (address, length, data), so a packet is complete when curSize equals dataSize
 * + 2.
 */
#include "common/packet/cvPacket.h"

#include <stdlib.h>
#include <string.h>

namespace {

cvPacket* allocate() {
    auto* packet = static_cast<cvPacket*>(calloc(1, sizeof(cvPacket)));
    if (packet != nullptr) packet->check = CV_PACKET_MAGIC;
    return packet;
}

}  // namespace

extern "C" {

bool cvPacket_IsValid(const cvPacket* packet) {
    return packet != nullptr && packet->check == CV_PACKET_MAGIC;
}

cvPacket* cvPacket_Create(void) { return allocate(); }

cvPacket* cvPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* bytes) {
    if (bytes == nullptr || length > CV_PACKET_MAX_DATA) return nullptr;
    cvPacket* packet = allocate();
    if (packet == nullptr) return nullptr;
    packet->address = address;
    packet->dataSize = length;
    memcpy(packet->data, bytes, length);
    // Marks the packet complete at once: length 3 gives curSize 5, which cvPacket_IsComplete
    // compares with 3 + 2.
    packet->curSize = uint8_t(length + 2);
    return packet;
}

cvPacket* cvPacket_Copy(const cvPacket* packet) {
    if (!cvPacket_IsValid(packet) || packet->dataSize > CV_PACKET_MAX_DATA) return nullptr;
    return cvPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

static cvErr dataByte(const cvPacket* packet, uint8_t* out, uint8_t index, uint8_t mask) {
    if (out == nullptr) return cvErrParam;
    // The index must lie inside the data part: GetIndex on a packet with two data bytes fails,
    // since dataSize 2 is not above index 2.
    if (!cvPacket_IsValid(packet) || packet->dataSize <= index) return cvErrPacket;
    *out = packet->data[index] & mask;
    return cvErrNone;
}

cvErr cvPacket_GetCmd(const cvPacket* packet, uint8_t* command) { return dataByte(packet, command, 0, 0xFF); }
cvErr cvPacket_GetOption(const cvPacket* packet, uint8_t* option) {
    return dataByte(packet, option, 1, 0x3F);
}
cvErr cvPacket_GetIndex(const cvPacket* packet, uint8_t* index) { return dataByte(packet, index, 2, 0x1F); }

cvErr cvPacket_Reset(cvPacket* packet) {
    if (!cvPacket_IsValid(packet)) return cvErrParam;
    packet->curSize = 0;
    packet->address = 0;
    packet->dataSize = 0;
    memset(packet->data, 0, sizeof packet->data);
    return cvErrNone;
}

cvErr cvPacket_AddByte(cvPacket* packet, uint8_t byte) {
    if (!cvPacket_IsValid(packet)) return cvErrParam;
    // Saturate rather than wrap so a stream of junk keeps reporting overrun.
    if (packet->curSize < 0xFF) packet->curSize++;
    if (packet->curSize > CV_PACKET_MAX_WIRE) return cvErrOverrun;
    if (packet->address == 0) {
        if (byte == 0 || (byte & 1) != 0) return cvErrPacket;
        packet->address = byte;
        return cvErrNone;
    }
    if (packet->dataSize == 0) {
        // curSize 2 is the length byte; later bytes of a zero-length packet
        // fall through to the overflow check below.
        if (packet->curSize == 2) {
            packet->dataSize = byte;
            return byte <= CV_PACKET_MAX_DATA ? cvErrNone : cvErrPacket;
        }
    }
    // Data byte n arrives at curSize n + 3. For an address, length 2, then 0xAA and 0xBB: 0xAA
    // goes to data[0] at curSize 3 and 0xBB to data[1] at curSize 4. A fifth byte makes curSize 5,
    // which is above 4 and is refused.
    if (packet->curSize > packet->dataSize + 2) return cvErrPacket;
    packet->data[packet->curSize - 3] = byte;
    return cvErrNone;
}

bool cvPacket_IsComplete(const cvPacket* packet) {
    return cvPacket_IsValid(packet) && packet->curSize == packet->dataSize + 2;
}

cvErr cvPacket_Destroy(cvPacket** packet) {
    if (packet == nullptr || *packet == nullptr) return cvErrParam;
    (*packet)->check = 0;
    free(*packet);
    *packet = nullptr;
    return cvErrNone;
}

}  // extern "C"
