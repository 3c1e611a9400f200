// LPC17xx serial ISP client (see NXPSerialClass.h).
#include "recovery/lpc-isp/NXPSerialClass.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/cvTime.h"
#include "output/Log.h"

namespace {

// Connect passes the index into this table, not the rate itself, to cvStream_CreateSerial.
constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr uint32_t kRateCount = sizeof kRates / sizeof kRates[0];
// Index 2 of kRates; the static_assert in Connect ties its fallback index to this value.
constexpr uint32_t kFallbackRate = 9600;
constexpr size_t kLineSize = 1024;
// Budgets of 1 ms not-ready polls: GetLine spends one per poll, so 100 tries are at least about
// 100 ms of silence, and kChecksumTries gives a checksum answer twenty times as long.
constexpr int kStatusTries = 100;
constexpr int kLineTries = 100;
constexpr int kChecksumTries = 2000;
// Not-ready polls GetEcho allows before it stops waiting for an echo.
constexpr int kEchoMisses = 100;
// Bytes an echo read passes over: a line that never stops talking (a running
// program's console rather than the boot ROM) must not hold it forever.
constexpr size_t kEchoSkips = 1024;
// Added to the WAIT_TIME_MS estimate before Response starts reading.
constexpr uint32_t kResponseSlackMs = 20;
constexpr uint32_t kUnlockCode = 23130;
// Bytes Response may read beyond those it wants, to cover leading CR, LF and zero bytes it drops.
constexpr size_t kResponseDropLimit = 64;
// Not-ready polls Response allows after its wait, counted over the whole call, not reset per byte.
constexpr int kResponseIdleTries = 100;
// The status code whose ERROR_TEXT entry is COMPARE_ERROR; Compare reads an offset line after it.
constexpr long kCompareError = 10;

// Leaving a data phase. A line of one zero byte adds nothing to a checksum and one byte to the count;
// a write takes at most 4096 bytes, so that many lines, one checksum line per 20 of them, and a few
// cycles of probing end any write this client starts.
constexpr char kZeroLine[] = "!````\r\n";
// The sum of any number of zero bytes is 0.
constexpr char kZeroChecksum[] = "0\r\n";
constexpr char kEndLine[] = "\x1B\r\n";
constexpr int kFullCycle = NXPSerialClass::LINES_PER_CHECKSUM + 1;  // data lines and their checksum line
constexpr int kMaxWriteBytes = 4096;
// Twice the line count the comment above arrives at, as the bound on lines LeaveDataPhase sends.
constexpr int kLeaveLines = 2 * (kMaxWriteBytes + kMaxWriteBytes / NXPSerialClass::LINES_PER_CHECKSUM);
// Added to each wait for an answer in LeaveDataPhase; kLeaveSlackMs is added once to its overall
// deadline.
constexpr uint32_t kAnswerSlackMs = 40;
constexpr uint32_t kLeaveSlackMs = 10000;

// One flash sector: start address, size in bytes and sector number.
struct SectorRow {
    uint32_t start;
    uint32_t size;
    uint32_t sector;
};
// One past the last sector number; it marks the sentinel row and any address outside the table.
constexpr uint32_t kNoSector = 30;

// Sectors 0-15 are 4 KiB from 0x0 and sectors 16-29 are 32 KiB from 0x10000, so the table covers
// 0x0-0x7FFFF; the row starting at 0xFFFFFFFF ends every scan. The static initializer fills it
// once, on the first call.
const SectorRow* Sectors() {
    static SectorRow rows[31];
    static bool filled = [] {
        for (uint32_t s = 0; s < 16; ++s) rows[s] = {s * 0x1000, 0x1000, s};
        for (uint32_t s = 16; s < 30; ++s) rows[s] = {0x10000 + (s - 16) * 0x8000, 0x8000, s};
        rows[30] = {0xFFFFFFFF, 0, kNoSector};
        return true;
    }();
    (void)filled;
    return rows;
}

// Bytes as "XX XX ..." and as text with CR, LF spelled out.
std::string Hex(const char* bytes, size_t n) {
    std::string out;
    char pair[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", static_cast<unsigned char>(bytes[i]));
        out += pair;
    }
    return out;
}

// Non-printable bytes other than CR and LF become spaces, so each of those bytes still takes one
// character in the log.
std::string Printable(const char* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += std::isprint(c) ? static_cast<char>(c) : ' ';
    }
    return out;
}

void LogBytes(const char* title, const char* bytes, size_t n) {
    Log::log(DEBUG_NXPSerial_SR, "%s:[%s] [%s]\n", title, Hex(bytes, n).c_str(), Printable(bytes, n).c_str());
}

// Past an "OK" or "RESEND" line (CR, then LF if it came) that opens text; text
// itself when it does not start with one.
const char* SkipAnswer(const char* text) {
    for (const char* answer : {"OK\r", "RESEND\r"}) {
        const size_t n = std::strlen(answer);
        if (std::strncmp(text, answer, n) == 0) return text + n + (text[n] == '\n' ? 1 : 0);
    }
    return text;
}

// A line without its trailing CR LF.
size_t TrimEnd(const char* line, size_t count) {
    while (count > 0 && (line[count - 1] == '\r' || line[count - 1] == '\n')) --count;
    return count;
}

}  // namespace

