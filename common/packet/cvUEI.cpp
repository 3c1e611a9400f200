/*
 * Reads and writes big-endian 16- and 32-bit values in packet data, and sorts packets by their
 * first data byte, the command. A packet counts as a UEI payload only when that command is outside
 * kNonUEICommands. The multi-packet helpers read the last data byte: its low seven bits are a
 * sequence number and its top bit is a continue flag.
 */
#include "common/packet/cvUEI.h"

#include <string.h>

namespace {

// Command bytes that carry something other than a UEI value.
constexpr uint8_t kNonUEICommands[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};

bool usable(const cvPacket* packet) {
    return cvPacket_IsValid(packet) && packet->dataSize <= CV_PACKET_MAX_DATA;
}

uint8_t lastByte(const cvPacket* packet) {
    if (!usable(packet) || packet->dataSize == 0) return 0;
    return packet->data[packet->dataSize - 1];
}

}  // namespace

extern "C" {

uint16_t cvUEI_RetrieveShort(const uint8_t* bytes) { return uint16_t((bytes[0] << 8) | bytes[1]); }

void cvUEI_StoreShort(uint8_t* bytes, uint16_t value) {
    bytes[0] = uint8_t(value >> 8);
    bytes[1] = uint8_t(value);
}

uint32_t cvUEI_RetrieveInt(const uint8_t* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

void cvUEI_StoreInt(uint8_t* bytes, uint32_t value) {
    bytes[0] = uint8_t(value >> 24);
    bytes[1] = uint8_t(value >> 16);
    bytes[2] = uint8_t(value >> 8);
    bytes[3] = uint8_t(value);
}

void cvUEI_ModifyIntBuffer(uint32_t* words, size_t count) {
    if (words == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        uint8_t bytes[4];
        // Copying the word's bytes in memory order and reading them as big-endian gives host
        // order: memory 00 00 01 02 becomes 0x102 on any host.
        memcpy(bytes, &words[i], sizeof bytes);
        words[i] = cvUEI_RetrieveInt(bytes);
    }
}

bool cvUEI_isNotUEIPayload(const cvPacket* packet) {
    if (!usable(packet)) return false;
    for (uint8_t command : kNonUEICommands) {
        // A packet with no data still reads data[0], which is zero from creation or reset, so it
        // counts as non-UEI.
        if (packet->data[0] == command) return true;
    }
    return false;
}

bool cvUEI_isUEIPayload(const cvPacket* packet) { return usable(packet) && !cvUEI_isNotUEIPayload(packet); }

bool cvUEI_isStreamPacket(const cvPacket* packet) {
    return usable(packet) && packet->dataSize > 4 && cvUEI_isUEIPayload(packet) &&
           (packet->data[1] & 0xC0) == 0 && (packet->data[2] & 0x40) != 0;
}

uint8_t cvUEI_getBytesSequence(const cvPacket* packet) { return lastByte(packet) & 0x7F; }

bool cvUEI_getBytesContinue(const cvPacket* packet) { return (lastByte(packet) & 0x80) != 0; }

bool cvUEI_getBytesFullPacket(const cvPacket* packet) {
    return usable(packet) && (packet->dataSize == 27 || packet->dataSize == 28);
}

}  // extern "C"
