// Devices of the family that appear on USB while a program waits for them: libusb's hotplug
// notification where libusb has it, otherwise a rescan of the bus every second. Devices attached
// when the watch starts are not reported; each one attached later is reported once, with its
// serial-number text read after the notification (a hotplug callback may do no I/O itself).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "common/base/cvErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cvUsbWatch cvUsbWatch;

enum {
    cvUsbWatchMode_Auto = 0,    // hotplug when libusb has it, else rescans
    cvUsbWatchMode_Rescan = 1,  // rescans even where hotplug works
};

// The rescan fallback looks at the bus this often.
#define CV_USB_WATCH_RESCAN_MS 1000

// One device that appeared.
typedef struct {
    uint8_t bus;
    uint8_t address;
    uint16_t productId;
    // Its serial-number string (empty when it has none); valid when openError is 0.
    char serialText[52];
    // libusb's error when the device could not be opened or its serial number read; 0 otherwise.
    int openError;
    const char* openErrorName;  // libusb's name for it, when there is one
} cvUsbArrival;

// Starts watching (the shared libusb context is made when needed). cvErrInitialization when libusb
// cannot be set up, cvErrResource when the watch cannot be made.
cvErr cvUsbWatch_Start(int mode, cvUsbWatch** watch);
// True when arrivals come from hotplug notifications, false when from rescans.
bool cvUsbWatch_UsesHotplug(const cvUsbWatch* watch);
// The next device that appeared, waiting at most waitMs for one: cvErrNone with the arrival filled,
// cvErrTimeout when none appeared. A device that is gone again before it could be looked at is
// passed over. cvErrParam for a bad watch or arrival.
cvErr cvUsbWatch_Next(cvUsbWatch* watch, uint32_t waitMs, cvUsbArrival* arrival);
// Stops watching, drops what was not taken yet, frees the watch and nulls *watch.
void cvUsbWatch_Stop(cvUsbWatch** watch);

#ifdef __cplusplus
}
#endif
