// One device packet: module address, data length 0-28 and the data bytes.
// On the wire a packet is the address byte, the length byte and the data.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "common/base/cvErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CV_PACKET_MAGIC 0xBEEFu
#define CV_PACKET_MAX_DATA 28
// Address and length bytes plus the largest data part.
#define CV_PACKET_MAX_WIRE (CV_PACKET_MAX_DATA + 2)

// Created only through cvPacket_Create*; the fields are readable by users of
// the library (address, dataSize, data) but written only through this module.
typedef struct cvPacket {
    uint16_t check;
    uint8_t curSize;
    uint8_t address;
    uint8_t dataSize;
    uint8_t data[CV_PACKET_MAX_DATA];
} cvPacket;

cvPacket* cvPacket_Create(void);
// A complete packet holding length bytes; null for null bytes, length > 28 or
// no memory. The address is not checked.
cvPacket* cvPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* bytes);
cvPacket* cvPacket_Copy(const cvPacket* packet);

cvErr cvPacket_GetCmd(const cvPacket* packet, uint8_t* command);
cvErr cvPacket_GetOption(const cvPacket* packet, uint8_t* option);
cvErr cvPacket_GetIndex(const cvPacket* packet, uint8_t* index);

cvErr cvPacket_Reset(cvPacket* packet);
// Appends one received byte: cvErrPacket for an odd or zero address, a length
// above 28 or a byte past the end; cvErrOverrun from the 31st byte on.
cvErr cvPacket_AddByte(cvPacket* packet, uint8_t byte);
bool cvPacket_IsComplete(const cvPacket* packet);
bool cvPacket_IsValid(const cvPacket* packet);
cvErr cvPacket_Destroy(cvPacket** packet);

#ifdef __cplusplus
}
#endif