// Indexed by the chip's status code; GetErrorText sends negative and too large codes to the entry
// at MAX_ERROR.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error"};

NXPSerialClass::NXPSerialClass() = default;

// Closes the stream if one is open.
NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// ---- static helpers -----------------------------------------------------------

uint32_t NXPSerialClass::sum(const uint8_t* bytes, size_t n) {
    uint32_t total = 0;
    for (size_t i = 0; i < n; ++i) total += bytes[i];
    return total;
}

// Six bits to one character, value + 0x20, except that 0 becomes '`' rather than a space: 1 gives
// '!', 45 gives 'M'.
char NXPSerialClass::uuchar(unsigned v) {
    v &= 0x3F;
    return v == 0 ? '`' : static_cast<char>(v + 0x20);
}

// Encodes at most MAX_BYTES_PER_LINE bytes and returns how many it took, so callers advance by the
// result. The line is a length character and four characters per three bytes, with missing bytes
// taken as 0, NUL-terminated and without CR LF: three zero bytes give #````, and `text` must hold
// 2 + 4 * ceil(n / 3) characters.
size_t NXPSerialClass::uuencode(char* text, const uint8_t* bytes, size_t n) {
    if (n > MAX_BYTES_PER_LINE) n = MAX_BYTES_PER_LINE;
    char* out = text;
    *out++ = uuchar(static_cast<unsigned>(n));
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t b0 = bytes[i];
        const uint32_t b1 = i + 1 < n ? bytes[i + 1] : 0;
        const uint32_t b2 = i + 2 < n ? bytes[i + 2] : 0;
        const uint32_t bits = b0 << 16 | b1 << 8 | b2;
        *out++ = uuchar(bits >> 18);
        *out++ = uuchar(bits >> 12);
        *out++ = uuchar(bits >> 6);
        *out++ = uuchar(bits);
    }
    *out = '\0';
    return n;
}

size_t NXPSerialClass::uudecode(uint8_t* bytes, size_t capacity, const char* text) {
    // The inverse of uuchar; both space and '`' decode to 0.
    auto value = [](char c) { return static_cast<unsigned>((static_cast<unsigned char>(c) - 0x20) & 0x3F); };
    auto ends = [](char c) { return c == '\0' || c == '\r' || c == '\n'; };
    // The first character gives the byte count; a line announcing more bytes than `capacity` is
    // refused with 0 and stores nothing.
    if (ends(text[0])) return 0;
    const size_t n = value(text[0]);
    if (capacity < n) return 0;
    const char* in = text + 1;
    size_t stored = 0;
    while (stored < n) {
        // Each group needs four characters before the line ends; a short line stops the decoding.
        if (ends(in[0]) || ends(in[1]) || ends(in[2]) || ends(in[3])) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            break;
        }
        const unsigned c0 = value(in[0]), c1 = value(in[1]), c2 = value(in[2]), c3 = value(in[3]);
        const uint8_t triple[3] = {static_cast<uint8_t>(c0 << 2 | c1 >> 4),
                                   static_cast<uint8_t>((c1 & 15) << 4 | c2 >> 2),
                                   static_cast<uint8_t>((c2 & 3) << 6 | c3)};
        // The last group may carry fewer than three bytes; only the announced count is stored.
        for (int k = 0; k < 3 && stored < n; ++k) bytes[stored++] = triple[k];
        in += 4;
    }
    return n;
}

// Rounds up to a size CopyToFlash takes: 1 gives 256, 700 gives 1024, 2000 gives 4096. Above 4096
// the count comes back unchanged, and CopyToFlash refuses it.
uint32_t NXPSerialClass::CopyLength(uint32_t n) {
    for (uint32_t size : {256u, 512u, 1024u, 4096u})
        if (n <= size) return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
    return n;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    // Subtracting before comparing keeps start + size from overflowing: 0x5000 is sector 5,
    // 0x12345 sector 16, 0x80000 kNoSector.
    for (const SectorRow* row = Sectors(); row->start != 0xFFFFFFFF; ++row)
        if (address >= row->start && address - row->start < row->size) return row->sector;
    return kNoSector;
}

const char* NXPSerialClass::GetErrorText(const char* line) {
    // Base 0, so a code written 010 reads as 8 and 0x10 as 16; text without digits gives 0.
    const long code = std::strtol(line, nullptr, 0);
    return ERROR_TEXT[code < 0 || code > MAX_ERROR ? MAX_ERROR : code];
}

uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t n, uint32_t baud) {
    // Nine bits per byte in milliseconds for n + 2 bytes, plus 1 ms: 14 bytes at 115200 take
    // (126000 + 18000) / 115200 + 1 = 2 ms, at 9600 16 ms. A rate of 0 gives 1 ms instead of
    // dividing by zero.
    if (baud == 0) return 1;
    return static_cast<uint32_t>((uint64_t{n} * 9000 + 18000) / baud + 1);
}

// ---- port ---------------------------------------------------------------------

