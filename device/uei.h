// One universal-entity-interface value as it travels between the object layer
// and a device, and the constants of its packet encoding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tessaro::Corvel {

enum ueiType : int32_t {
    ueiTypeNone = 0,
    ueiTypeByte = 1,
    ueiTypeShort = 2,
    ueiTypeInt = 4,
    ueiTypeBytes = 5,
    // A reply whose length fits no type; its value was not taken.
    ueiTypeInvalid = -1,
};

// Option byte: code in bits 0-5, request/reply flags above.
inline constexpr uint8_t kUEIOptionMask = 0x3F;
inline constexpr uint8_t kUEIOptionGet = 0x40;
inline constexpr uint8_t kUEIOptionSet = 0x80;
inline constexpr uint8_t kUEIOptionSetReply = 0xC0;
// Specifier byte: entity index in bits 0-4, then the flags.
inline constexpr uint8_t kUEIIndexMask = 0x1F;
inline constexpr uint8_t kUEISpecReplyRequested = 0x20;
inline constexpr uint8_t kUEISpecStreamSample = 0x40;
inline constexpr uint8_t kUEISpecError = 0x80;
// Bytes values: value bytes per packet, and the trailer byte's fields.
inline constexpr size_t kUEIBytesPerPacket = 24;
inline constexpr uint8_t kUEISequenceMask = 0x7F;
inline constexpr uint8_t kUEIMoreFollows = 0x80;
// The sequence field counts 128 packets; longer values cannot be sent.
inline constexpr size_t kUEIMaxBytes = kUEIBytesPerPacket * 128;

struct uei {
    uint8_t module = 0;
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t specifier = 0;
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        uint8_t* bytes;  // not owned
    } value{};
    size_t length = 0;  // bytes behind value.bytes (bytes type only)
    int32_t type = ueiTypeNone;
};

}  // namespace Tessaro::Corvel
