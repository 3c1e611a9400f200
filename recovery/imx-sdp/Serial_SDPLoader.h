// Serial download protocol over a serial port (115200 bit/s, 8N1, raw). Packets go out
// without their report id; answers arrive as bare words.
#pragma once

#include <chrono>
#include <memory>

#include "recovery/imx-sdp/SDPLoader_Interface.h"

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    static constexpr unsigned kBaudRate = 115200;
    static constexpr unsigned kBitsPerByte = 10;  // start, 8 data, stop
    static constexpr unsigned kSettleMs = 1000;
    // Slack allowed beyond the line-rate time of a transfer before it counts as stalled.
    static constexpr std::chrono::milliseconds kDrainMargin{250};
    static constexpr std::chrono::milliseconds kWriteStallMargin{2000};
    // More than any answer of the protocol; a line that keeps talking is cut off here.
    static constexpr size_t kMaxAnswer = 4096;

    // `path` must outlive the transport. `settleMs` is the pause after the line is set up.
    explicit Serial_SDPLoader(const char* path, unsigned settleMs = kSettleMs);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    ssize_t readData(std::vector<uint8_t>& into, unsigned timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index, uint32_t& word) override;
    bool waitUntilSent() override;
    bool getModeFromBuffer(const std::vector<uint8_t>& answer, uint32_t& word) override;

    // Time a number of bytes needs on the line.
    static std::chrono::microseconds lineTime(size_t bytes);

  private:
    struct Record;
    std::unique_ptr<Record> record_;
};