cvErr NXPSerialClass::Connect(const char* port, uint32_t baud) {
    // Any earlier stream is closed first, so a failed Connect leaves none open.
    Disconnect();
    // The first rate at or above the one asked for: 100000 picks 115200 (index 6), 0 picks 2400,
    // anything above 230400 keeps 9600.
    uint32_t index = 2;  // 9600, for rates above the fastest
    for (uint32_t i = 0; i < kRateCount; ++i) {
        if (kRates[i] >= baud) {
            index = i;
            break;
        }
    }
    baudRate_ = kRates[index];
    static_assert(kRates[2] == kFallbackRate);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port ? port : "",
             static_cast<int>(index), static_cast<int>(baudRate_));
    cvErr rc = cvStream_CreateSerial(port, index, false, 0, 0, &stream_);
    if (rc != cvErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port ? port : "",
                 cvError_GetErrorText(rc));
        stream_ = nullptr;
        return rc;
    }
    // The name is cut to the size of portName_.
    std::snprintf(portName_, sizeof portName_, "%s", port);
    return cvErrNone;
}

cvErr NXPSerialClass::Disconnect() {
    // Once the stream is gone, further calls change nothing.
    if (stream_ != nullptr) cvStream_Destroy(&stream_);
    stream_ = nullptr;
    return cvErrNone;
}

// ---- byte level ---------------------------------------------------------------

cvErr NXPSerialClass::Send(const char* text, size_t length, bool readEcho) {
    // Logged before the stream is checked, so a Send without a connection still shows in the
    // trace.
    LogBytes("Sending", text, length);
    if (stream_ == nullptr) return cvErrNotFound;
    cvErr rc = cvStream_Write(stream_, text, static_cast<uint32_t>(length));
    if (rc != cvErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", cvError_GetErrorText(rc));
        return rc;
    }
    // The chip is expected to echo all but the last byte; a one-byte send such as ? or ESC reads
    // no echo, and the echo's result and count are not looked at.
    if (readEcho && length > 1) {
        size_t count = 0;
        GetEcho(text, length - 1, count);
    }
    return rc;
}

// Unlike Send, the echo is read only when echo_ is on, and only after `waitMs` has passed; a short
// echo is logged, not returned.
cvErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    const size_t length = std::strlen(text);
    LogBytes("Sending", text, length);
    if (stream_ == nullptr) return cvErrNotFound;
    cvErr rc = cvStream_Write(stream_, text, static_cast<uint32_t>(length));
    if (rc != cvErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", cvError_GetErrorText(rc));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", cvError_GetErrorText(rc));
        return rc;
    }
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        cvTime_MSSleep(static_cast<uint32_t>(waitMs));
    }
    if (echo_ && length > 1) {
        size_t count = 0;
        GetEcho(text, length - 1, count);
        if (count < length - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(count),
                     static_cast<int>(length - 1));
    }
    return rc;
}

// Matches expected bytes in order, passing over any that differ without starting again: for K\r,
// the bytes x K \r give a count of 2. It stops at n matches, after kEchoMisses not-ready polls or
// after kEchoSkips mismatched bytes, and returns the last read's result, cvErrNotReady when it ran
// out of polls.
cvErr NXPSerialClass::GetEcho(const char* expected, size_t n, size_t& count) {
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", Printable(expected, n).c_str(),
             static_cast<int>(n));
    std::string trace = "recv Echo:[";
    count = 0;
    cvErr rc = cvErrNone;
    int misses = 0;
    size_t skipped = 0;
    char hex[24];
    while (count < n && misses < kEchoMisses && skipped < kEchoSkips) {
        uint8_t byte = 0;
        rc = cvStream_Read(stream_, &byte, 1);
        if (rc == cvErrNotReady) {
            ++misses;
            trace += ".";
            cvTime_MSSleep(1);
            continue;
        }
        if (rc != cvErrNone) break;
        if (byte == static_cast<uint8_t>(expected[count])) {
            std::snprintf(hex, sizeof hex, " %02X", byte);
            ++count;
        } else {
            std::snprintf(hex, sizeof hex, " %02X!=%02X", byte, static_cast<unsigned char>(expected[count]));
            ++skipped;
        }
        trace += hex;
    }
    Log::log(DEBUG_NXPSerial_E, "%s]\n", trace.c_str());
    return rc;
}

// Reads byte by byte until CR LF, which stays in the line, until only the NUL fits, until `tries`
// not-ready polls are spent, or until a read fails; the buffer is NUL-terminated in every case and
// `count` excludes the NUL.
cvErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t& count, int tries) {
    count = 0;
    cvErr rc = cvErrNone;
    bool terminated = false;
    bool sawByte = false;
    while (count + 1 < size && tries > 0) {
        uint8_t byte = 0;
        rc = cvStream_Read(stream_, &byte, 1);
        if (rc == cvErrNotReady) {
            --tries;
            Log::log(DEBUG_NXPSerial_E, ".");
            cvTime_MSSleep(1);
            continue;
        }
        if (rc != cvErrNone) break;
        // One LF at the very start is dropped and costs a try, such as the LF an echo read of all
        // but the last byte of CR LF leaves behind.
        if (!sawByte && byte == '\n') {
            sawByte = true;
            --tries;
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        sawByte = true;
        buffer[count++] = static_cast<char>(byte);
        if (count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n') {
            terminated = true;
            break;
        }
    }
    buffer[count] = '\0';
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n", Hex(buffer, count).c_str(),
             Printable(buffer, count).c_str(), static_cast<int>(count), terminated ? "term" : "non-term",
             cvError_GetErrorText(rc));
    return rc;
}

