// Byte order of values inside packet data (big-endian) and classification of
// packets by their command bytes.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "common/packet/cvPacket.h"

#ifdef __cplusplus
extern "C" {
#endif

uint16_t cvUEI_RetrieveShort(const uint8_t* bytes);
void cvUEI_StoreShort(uint8_t* bytes, uint16_t value);
uint32_t cvUEI_RetrieveInt(const uint8_t* bytes);
void cvUEI_StoreInt(uint8_t* bytes, uint32_t value);
// Converts count words in place from big-endian to host order.
void cvUEI_ModifyIntBuffer(uint32_t* words, size_t count);

// All false for a null packet.
bool cvUEI_isNotUEIPayload(const cvPacket* packet);
bool cvUEI_isUEIPayload(const cvPacket* packet);
bool cvUEI_isStreamPacket(const cvPacket* packet);
// Multi-packet byte transfers end each packet in a sequence byte whose top bit
// says more follows. An empty packet has sequence 0 and no continue flag.
uint8_t cvUEI_getBytesSequence(const cvPacket* packet);
bool cvUEI_getBytesContinue(const cvPacket* packet);
bool cvUEI_getBytesFullPacket(const cvPacket* packet);

#ifdef __cplusplus
}
#endif
