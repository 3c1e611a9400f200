// Places a loader in an i.MX processor's RAM through its boot ROM's serial download
// protocol and starts it. The transport (HID or serial) is given with setLoader().
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "recovery/imx-sdp/SDPLoader_Interface.h"

class SDPLoader {
  public:
    // Result codes of init(), writeLoader() and getFingerprint().
    static constexpr unsigned kOk = 0;
    static constexpr unsigned kNoTransport = 1;
    static constexpr unsigned kNotAlive = 2;
    static constexpr unsigned kDataInterrupted = 3;
    static constexpr unsigned kTransferFailed = 4;
    static constexpr unsigned kSendFailed = 5;  // the transport could not deliver a packet
    static constexpr unsigned kOpenFailed = 6;
    static constexpr unsigned kNoRegisterWord = 7;

    // Status words, little-endian in the answers.
    static constexpr uint32_t kStatusComplete = 0x88888888;
    static constexpr uint32_t kStatusAck = 0xF0F0F0F0;
    static constexpr uint32_t kHabClosed = 0x12343412;
    static constexpr uint32_t kHabOpen = 0x56787856;

    // Registers read by getFingerprint (low and high half of the value).
    static constexpr uint32_t kFingerprintLow = 0x401F4410;
    static constexpr uint32_t kFingerprintHigh = 0x401F4420;

    static constexpr size_t kPacketSize = 17;
    static constexpr size_t kMaxDataPerPacket = 1024;
    static constexpr unsigned kAnswerTimeoutMs = 100;
    static constexpr int kAliveAttempts = 5;

    SDPLoader() = default;
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership; false (nothing taken) for a null transport or when one is already set.
    bool setLoader(SDPLoader_Interface* transport);
    unsigned init();
    unsigned writeLoader(std::vector<uint8_t> image, unsigned address);
    void startLoader(unsigned address);
    unsigned getFingerprint(uint64_t& value);

    // The security mode word of the last answer that carried one (kHabOpen, kHabClosed or
    // whatever the chip sent); 0 before any.
    uint32_t securityMode() const { return securityMode_; }

    // Command packets as sent (report id 1, then the 16 command bytes, big-endian fields).
    static void _createStatusPacket(std::vector<uint8_t>& packet);
    static void _createWriteFilePacket(std::vector<uint8_t>& packet, uint32_t address, uint32_t count);
    static void _createJumpPacket(std::vector<uint8_t>& packet, uint32_t address);
    static void _create4ByteReadRegisterPacket(std::vector<uint8_t>& packet, uint32_t address);

  private:
    bool _isConnectionAlive();
    static void _fillCommand(std::vector<uint8_t>& packet);
    bool _expectResponse(const std::vector<uint8_t>& answer, uint32_t& word);
    bool _expectSuccess(const std::vector<uint8_t>& answer);
    bool _expectAck(const std::vector<uint8_t>& answer);
    static void _printBuffer(const std::vector<uint8_t>& buffer);
    ssize_t _read(std::vector<uint8_t>& answer, unsigned timeoutMs);
    void _noteMode(const std::vector<uint8_t>& answer);

    std::unique_ptr<SDPLoader_Interface> transport_;
    uint32_t securityMode_ = 0;
};
