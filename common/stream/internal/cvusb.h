// One Corvel device reached over USB: through libusb (vendor interface, bulk
// endpoints) or through the devices' kernel driver's character node. Also the
// process-wide libusb context shared by USB streams and USB discovery.
#pragma once

#include <stdint.h>

#include "common/base/cvErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

struct libusb_context;
typedef struct cvusb cvusb;

// The vendor interface that carries the packet protocol.
#define CV_USB_INTERFACE_CLASS 255
#define CV_USB_INTERFACE_SUBCLASS 0x88
#define CV_USB_INTERFACE_PROTOCOL 0x10

// Bulk OUT data goes out in chunks of at most this many bytes.
#define CV_USB_OUT_CHUNK 50
// One bulk IN transfer asks for at most this many bytes.
#define CV_USB_IN_TRANSFER 800
// Consecutive I/O errors tolerated before the device is marked failed.
#define CV_USB_TOLERATED_ERRORS 4

// The kernel driver's nodes are <dir>/corvel.XXXXXXXX, dir being /dev unless
// this environment variable names another directory.
#define CV_USB_DEVICE_DIR_ENV "CORVEL_DEVICE_DIR"

enum {
    cvusbMode_Kernel = 0,
    cvusbMode_Libusb = 1,
};

enum {
    cvusbState_Created = 1,
    cvusbState_Closed = 2,
    cvusbState_Opening = 3,
    cvusbState_Ready = 4,
    cvusbState_Failed = 5,
};

// Creates the shared libusb context once (cvErrInitialization on failure).
cvErr Corvel_libusb_init(void);
// The shared context, null before the first successful init.
struct libusb_context* Corvel_libusb_context(void);
// Releases the shared context.
void Corvel_libusb_exit(void);

// A new, unopened device record (state 1), or null.
cvusb* cvusb_Create(void);
// Opens the device with this serial number (kernel node first, else libusb).
cvErr cvusb_Open(cvusb* dev, uint32_t serialNumber);
// One byte: cvErrNotReady when none is available within the transfer time-out.
cvErr cvusb_Read(cvusb* dev, uint8_t* byte);
cvErr cvusb_Write(cvusb* dev, const uint8_t* bytes, uint32_t length);
// Sleeps at most timeoutMs until a read may find a byte (cvErrNone; also at
// once when the device is not open, so the read reports why) or cvusb_Wake
// is called (cvErrNotReady). The reading thread only.
cvErr cvusb_Wait(cvusb* dev, uint32_t timeoutMs);
// Ends the current or next cvusb_Wait at once; any thread.
void cvusb_Wake(cvusb* dev);
// Releases the device; the record stays and may be opened again.
cvErr cvusb_Close(cvusb* dev);
// Frees a record (closing it first when open) and nulls *dev.
cvErr cvusb_Destroy(cvusb** dev);

uint32_t cvusb_GetState(const cvusb* dev);
uint32_t cvusb_GetMode(const cvusb* dev);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <libusb.h>

#include <functional>

namespace cv {

// Longest serial-number text read from a device's string descriptor.
constexpr int kUsbSerialTextMax = 50;

// One attached device of the family during a walk. When the device could not
// be opened, handle is null and openError holds libusb's error; otherwise
// serialText is its serial number (empty when it has none or it cannot be read).
struct UsbCandidate {
    libusb_device* device;
    const libusb_device_descriptor& descriptor;
    libusb_device_handle* handle;
    int openError;
    const char* serialText;
};

// Opens, one after the other, every attached device with the family's vendor
// id and a normal-mode product id, and reads its serial number. visit returns
// true to keep the handle (the walk ends there) or false to have it closed and
// go on; it is also called for a device that could not be opened. False when
// libusb cannot be initialised or cannot list the devices.
bool usbWalk(const std::function<bool(const UsbCandidate&)>& visit);

}  // namespace cv
#endif