// Sleeps first for the line time of the n expected bytes plus kResponseSlackMs, then reads; for
// Sync's 14-byte reply at 115200 that is 2 + 20 = 22 ms.
cvErr NXPSerialClass::Response(char* buffer, size_t size, size_t& count, const char* expected, size_t n) {
    const uint32_t waitMs = WAIT_TIME_MS(static_cast<uint32_t>(n), baudRate_) + kResponseSlackMs;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(n),
             static_cast<int>(baudRate_), static_cast<int>(waitMs));
    cvTime_MSSleep(waitMs);
    // With an expected reply it reads at most n bytes; without one, until CR LF or a full buffer.
    const size_t want = expected != nullptr ? n : size - 1;
    count = 0;
    cvErr rc = cvErrNone;
    // A chip that sends nothing but blank bytes still ends the reply.
    size_t reads = want + kResponseDropLimit;
    int idle = 0;
    while (count < want && count + 1 < size && reads > 0) {
        uint8_t byte = 0;
        rc = cvStream_Read(stream_, &byte, 1);
        // A USB serial adapter may hold received bytes for its latency timer (16 ms
        // on FTDI parts) beyond the computed wait: give a late reply a bounded while.
        if (rc == cvErrNotReady && ++idle <= kResponseIdleTries) {
            Log::log(DEBUG_NXPSerial_E, ".");
            cvTime_MSSleep(1);
            continue;
        }
        if (rc != cvErrNone) break;
        --reads;
        if (count == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (count == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        // Zero bytes are dropped only while fewer than three bytes are stored; later ones are
        // kept.
        if (count < 3 && byte == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        // A mismatch is only logged; callers such as Sync compare the buffer themselves.
        if (expected != nullptr && count < n && byte != static_cast<uint8_t>(expected[count]))
            Log::log(
                DEBUG_NXPSerial_E,
                "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                static_cast<int>(count), byte, std::isprint(byte) ? byte : ' ',
                std::isprint(static_cast<unsigned char>(expected[count])) ? expected[count] : ' ',
                static_cast<unsigned char>(expected[count]));
        buffer[count++] = static_cast<char>(byte);
        if (count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n') break;
    }
    buffer[count] = '\0';
    Log::log(DEBUG_NXPSerial_SR, "Response: [%s]\n", Printable(buffer, count).c_str());
    return rc;
}

// ---- status lines -------------------------------------------------------------

bool NXPSerialClass::StatusOf(const char* line, size_t count, char* status, size_t size) const {
    size_t end = TrimEnd(line, count);
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1]))) --begin;
    // With the echo off nothing may precede the code; with it on, the tail of
    // an echo the chip sent late may.
    if (begin == end || (!echo_ && begin != 0) || end - begin + 1 > size) {
        std::snprintf(status, size, "%.*s", static_cast<int>(end), line);
        return false;
    }
    std::snprintf(status, size, "%.*s", static_cast<int>(end - begin), line + begin);
    return true;
}

cvErr NXPSerialClass::Command(const char* text) {
    return Command(text, "Error response ==>[%s]\n", DEBUG_NXPSerial);
}

cvErr NXPSerialClass::Command(const char* text, const char* errorFormat, unsigned package) {
    long statusCode = -1;
    return Command(text, errorFormat, package, statusCode);
}

// Sends the command, reads one line and takes its status; only the string 0 counts as success. Any
// other code, or a line with none, is logged through `errorFormat` and gives cvErrParam, with
// `statusCode` set to the code when there is one and -1 otherwise, which lets Compare tell
// COMPARE_ERROR apart.
cvErr NXPSerialClass::Command(const char* text, const char* errorFormat, unsigned package, long& statusCode) {
    statusCode = -1;
    cvErr rc = SendCommand(text, 0);
    if (rc != cvErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n",
                 Printable(text, std::strlen(text)).c_str(), cvError_GetErrorText(rc));
        return rc;
    }
    char line[kLineSize];
    size_t count = 0;
    // A line that never came leaves an empty buffer, which StatusOf rejects, so silence also ends
    // in cvErrParam.
    GetLine(line, sizeof line, count, kStatusTries);
    char status[kLineSize];
    const bool isStatus = StatusOf(line, count, status, sizeof status);
    if (isStatus) statusCode = std::strtol(status, nullptr, 10);
    if (isStatus && std::strcmp(status, "0") == 0) return cvErrNone;
    Log::log(package, errorFormat, isStatus ? GetErrorText(status) : status);
    return cvErrParam;
}

