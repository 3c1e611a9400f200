// USB streams: the stream table over one cvusb device record.
#include <new>

#include "common/stream/cvStream.h"
#include "common/stream/internal/cvusb.h"

namespace {

// Valid accepts a record only while check holds this value; UsbDelete zeroes check before freeing
// it.
constexpr uint16_t kUsbStreamMagic = 0xDEAD;

// Owns the cvusb record made in cvStream_CreateUSB and released through cvusb_Destroy in
// UsbDelete.
struct UsbStream {
    uint32_t serialNumber;
    cvusb* device;
    uint16_t check;
};

bool Valid(const UsbStream* s) { return s != nullptr && s->check == kUsbStreamMagic; }

cvErr UsbGet(void* reference, uint8_t* byte) {
    auto* s = static_cast<UsbStream*>(reference);
    if (!Valid(s)) return cvErrParam;
    return cvusb_Read(s->device, byte);
}

cvErr UsbWrite(void* reference, const uint8_t* bytes, uint32_t length) {
    auto* s = static_cast<UsbStream*>(reference);
    if (!Valid(s)) return cvErrParam;
    return cvusb_Write(s->device, bytes, length);
}

// Registered as the stream's wait procedure only after cvusb_Open succeeds and the stream exists.
cvErr UsbWait(void* reference, uint32_t timeoutMs) {
    auto* s = static_cast<UsbStream*>(reference);
    if (!Valid(s)) return cvErrParam;
    return cvusb_Wait(s->device, timeoutMs);
}

void UsbWake(void* reference) {
    auto* s = static_cast<UsbStream*>(reference);
    if (Valid(s)) cvusb_Wake(s->device);
}

cvErr UsbPut(void* reference, uint8_t byte) { return UsbWrite(reference, &byte, 1); }

cvErr UsbDelete(void* reference) {
    auto* s = static_cast<UsbStream*>(reference);
    if (!Valid(s)) return cvErrParam;
    // The record goes even when closing reports a failure: nothing could use it again.
    cvErr rc = cvusb_Destroy(&s->device);
    s->check = 0;
    delete s;
    return rc;
}

}  // namespace

extern "C" cvErr cvStream_CreateUSB(uint32_t serialNumber, cvStream** stream) {
    if (serialNumber == 0 || stream == nullptr) return cvErrParam;
    *stream = nullptr;
    // A failed allocation here gives cvErrMemory, while a failed cvusb_Create gives cvErrResource.
    auto* s = new (std::nothrow) UsbStream{serialNumber, nullptr, kUsbStreamMagic};
    if (s == nullptr) return cvErrMemory;
    s->device = cvusb_Create();
    if (s->device == nullptr) {
        delete s;
        return cvErrResource;
    }
    // Open comes before cvStream_Create, so a device that cannot be opened never gets a stream.
    cvErr rc = cvusb_Open(s->device, serialNumber);
    if (rc == cvErrNone) {
        *stream = cvStream_Create(UsbGet, UsbPut, UsbWrite, UsbDelete, s);
        if (*stream == nullptr) rc = cvErrMemory;
        else cvStream_SetWaitProcs(*stream, UsbWait, UsbWake);
    }
    // Every failure after the record exists, from opening or from making the stream, goes through
    // UsbDelete, which destroys the device record and frees s.
    if (rc != cvErrNone) UsbDelete(s);
    return rc;
}
