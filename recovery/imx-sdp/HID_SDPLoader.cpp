/*
 * Carries serial download packets over hidapi: init opens the device once, writeData sends a whole
 * report, readData gathers input reports into one answer, and the two parsers pull the mode and
 * status words out of that answer. A full answer is a 5-byte mode report followed by a 65-byte
 * status report, 70 bytes in all, which is the layout getDataFromBuffer checks.
 */
#include "recovery/imx-sdp/HID_SDPLoader.h"

#include <hidapi.h>

#include <climits>

#include "output/Log.h"

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId)
    : vendorId_(vendorId), productId_(productId) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (handle_ != nullptr) hid_close(handle_);
    // hid_exit only pairs with a hid_init that succeeded.
    if (hidInitialised_) hid_exit();
}

bool HID_SDPLoader::init() {
    if (handle_ != nullptr) return true;
    if (!hidInitialised_) {
        // hidInitialised_ stays set when hid_open fails, so a retried init opens again without a
        // second hid_init.
        if (hid_init() != 0) return false;
        hidInitialised_ = true;
    }
    handle_ = hid_open(vendorId_, productId_, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
    return handle_ != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    if (handle_ == nullptr || packet.empty()) return -1;
    return hid_write(handle_, packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& into, unsigned timeoutMs) {
    if (handle_ == nullptr) return 0;
    // Timeouts above INT_MAX are clamped to fit hid_read_timeout's int parameter.
    const int timeout = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    ssize_t total = 0;
    for (int report = 0; report < kMaxReportsPerRead; ++report) {
        unsigned char buffer[kReportSize];
        int n = hid_read_timeout(handle_, buffer, sizeof buffer, timeout);
        // The loop ends at the first read that times out (0) or fails, so a call that already got
        // both answer reports still waits its timeout once more.
        if (n <= 0) break;
        size_t keep = static_cast<size_t>(n);
        // A mode report is cut to its 5 bytes so the status report that follows starts at index 5.
        if (buffer[0] == kModeReport && keep > kModeReportSize) keep = kModeReportSize;
        into.insert(into.end(), buffer, buffer + keep);
        total += static_cast<ssize_t>(keep);
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index, uint32_t& word) {
    // Report 3 then report 4: in any other order the bytes are not a status.
    if (answer.size() != kAnswerSize || index > 15) return false;
    if (answer[0] != kModeReport || answer[kModeReportSize] != kStatusReport) return false;
    uint32_t w = 0;
    // Status bytes start at 6, after the 5 mode bytes and the status report's id; word is ORed
    // into, not replaced.
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(answer[index + 6 + i]) << (8 * i);
    word |= w;
    return true;
}

bool HID_SDPLoader::getModeFromBuffer(const std::vector<uint8_t>& answer, uint32_t& word) {
    if (answer.size() < kModeReportSize || answer[0] != kModeReport) return false;
    word = answer[1] | answer[2] << 8 | answer[3] << 16 | static_cast<uint32_t>(answer[4]) << 24;
    return true;
}