// Accepts a line that is one number and nothing else, ending in exactly one CR LF: 123\r\n passes,
// 123\n and 12 3\r\n do not. A leading minus is reported through `negative`; base 0 reads 0x1A as
// 26, and a value too large for unsigned long long fails through errno.
bool NXPSerialClass::ReadNumberLine(unsigned long long& value, bool& negative) {
    char line[kLineSize];
    size_t count = 0;
    GetLine(line, sizeof line, count, kLineTries);
    const size_t end = TrimEnd(line, count);
    // Testing end first keeps count - 2 from wrapping on an empty line.
    if (end == 0 || end != count - 2) return false;
    line[end] = '\0';
    const char* text = line;
    negative = *text == '-';
    if (negative) ++text;
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    char* stop = nullptr;
    errno = 0;
    value = std::strtoull(text, &stop, 0);
    return errno == 0 && *stop == '\0';
}

// ---- commands -----------------------------------------------------------------

cvErr NXPSerialClass::Sync() {
    char reply[kLineSize];
    size_t count = 0;
    cvErr rc = Send("?", 1, false);
    if (rc != cvErrNone) return rc;
    static const char kSynchronized[] = "Synchronized\r\n";
    const size_t syncLength = sizeof kSynchronized - 1;
    rc = Response(reply, sizeof reply, count, kSynchronized, syncLength);
    if (rc != cvErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 cvError_GetErrorText(rc), Printable(reply, count).c_str());
        return rc;
    }
    // A wrong answer is logged and the dialogue goes on, but it is never taken
    // for a synchronised chip.
    bool answered = true;
    if (count < syncLength || std::strncmp(reply, kSynchronized, syncLength) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", Printable(reply, count).c_str());
        answered = false;
    }
    // Sent with the echo read on, so the chip's echo of the line is taken off before its OK is
    // read.
    rc = Send(kSynchronized, syncLength, true);
    if (rc != cvErrNone) return rc;
    rc = Response(reply, sizeof reply, count, "OK\r\n", 4);
    if (count < 2 || std::strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 Printable(reply, count).c_str(), "OK\\r\\n");
        answered = false;
    }
    char crystal[32];
    // CRYSTAL_DEFAULT times 1000, rounded by adding 0.5 before truncation, sent as a decimal line.
    std::snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5));
    rc = Send(crystal, std::strlen(crystal), true);
    if (rc != cvErrNone) return rc;
    rc = Response(reply, sizeof reply, count, "OK\r\n", 4);
    if (rc != cvErrNone) return rc;
    if (count < 2 || std::strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 Printable(reply, count).c_str(), "OK\\r\\n");
        answered = false;
    }
    return answered ? cvErrNone : cvErrIO;
}

// After the K command two number lines follow: the first is taken as major, the second as minor.
cvErr NXPSerialClass::GetBootLoaderVersion(int& major, int& minor) {
    cvErr rc = Command("K\r\n");
    if (rc != cvErrNone) return rc;
    unsigned long long high = 0, low = 0;
    bool negHigh = false, negLow = false;
    // Neither major nor minor is written unless both lines parse.
    if (!ReadNumberLine(high, negHigh) || !ReadNumberLine(low, negLow)) {
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", "boot loader version");
        return cvErrIO;
    }
    major = static_cast<int>(negHigh ? -static_cast<long long>(high) : static_cast<long long>(high));
    minor = static_cast<int>(negLow ? -static_cast<long long>(low) : static_cast<long long>(low));
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return cvErrNone;
}

cvErr NXPSerialClass::GetPartNumber(long long& part) {
    cvErr rc = Command("J\r\n");
    if (rc != cvErrNone) return rc;
    unsigned long long value = 0;
    bool negative = false;
    if (!ReadNumberLine(value, negative)) {
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", "part number");
        return cvErrIO;
    }
    part = negative ? -static_cast<long long>(value) : static_cast<long long>(value);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", part);
    return cvErrNone;
}

// Four number lines, each non-negative and within 32 bits; deviceSerial_ is replaced only when all
// four parse, so a failure leaves the old value.
cvErr NXPSerialClass::GetDeviceID() {
    cvErr rc = Command("N\r\n");
    if (rc != cvErrNone) return rc;
    uint32_t words[4] = {};
    for (uint32_t& word : words) {
        unsigned long long value = 0;
        bool negative = false;
        if (!ReadNumberLine(value, negative) || negative || value > 0xFFFFFFFFull) {
            Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", "device serial number");
            return cvErrIO;
        }
        word = static_cast<uint32_t>(value);
    }
    std::memcpy(deviceSerial_, words, sizeof words);
    return cvErrNone;
}

cvErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char text[48];
    std::snprintf(text, sizeof text, "G %u T\r\n", address);
    // Sent without reading a status line, unlike the commands that go through Command.
    cvErr rc = SendCommand(text, 0);
    if (rc != cvErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n",
                 Printable(text, std::strlen(text)).c_str(), cvError_GetErrorText(rc));
    return rc;
}

cvErr NXPSerialClass::SetEcho(bool on) {
    char text[16];
    std::snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
    cvErr rc = Command(text);
    // echo_ changes only after the chip confirmed, so the echo of this A command is still read
    // under the old setting.
    if (rc == cvErrNone) echo_ = on;
    return rc;
}

cvErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char text[48];
    // Neither baudRate_ nor the open stream changes here; WAIT_TIME_MS keeps using the old rate
    // until Connect is called again.
    std::snprintf(text, sizeof text, "B %u %d\r\n", rate, 1);
    return Command(text);
}

