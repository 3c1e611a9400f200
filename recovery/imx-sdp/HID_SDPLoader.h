// Serial download protocol over USB HID (hidapi): command and data go out as output
// reports 1 and 2, answers come back as input reports 3 (security mode) and 4 (status).
#pragma once

#include <cstdint>

#include "recovery/imx-sdp/SDPLoader_Interface.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
  public:
    static constexpr uint16_t kVendorId = 0x1FC9;
    static constexpr uint16_t kProductId = 0x0130;
    static constexpr size_t kReportSize = 65;  // report id and 64 bytes
    static constexpr size_t kModeReportSize = 5;
    static constexpr size_t kAnswerSize = kModeReportSize + kReportSize;
    static constexpr uint8_t kModeReport = 3;
    static constexpr uint8_t kStatusReport = 4;
    // A device that keeps sending reports is cut off after this many in one read.
    static constexpr int kMaxReportsPerRead = 8;

    HID_SDPLoader(uint16_t vendorId = kVendorId, uint16_t productId = kProductId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    ssize_t readData(std::vector<uint8_t>& into, unsigned timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index, uint32_t& word) override;
    bool getModeFromBuffer(const std::vector<uint8_t>& answer, uint32_t& word) override;

  private:
    hid_device_* handle_ = nullptr;
    uint16_t vendorId_;
    uint16_t productId_;
    bool hidInitialised_ = false;
};
