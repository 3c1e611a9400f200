// USB discovery: every attached device of the family's vendor id whose
// serial-number string is eight hexadecimal digits.
#include <ctype.h>
#include <libusb.h>
#include <stdlib.h>

#include <atomic>

#include "common/base/cvDefs.h"
#include "common/discovery/internal/cvDiscoveryInternal.h"
#include "common/base/cvTrace.h"
#include "common/stream/internal/cvusb.h"

namespace cvdiscovery {

namespace {

constexpr int kSerialTextMax = 32;
constexpr int kSerialDigits = 8;
constexpr uint32_t kModelMask = 0xFF;  // the product id's low byte is the model

std::atomic<uint32_t> gRefused{0};  // of the latest USB enumeration

// The serial number of an eight-hex-digit text; false for anything else.
bool parseSerial(const unsigned char* text, int length, uint32_t& serial) {
    if (length != kSerialDigits) return false;
    for (int i = 0; i < length; ++i)
        if (!isxdigit(text[i])) return false;
    char digits[kSerialDigits + 1];
    for (int i = 0; i < length; ++i) digits[i] = static_cast<char>(text[i]);
    digits[kSerialDigits] = '\0';
    serial = static_cast<uint32_t>(strtoul(digits, nullptr, 16));
    return true;
}

// refused is set when the system would not let us open the device.
bool readSerial(libusb_device* device, const libusb_device_descriptor& descriptor, uint32_t& serial,
                bool& refused) {
    if (descriptor.iSerialNumber == 0) return false;
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(device, &handle);
    if (opened != 0) {
        refused = opened == LIBUSB_ERROR_ACCESS;
        return false;
    }
    unsigned char text[kSerialTextMax + 1] = {};
    const int length =
        libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, kSerialTextMax);
    libusb_close(handle);
    return parseSerial(text, length, serial);
}

}  // namespace

uint32_t enumerateUSB(cvDiscoveryCallback callback, void* reference) {
    if (Corvel_libusb_init() != cvErrNone) return 0;
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(Corvel_libusb_context(), &devices);
    if (count < 0) return 0;
    uint32_t accepted = 0;
    uint32_t refusedCount = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(devices[i], &descriptor) != 0) continue;
        if (descriptor.idVendor != CV_USB_VENDOR_ID || (descriptor.idProduct & CV_USB_PRODUCT_RESERVED_BIT))
            continue;
        uint32_t serial = 0;
        bool refused = false;
        if (!readSerial(devices[i], descriptor, serial, refused)) {
            if (refused) ++refusedCount;
            cvTrace(CV_TRACE_DISCOVERY, "discovery: USB device %04X %s\n", descriptor.idProduct,
                    refused ? "may not be opened (permissions)" : "without a usable serial number");
            continue;
        }
        linkSpec spec{};
        spec.type = linkTypeUSB;
        spec.serialNumber = serial;
        spec.model = descriptor.idProduct & kModelMask;
        spec.usbSerialNumber = serial;
        bool success = false;
        const bool goOn = callback(&spec, &success, reference);
        if (success) ++accepted;
        if (!goOn) break;
    }
    libusb_free_device_list(devices, 1);
    gRefused = refusedCount;
    return accepted;
}

}  // namespace cvdiscovery

extern "C" uint32_t cvDiscovery_GetUSBRefusedCount(void) { return cvdiscovery::gRefused.load(); }