cvErr NXPSerialClass::Unlock() {
    char text[16];
    std::snprintf(text, sizeof text, "U %u\r\n", kUnlockCode);
    return Command(text);
}

cvErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    // A reversed range is refused before anything is sent.
    if (last < first) return cvErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "P %u %u\r\n", first, last);
    return Command(text);
}

cvErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    if (last < first) return cvErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "E %u %u\r\n", first, last);
    return Command(text);
}

cvErr NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count) {
    // The flash address must be 256-aligned and the count one of the sizes CopyLength rounds to;
    // the RAM address is not checked here.
    if (flash % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return cvErrParam;
    char text[64];
    std::snprintf(text, sizeof text, "C %u %u %u\r\n", flash, ram, count);
    return Command(text);
}

cvErr NXPSerialClass::Compare(uint32_t address1, uint32_t address2, uint32_t count, uint32_t* mismatch) {
    // Both addresses and the count must be multiples of 4, and the count non-zero.
    if (count == 0 || count % 4 != 0 || address1 % 4 != 0 || address2 % 4 != 0) return cvErrParam;
    char text[64];
    std::snprintf(text, sizeof text, "M %u %u %u\r\n", address1, address2, count);
    long statusCode = -1;
    cvErr rc = Command(text, "Error response ==>[%s]\n", DEBUG_NXPSerial, statusCode);
    // On COMPARE_ERROR the chip's next line is taken as the offset of the first difference;
    // `mismatch` is set only when that line parses, and the result stays cvErrParam either way.
    if (rc == cvErrParam && statusCode == kCompareError) {
        unsigned long long offset = 0;
        bool negative = false;
        if (ReadNumberLine(offset, negative) && !negative && offset <= 0xFFFFFFFFull) {
            Log::log(DEBUG_NXPSerial, "Compare() first difference at offset %llu\n", offset);
            if (mismatch != nullptr) *mismatch = static_cast<uint32_t>(offset);
        }
    }
    return rc;
}

cvErr NXPSerialClass::Abort() {
    // A single ESC byte: one-byte sends read no echo, and no status line is read.
    static const char kEscape[] = "\x1B";
    return Send(kEscape, 1, false);
}

// Reads lines until one ending in CR LF holds an answer and reports its kind; returns None once
// `waitMs` has passed, a read fails, or about 64 KiB of other bytes went by.
NXPSerialClass::Answer NXPSerialClass::NextAnswer(uint32_t waitMs) {
    // Bounded by the clock, not by a count of polls: a loaded machine sleeps longer than asked.
    const uint64_t end = cvTime_GetMonotonicMS() + waitMs;
    std::string line;
    size_t skipped = 0;
    while (skipped < kEchoSkips * 64) {
        uint8_t byte = 0;
        const cvErr rc = cvStream_Read(stream_, &byte, 1);
        if (rc == cvErrNotReady) {
            if (cvTime_GetMonotonicMS() >= end) break;
            cvTime_MSSleep(1);
            continue;
        }
        if (rc != cvErrNone) break;
        line += static_cast<char>(byte);
        // A line longer than kLineSize is dropped whole and counts toward the skip bound.
        if (line.size() > kLineSize) {
            // A flood without line ends is no answer either.
            skipped += line.size();
            line.clear();
            if (cvTime_GetMonotonicMS() >= end) break;
        }
        // Only a line ending in CR LF is judged; anything else keeps collecting.
        if (line.size() < 2 || line[line.size() - 2] != '\r' || byte != '\n') continue;
        LogBytes("LeaveDataPhase() received", line.data(), line.size());
        // With the echo on the answer follows the echo of the line's CR.
        const size_t stop = TrimEnd(line.data(), line.size());
        // Only the text after the last CR or LF inside the line counts: 0\rOK\r\n yields OK.
        size_t start = stop;
        while (start > 0 && line[start - 1] != '\r' && line[start - 1] != '\n') --start;
        const std::string text = line.substr(start, stop - start);
        skipped += line.size();
        line.clear();
        if (text == "OK") return Answer::Accepted;
        if (text == "RESEND") return Answer::Resend;
        // "0" is the echo of a checksum line; no line sent here is a command that succeeds.
        if (!text.empty() && text != "0" && text.find_first_not_of("0123456789") == std::string::npos)
            return Answer::Status;
        // An unrecognised line, such as the echo of a zero line, is passed over, and reading goes
        // on while time is left.
        if (cvTime_GetMonotonicMS() >= end) break;
    }
    return Answer::None;
}

// Brings the boot ROM out of a data phase a Write left open, until a line it gets is read as a
// command and answered with a status code. It first ends the pending line, then feeds zero lines
// one at a time to find the ROM's checksum point, then whole blocks. The result is cvErrNone once
// a status came, cvErrNotReady when the ROM stayed silent, and cvErrTimeout at the line or time
// bound; `sent`, when given, receives the bytes sent in every case.
cvErr NXPSerialClass::LeaveDataPhase(size_t* sent) {
    size_t bytes = 0;
    auto send = [this, &bytes](const std::string& text) {
        bytes += text.size();
        return Send(text.c_str(), text.size(), false);
    };
    // Time for one zero line and an 8-byte answer at the current rate, plus kAnswerSlackMs.
    const uint32_t lineWait = WAIT_TIME_MS(sizeof kZeroLine - 1 + 8, baudRate_) + kAnswerSlackMs;
    // Allows twice the line time of all kLeaveLines zero lines, plus kLeaveSlackMs.
    const uint64_t deadline = cvTime_GetMonotonicMS() + kLeaveSlackMs +
                              2 * WAIT_TIME_MS(kLeaveLines * (sizeof kZeroLine - 1), baudRate_);
    auto finish = [&](cvErr rc, const char* how) {
        if (sent) *sent = bytes;
        Log::log(DEBUG_NXPSerial, "LeaveDataPhase() %s after %zu bytes\n", how, bytes);
        return rc;
    };

    // The pending line, whatever it held, ends here: ESC and CR LF go into the line the probe's "?"
    // already spoiled, so they change no later line's length for a ROM that reads ESC as a character.
    cvErr rc = send(kEndLine);
    if (rc != cvErrNone) return finish(rc, "could not send");
    if (NextAnswer(lineWait) == Answer::Status) return finish(cvErrNone, "reads commands");

    // The ROM answers a checksum line, and only that, with OK or RESEND, and then waits for the
    // first line of the next block: every answer is a known point in its cycle. Until one came
    // (and the cycle length is known) zero lines go one at a time; then whole blocks of zero lines
    // with a "0" checksum line, which both a ROM that reads the zero line as 0 and one that wants
    // digits accept.
    int sinceAnswer = -1;  // lines sent since the last answer; -1: not known
    int cycle = 0;         // lines per block with its checksum line; 0: not known
    bool guessedFull = false;
    int silent = 0;
    for (int lines = 0; lines < kLeaveLines;) {
        if (cvTime_GetMonotonicMS() >= deadline) break;
        // The cycle is known and the ROM has just answered: cycle - 1 zero lines and a 0 checksum
        // line go out in one send.
        if (cycle > 0 && sinceAnswer == 0) {
            std::string block;
            for (int i = 1; i < cycle; ++i) block += kZeroLine;
            block += kZeroChecksum;
            if ((rc = send(block)) != cvErrNone) return finish(rc, "could not send");
            lines += cycle;
            const Answer answer =
                NextAnswer(WAIT_TIME_MS(static_cast<uint32_t>(block.size()) + 8, baudRate_) + kAnswerSlackMs);
            if (answer == Answer::Status) return finish(cvErrNone, "reads commands");
            if (answer == Answer::Accepted) {
                // A short block was the last one: the next line is read as a command.
                if (cycle < kFullCycle) cycle = 0;
                continue;
            }
            // The block did not end at the ROM's checksum point (its last block is shorter): take
            // what else it answered, then find the point again.
            for (Answer late; (late = NextAnswer(lineWait)) != Answer::None;)
                if (late == Answer::Status) return finish(cvErrNone, "reads commands");
            // Back to single lines; guessedFull stays set, so the next answer only marks the
            // position and the one after it measures the cycle.
            cycle = 0;
            sinceAnswer = -1;
            continue;
        }
        // Single lines until the position in the cycle is known.
        if ((rc = send(kZeroLine)) != cvErrNone) return finish(rc, "could not send");
        ++lines;
        const Answer answer = NextAnswer(lineWait);
        if (answer == Answer::Status) return finish(cvErrNone, "reads commands");
        if (answer == Answer::None) {
            // A ROM in a data phase answers within one block and the line that ended the pending one.
            if (++silent > kFullCycle + 1) return finish(cvErrNotReady, "heard nothing");
            // Counts lines since the last answer; once it reaches kFullCycle without one, the
            // position counts as lost.
            if (sinceAnswer >= 0 && ++sinceAnswer >= kFullCycle) sinceAnswer = -1;
            continue;
        }
        silent = 0;
        if (sinceAnswer >= 0) {
            // The lines since the last answer, this one included, make one cycle: three silent
            // lines and an answer on the fourth give 4, a block of three zero lines and the 0
            // line.
            cycle = sinceAnswer + 1;
        } else if (!guessedFull) {
            // Most often the ROM still waits for more than a block's worth of bytes.
            cycle = kFullCycle;
            guessedFull = true;
        }
        // Either way the ROM has just taken a checksum line, so the next line opens a block.
        sinceAnswer = 0;
    }
    return finish(cvErrTimeout, "ran out of its bound");
}

// Sends W, then the data as uuencoded lines each followed by CR LF, with a checksum line after
// every LINES_PER_CHECKSUM lines and after the last. OK moves the accepted point up to what was
// sent; RESEND rewinds to it and costs one of MAX_READ_RETRY allowances; any other reply, silence
// included, ends with cvErrIO.
cvErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
    if (count == 0 || count % 4 != 0 || data == nullptr) return cvErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "W %u %u\r\n", address, count);
    cvErr rc = Command(text, "Write() Error response ==>[%s]\n", DEBUG_NXPSerial_SR);
    if (rc != cvErrNone) return rc;

    uint32_t accepted = 0;  // bytes the chip confirmed with OK
    uint32_t sent = 0;
    int lines = 0;
    int allowance = MAX_READ_RETRY;
    char line[UU_LINE_SIZE];
    char reply[kLineSize];
    while (accepted < count) {
        // uuencode caps the line, so `n` can be less than the bytes left.
        const size_t n = uuencode(line, data + sent, count - sent);
        rc = Send(line, std::strlen(line), echo_);
        // With echo_ on, each Send reads the echo of all but its last byte.
        if (rc == cvErrNone) rc = Send("\r\n", 2, echo_);
        if (rc != cvErrNone) return rc;
        sent += static_cast<uint32_t>(n);
        ++lines;
        if (lines < LINES_PER_CHECKSUM && sent < count) continue;

        // Covers every byte since the last OK, so after a RESEND the whole block is sent and
        // summed again.
        const uint32_t checksum = sum(data + accepted, sent - accepted);
        Log::log(DEBUG_NXPSerial_E, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
        char checksumLine[32];
        std::snprintf(checksumLine, sizeof checksumLine, "%u\r\n", checksum);
        rc = Send(checksumLine, std::strlen(checksumLine), echo_);
        if (rc != cvErrNone) return rc;
        const uint64_t started = cvTime_GetMonotonicMS();
        size_t got = 0;
        // A much larger poll budget than a status line gets.
        GetLine(reply, sizeof reply, got, kChecksumTries);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 static_cast<int>(cvTime_GetMonotonicMS() - started));
        lines = 0;
        // Compared as whole lines, CR LF included.
        if (std::strcmp(reply, "OK\r\n") == 0) {
            accepted = sent;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(accepted), static_cast<int>(count), 100.0 * accepted / count);
        } else if (std::strcmp(reply, "RESEND\r\n") == 0) {
            if (--allowance <= 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return cvErrTimeout;
            }
            sent = accepted;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", Printable(reply, got).c_str());
            return cvErrIO;
        }
    }
    return cvErrNone;
}

