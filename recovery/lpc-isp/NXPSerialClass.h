// Client of the in-system-programming dialogue that the boot ROM of LPC17xx
// processors speaks over a serial port: ASCII command lines, one status line
// per command, data in uuencoded lines with decimal checksum lines.
//
// The serial stream never blocks, so the client sleeps for the expected
// transfer time and then polls; every read loop has a fixed bound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/cvErrors.h"
#include "common/stream/cvStream.h"

class NXPSerialClass {
  public:
    static constexpr int MAX_ERROR = 20;
    static const char* const ERROR_TEXT[MAX_ERROR + 1];
    static constexpr int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_BYTES_PER_LINE = 45;
    static constexpr int MAX_READ_RETRY = 3;
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;
    static constexpr const char* CRYSTAL_KEY = "Crystal";

    // Largest uuencoded line: length character, 15 groups of four, NUL.
    static constexpr size_t UU_LINE_SIZE = 1 + (MAX_BYTES_PER_LINE / 3) * 4 + 1;

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    cvErr Connect(const char* port, uint32_t baud);
    cvErr Disconnect();

    cvErr Sync();
    cvErr GetBootLoaderVersion(int& major, int& minor);
    cvErr GetPartNumber(long long& part);
    cvErr GetDeviceID();
    cvErr ExecuteFrom(uint32_t address);
    cvErr SetEcho(bool on);
    cvErr SetBaudRate(uint32_t rate);
    cvErr Unlock();
    cvErr Prepare(uint32_t first, uint32_t last);
    cvErr Erase(uint32_t first, uint32_t last);
    cvErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
    cvErr Write(uint32_t address, uint32_t count, const uint8_t* data);
    cvErr CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count);
    // "M a b n": compares n bytes at two word-aligned addresses. A failing status gives cvErrParam;
    // on COMPARE_ERROR (10) *mismatch takes the offset the chip reports after the status line
    // (the first differing byte), or stays untouched when that line does not come.
    cvErr Compare(uint32_t address1, uint32_t address2, uint32_t count, uint32_t* mismatch = nullptr);
    // Sends ESC, on which the boot ROM drops any unfinished command (a write's data phase
    // included) and waits for a new command line. Nothing is read back.
    cvErr Abort();
    // Brings a ROM out of a write's data phase left by a host that was cut off, using only the
    // write's own rules, so it works on a ROM that does not know ESC: ends the pending line (with
    // ESC, which such a ROM takes as part of it), then sends lines of one zero byte, which can never
    // overrun the remaining count, and a "0" checksum line where the ROM's answers show its checksum
    // point. Ends when a line is answered with a status line (the ROM reads commands again):
    // cvErrNone. cvErrNotReady when nothing answers where a ROM in a data phase would have to;
    // cvErrTimeout when the line or time bound runs out. *sent (optional) takes the bytes sent.
    cvErr LeaveDataPhase(size_t* sent = nullptr);

    bool echo() const { return echo_; }
    uint32_t baudRate() const { return baudRate_; }
    const char* portName() const { return portName_; }
    // The four words of the last GetDeviceID, in the order the chip sent them.
    const uint32_t* deviceSerialNumber() const { return deviceSerial_; }

    static uint32_t sum(const uint8_t* bytes, size_t n);
    static char uuchar(unsigned v);
    // Encodes up to MAX_BYTES_PER_LINE bytes into text (UU_LINE_SIZE chars);
    // returns the number of bytes consumed.
    static size_t uuencode(char* text, const uint8_t* bytes, size_t n);
    // Decodes one line (ended by NUL, CR or LF) into bytes; returns the count
    // the line announces, or 0 when that exceeds capacity.
    static size_t uudecode(uint8_t* bytes, size_t capacity, const char* text);
    static uint32_t CopyLength(uint32_t n);
    static uint32_t SectorFromAddress(uint32_t address);
    static const char* GetErrorText(const char* line);
    // Milliseconds that n + 2 characters of 9 bit times take at baud.
    static uint32_t WAIT_TIME_MS(uint32_t n, uint32_t baud);

  private:
    cvErr Send(const char* text, size_t length, bool readEcho);
    cvErr SendCommand(const char* text, int waitMs);
    cvErr GetEcho(const char* expected, size_t n, size_t& count);
    cvErr GetLine(char* buffer, size_t size, size_t& count, int tries);
    cvErr Response(char* buffer, size_t size, size_t& count, const char* expected, size_t n);
    // Sends a command and reads its status line; cvErrParam on a failing status, whose
    // name is logged with errorFormat under package.
    cvErr Command(const char* text, const char* errorFormat, unsigned package);
    cvErr Command(const char* text);  // "Error response ==>[%s]\n" among the errors
    // As Command; statusCode takes the code of a status line (-1 when none came).
    cvErr Command(const char* text, const char* errorFormat, unsigned package, long& statusCode);
    // The status digits of a line read after a command; empty when the line is not a status line.
    bool StatusOf(const char* line, size_t count, char* status, size_t size) const;
    // Reads one line that must hold a number only; false when it does not.
    bool ReadNumberLine(unsigned long long& value, bool& negative);
    // What a ROM sent back for the lines of LeaveDataPhase, waiting up to waitMs for the first answer.
    enum class Answer { None, Accepted, Resend, Status };
    Answer NextAnswer(uint32_t waitMs);

    cvStream* stream_ = nullptr;
    bool echo_ = true;
    uint32_t baudRate_ = 0;
    char portName_[2048] = {};
    uint32_t deviceSerial_[4] = {};
};
