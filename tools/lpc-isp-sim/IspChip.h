// The boot ROM of an LPC17xx chip in ISP mode: bytes in, bytes out. No I/O and
// no clock here; the pty loop in main.cpp feeds it at the line rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lpcsim {

constexpr uint32_t kFlashSize = 512 * 1024;
constexpr uint32_t kLocalRamBase = 0x10000000;
constexpr uint32_t kLocalRamSize = 32 * 1024;
constexpr uint32_t kAhbRamBase = 0x2007C000;
constexpr uint32_t kAhbRamSize = 32 * 1024;
constexpr uint32_t kRamSize = kLocalRamSize + kAhbRamSize;  // as held: local then AHB
constexpr uint32_t kBootRomBase = 0x1FFF0000;
constexpr uint32_t kBootRomSize = 8 * 1024;
constexpr uint32_t kRemappedBytes = 512;  // flash bytes hidden behind the boot ROM while in ISP
constexpr uint32_t kSectorCount = 30;
constexpr size_t kMaxLine = 256;

enum Status : int {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED = 9,
    COMPARE_ERROR = 10,
    BUSY = 11,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
    CODE_READ_PROTECTION_ENABLED = 19,
};

struct ChipOptions {
    uint32_t partId = 0x26013F37;  // LPC1768
    uint32_t serial[4] = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
    int bootMajor = 4;
    int bootMinor = 1;
    bool remapBootRom = true;    // reads and compares of flash 0..511 show the boot ROM
    bool synchronised = false;   // start as if a host had synchronised already
    bool escape = true;          // ESC ends a command under way; off: ESC is an ordinary character
    bool looseChecksum = false;  // a checksum line counts its leading digits (none: 0), as atoi does
    // Faults.
    bool silent = false;               // never send a byte
    unsigned resendCount = 0;          // answer this many write checksums with RESEND
    std::map<char, int> forcedStatus;  // command letter -> status answered instead of running it
    std::string noStatus;              // command letters whose status line never comes
    std::string dropEcho;              // command letters whose first character is not echoed
    std::string garbage;               // command letters answered with an unterminated flood
    unsigned badReadChecksums = 0;     // send this many read blocks with a wrong checksum
    bool echoAcks = false;             // send the host's OK / RESEND of a read back even with the echo off
    unsigned corruptCopy = 0;          // the copy with this number (from 1) programs its last byte wrong
};

class IspChip {
  public:
    // flash holds kFlashSize bytes, ram kRamSize bytes; both stay the caller's.
    IspChip(const ChipOptions& options, uint8_t* flash, uint8_t* ram);

    // One byte from the host; whatever the chip answers is appended to out.
    void receive(uint8_t byte, std::string& out);

    // Called with one line per event that changes the chip or its dialogue
    // ("W 268439552 4096", "C 0 268439552 4096", "RESEND", ...).
    std::function<void(const std::string&)> onEvent;
    // Called after a successful B command with the new line rate.
    std::function<void(uint32_t)> onBaudRate;

    bool echo() const { return echo_; }
    bool running() const { return state_ == State::Running; }

  private:
    enum class State { Autobaud, SyncLine, CrystalLine, Command, WriteData, ReadAck, Running };

    void line(const std::string& text, std::string& out);
    void command(const std::string& text, std::string& out);
    void writeDataLine(const std::string& text, std::string& out);
    void readAck(const std::string& text, std::string& out);
    void sendReadBlock(std::string& out);
    int run(char letter, const std::vector<uint32_t>& args, const std::vector<std::string>& words,
            std::string& extra);
    void event(const std::string& text);

    // Host-visible memory: nullptr when the range is not mapped.
    uint8_t* ramAt(uint32_t address, uint32_t count);
    bool flashRange(uint32_t address, uint32_t count) const;
    uint8_t readByte(uint32_t address);
    bool readable(uint32_t address, uint32_t count);

    ChipOptions options_;
    uint8_t* flash_;
    uint8_t* ram_;
    std::vector<uint8_t> bootRom_;
    State state_;
    bool echo_ = true;
    bool unlocked_ = false;
    bool prepared_[kSectorCount] = {};
    std::string line_;
    bool overlong_ = false;
    unsigned resendLeft_;
    unsigned badReadLeft_;
    unsigned copies_ = 0;

    // Transfer in progress (W or R).
    uint32_t address_ = 0;
    uint32_t count_ = 0;
    uint32_t done_ = 0;           // bytes confirmed
    std::vector<uint8_t> block_;  // bytes since the last checksum
    int lines_ = 0;
    bool blockBad_ = false;
};

// Shared by the chip and its tests.
std::string uuencodeLine(const uint8_t* bytes, size_t n);
// Bytes of one line; false when the line is malformed.
bool uudecodeLine(const std::string& text, std::vector<uint8_t>& bytes);
uint32_t sectorStart(uint32_t sector);
uint32_t sectorOf(uint32_t address);

}  // namespace lpcsim