// Sends R, then decodes uuencoded lines into `buffer`. After LINES_PER_CHECKSUM lines, or once the
// buffer is full, it reads a checksum line and answers OK when it matches the sum of the bytes
// since the last OK, otherwise RESEND, which rewinds to that point; each RESEND costs one of
// MAX_READ_RETRY allowances.
cvErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
    if (count == 0 || count % 4 != 0 || buffer == nullptr) return cvErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "R %u %u\r\n", address, count);
    cvErr rc = Command(text);
    if (rc != cvErrNone) return rc;

    uint32_t accepted = 0;
    uint32_t held = 0;
    int lines = 0;
    int allowance = MAX_READ_RETRY;
    // After each OK or RESEND of ours the chip may send that line back (its echo,
    // or an answer of its own) before the next block: it is passed over where the
    // block starts. It cannot be mistaken for data: 'O' and 'R' announce more
    // than 45 bytes.
    bool answered = false;
    char line[kLineSize];
    while (accepted < count) {
        size_t got = 0;
        const char* text = line;
        // Up to three lines: a line that was only a returned OK or RESEND is passed over and the
        // next one read, while OK\rM... keeps the data after the answer.
        for (int tries = 0; tries < 3; ++tries) {
            rc = GetLine(line, sizeof line, got, kLineTries);
            text = line;
            if (!answered || got == 0) break;
            const char* rest = SkipAnswer(text);
            if (rest == text) break;
            text = rest;
            if (*text != '\0') break;
        }
        answered = false;
        if (got == 0) {
            Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", "no data line");
            // An empty line after a read that reported no error is returned as cvErrNotReady.
            return rc != cvErrNone ? rc : static_cast<cvErr>(cvErrNotReady);
        }
        // The capacity is what is left of `count`, so a line announcing more than that decodes to
        // 0 and adds nothing.
        held += static_cast<uint32_t>(uudecode(buffer + held, count - held, text));
        ++lines;
        if (lines < LINES_PER_CHECKSUM && held < count) continue;

        lines = 0;
        unsigned long long checksum = 0;
        bool negative = false;
        // A negative or unparsable checksum line is handled like a wrong sum.
        const bool valid = ReadNumberLine(checksum, negative) && !negative;
        // A block must bring bytes: lines announcing none would go round for ever.
        if (valid && held > accepted && checksum == sum(buffer + accepted, held - accepted)) {
            rc = Send("OK\r\n", 4, false);
            if (rc != cvErrNone) return rc;
            accepted = held;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(accepted), static_cast<int>(count), 100.0 * accepted / count);
            if (accepted == count) {
                // Nothing follows the last block: whatever comes back now is that OK.
                char reply[8];
                size_t replyCount = 0;
                // The reply's content is not checked.
                Response(reply, sizeof reply, replyCount, "OK\r\n", 4);
            }
        } else {
            // The allowance counts RESENDs over the whole read, not per block.
            if (--allowance <= 0) return cvErrTimeout;
            rc = Send("RESEND\r\n", 8, false);
            if (rc != cvErrNone) return rc;
            held = accepted;
        }
        // The next block's first line may begin with the OK or RESEND just sent.
        answered = true;
    }
    return cvErrNone;
}
