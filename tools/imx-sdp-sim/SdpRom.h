// The boot ROM's side of the serial download protocol over a UART: host bytes in,
// answer bytes out, a sparse RAM model, and injectable faults. No I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace imxsim {

enum class Fault {
    None,
    BadStatus,    // a write ends with a status other than "complete"
    Silent,       // nothing is ever answered
    StrayByte,    // one byte is sent while write data is still coming in
    ShortAnswer,  // every answer is cut to its first three bytes
    Garbage,      // every answer's bytes are replaced by noise
};

std::optional<Fault> ParseFault(const std::string& name);

class SdpRom {
  public:
    static constexpr uint32_t kHabClosed = 0x12343412;
    static constexpr uint32_t kHabOpen = 0x56787856;
    static constexpr uint32_t kWriteComplete = 0x88888888;
    static constexpr uint32_t kRegisterWritten = 0x128A8A12;
    static constexpr uint32_t kAck = 0xF0F0F0F0;
    static constexpr uint32_t kBadStatus = 0x33333333;
    static constexpr uint8_t kStrayByte = 0x5A;
    // Registers holding the chip's unique id, preset so a fingerprint can be read.
    static constexpr uint32_t kUidLow = 0x401F4410;
    static constexpr uint32_t kUidHigh = 0x401F4420;
    // Largest write or read one command may ask for; larger counts are refused.
    static constexpr uint32_t kMaxTransfer = 16u << 20;
    static constexpr size_t kMaxPages = 8192;  // 32 MiB of touched RAM

    SdpRom();

    // Takes bytes from the host; returns what the ROM sends back.
    std::vector<uint8_t> feed(const uint8_t* data, size_t size);

    void setFault(Fault fault) { fault_ = fault; }
    void setHabClosed(bool closed) { habClosed_ = closed; }
    // A started loader that greets on the line; a real ROM's loader need not, and hosts such as
    // imx_uart read anything after the jump's answer as its status.
    void setBanner(bool on) { banner_ = on; }
    std::vector<uint8_t> readMemory(uint32_t address, size_t size) const;
    void writeMemory(uint32_t address, const uint8_t* data, size_t size);
    std::optional<uint32_t> jumpAddress() const { return jump_; }
    // Counts for reports: commands taken, file bytes written, association handshakes.
    uint64_t commands() const { return commands_; }
    uint64_t fileBytes() const { return fileBytes_; }
    uint64_t associations() const { return associations_; }
    // A line for the trace of each command taken, cleared by the caller.
    std::vector<std::string>& trace() { return trace_; }

  private:
    enum class State { Command, WriteData, DcdData, Jumped };

    void command(std::vector<uint8_t>& out);
    void finishWrite(std::vector<uint8_t>& out);
    void finishDcd(std::vector<uint8_t>& out);
    void answer(std::vector<uint8_t>& out, std::vector<uint8_t> bytes);
    void putMode(std::vector<uint8_t>& bytes) const;
    static void putWord(std::vector<uint8_t>& bytes, uint32_t word);
    void writeRegister(uint32_t address, uint8_t format, uint32_t value);

    State state_ = State::Command;
    Fault fault_ = Fault::None;
    bool habClosed_ = false;
    bool banner_ = false;
    std::vector<uint8_t> pending_;  // command bytes collected so far
    uint32_t address_ = 0;
    uint32_t remaining_ = 0;
    bool strayPending_ = false;
    std::vector<uint8_t> dcd_;
    std::optional<uint32_t> jump_;
    uint32_t errorStatus_ = kAck;
    uint64_t commands_ = 0;
    uint64_t fileBytes_ = 0;
    uint64_t associations_ = 0;
    uint32_t noise_ = 0x2545F491;
    std::map<uint32_t, std::array<uint8_t, 4096>> pages_;
    std::vector<std::string> trace_;
};

}  // namespace imxsim
