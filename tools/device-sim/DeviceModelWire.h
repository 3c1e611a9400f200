// Wire constants and byte helpers shared by the device model's entity files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "common/base/cvErrors.h"

namespace devsim {

// Entity classes (command bytes).
constexpr uint8_t kCmdHeartbeat = 0x00;
// The upgrade handler's replies begin with one of these entity bytes.
constexpr uint8_t kCmdSystem = 0x03;
constexpr uint8_t kCmdStoreSlot = 0x04;
constexpr uint8_t kCmdI2C = 0x08;
constexpr uint8_t kCmdDebug = 0x17;
constexpr uint8_t kCmdModule = 0x49;
constexpr uint8_t kCmdStream = 0x5D;
constexpr uint8_t kCmdFactory = 0x5E;
constexpr uint8_t kCmdUpgrade = 0x5F;

// UEI flag bits.
constexpr uint8_t kOptGet = 0x40;
constexpr uint8_t kOptSet = 0x80;
// kOptSetReply is kOptGet | kOptSet.
constexpr uint8_t kOptSetReply = 0xC0;
constexpr uint8_t kSpecReplyWanted = 0x20;
constexpr uint8_t kSpecSample = 0x40;
constexpr uint8_t kSpecError = 0x80;
constexpr uint8_t kBytesMoreFollows = 0x80;
constexpr size_t kBytesChunk = 24;

// Upgrade sub-commands.
constexpr uint8_t kUpInit = 0, kUpData = 1, kUpLoad = 2, kUpPrepare = 3, kUpSum = 4, kUpWrite = 5,
                  kUpReboot = 6, kUpStatus = 7;
// 26 payload bytes plus the two leading bytes make a 28-byte DATA packet, which is kMaxPacketData.
constexpr size_t kUpDataMax = 26;
// This caps the bytes a DATA sequence may buffer at 1 MiB.
constexpr size_t kUpBufferMax = 1u << 20;

constexpr unsigned kStores = 2, kSlotsPerStore = 8;
constexpr size_t kSlotCapacity = 1024;
constexpr size_t kSlotChunk = 25;
constexpr size_t kMaxSlotSessions = 4;
constexpr unsigned kFactoryStores = 4;
constexpr size_t kFactoryCapacity = 256;
constexpr size_t kFactoryChunk = 26;
constexpr size_t kMaxBytesOption = 64;
constexpr size_t kI2CMaxTransfer = 23;

enum class Form : uint8_t { None, U8, U32, Bytes, Call };
struct OptionInfo {
    uint8_t option;
    Form get;
    Form set;
};

// Each entry gives an option number and the Form of its get and set. Numbers not listed, such as 5
// or 17 to 19, have no entry.
constexpr OptionInfo kSystemOptions[] = {
    {1, Form::U8, Form::None},      {2, Form::U8, Form::U8},      {3, Form::U8, Form::U8},
    {4, Form::U8, Form::U8},        {6, Form::U8, Form::U8},      {7, Form::U32, Form::None},
    {8, Form::U8, Form::None},      {9, Form::U32, Form::None},   {10, Form::None, Form::Call},
    {11, Form::None, Form::Call},   {12, Form::U32, Form::None},  {13, Form::U8, Form::None},
    {14, Form::U8, Form::None},     {15, Form::U8, Form::U8},     {16, Form::U8, Form::None},
    {20, Form::None, Form::U8},     {21, Form::U32, Form::None},  {22, Form::U32, Form::None},
    {23, Form::U32, Form::None},    {24, Form::None, Form::Call}, {25, Form::U32, Form::None},
    {26, Form::U32, Form::None},    {27, Form::U32, Form::None},  {28, Form::U32, Form::None},
    {29, Form::U8, Form::None},     {30, Form::U8, Form::U8},     {31, Form::Bytes, Form::Bytes},
    {32, Form::Bytes, Form::Bytes}, {33, Form::U32, Form::None},  {34, Form::U32, Form::U32},
    {35, Form::U32, Form::None},    {36, Form::None, Form::Call}, {37, Form::None, Form::Call},
    {38, Form::U8, Form::U8},       {39, Form::U32, Form::None},  {40, Form::U32, Form::None},
    {41, Form::U32, Form::None},    {42, Form::U8, Form::U8},     {43, Form::U32, Form::None},
};
// Option 39 appears in the table with a U32 get, and its count of 4 matches the four recovery ids
// a device is given.
constexpr uint8_t kOptRecoveryIds = 39;
constexpr uint8_t kRecoveryIdCount = 4;

// Scans the table in order and returns nullptr for an unlisted option.
inline const OptionInfo* findOption(uint8_t option) {
    for (const auto& info : kSystemOptions)
        if (info.option == option) return &info;
    return nullptr;
}

// Appends big-endian and keeps only the low 16 bits, so 0x12345678 appends 56 78.
inline void putU16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}
// Appends big-endian, so 0x01020304 appends 01 02 03 04.
inline void putU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}
// Reads big-endian without a bounds check, so callers test the size first, as handleUpgrade does
// before getU16 and getU32.
inline uint32_t getU16(const std::vector<uint8_t>& d, size_t at) {
    return (uint32_t{d[at]} << 8) | d[at + 1];
}
inline uint32_t getU32(const std::vector<uint8_t>& d, size_t at) {
    return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}
// The sum wraps modulo 256; for example, F0 plus 20 gives 10.
inline uint8_t sum8(const uint8_t* bytes, size_t count) {
    return static_cast<uint8_t>(std::accumulate(bytes, bytes + count, 0u));
}

// The error bit is ORed into the index, so index 3 becomes 0x83.
inline std::vector<uint8_t> ueiError(uint8_t command, uint8_t replyOption, uint8_t index, uint8_t code) {
    return {command, replyOption, static_cast<uint8_t>(index | kSpecError), code};
}

// A fault status of 0 would read as success, so it becomes cvErrUnknown.
inline uint8_t stampStatus(uint8_t code) { return code == 0 ? uint8_t{cvErrUnknown} : code; }

}  // namespace devsim
