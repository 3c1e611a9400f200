// USB discovery: every attached device of the family's vendor id whose
// serial-number string is eight hexadecimal digits.
#include <ctype.h>
#include <libusb.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "common/base/cvDefs.h"
#include "common/base/cvTrace.h"
#include "common/discovery/internal/cvDiscoveryInternal.h"
#include "common/stream/internal/cvusb.h"

namespace cv {

namespace {

constexpr int kSerialDigits = 8;
constexpr uint32_t kModelMask = 0xFF;  // the product id's low byte is the model

std::atomic<uint32_t> gRefused{0};  // of the latest USB enumeration

// The serial number of an eight-hex-digit text; false for anything else.
bool parseSerial(const char* text, uint32_t& serial) {
    if (strlen(text) != kSerialDigits) return false;
    for (int i = 0; i < kSerialDigits; ++i)
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    serial = static_cast<uint32_t>(strtoul(text, nullptr, 16));
    return true;
}

}  // namespace

uint32_t enumerateUSB(cvDiscoveryCallback callback, void* reference) {
    // The callback runs after the walk, with no device held open.
    std::vector<linkSpec> found;
    uint32_t refusedCount = 0;
    if (!usbWalk([&](const UsbCandidate& candidate) {
            uint32_t serial = 0;
            if (candidate.handle == nullptr || !parseSerial(candidate.serialText, serial)) {
                // refused: the system would not let us open the device.
                const bool refused = candidate.handle == nullptr &&
                                     candidate.openError == LIBUSB_ERROR_ACCESS &&
                                     candidate.descriptor.iSerialNumber != 0;
                if (refused) ++refusedCount;
                cvTrace(CV_TRACE_DISCOVERY, "discovery: USB device %04X %s\n", candidate.descriptor.idProduct,
                        refused ? "may not be opened (permissions)" : "without a usable serial number");
                return false;
            }
            linkSpec spec{};
            spec.type = linkTypeUSB;
            spec.serialNumber = serial;
            spec.model = candidate.descriptor.idProduct & kModelMask;
            spec.usbSerialNumber = serial;
            found.push_back(spec);
            return false;
        }))
        return 0;
    gRefused = refusedCount;
    CallbackTally tally(callback, reference);
    for (const linkSpec& spec : found)
        if (!tally.report(spec)) break;
    return tally.accepted();
}

}  // namespace cv

extern "C" uint32_t cvDiscovery_GetUSBRefusedCount(void) { return cv::gRefused.load(); }
