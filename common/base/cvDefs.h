// Shared definitions of the device library's C layer: device models and the
// family's USB identity.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// USB vendor id of the device family; USB stream opening and USB discovery
// both compare against this one value.
#define CV_USB_VENDOR_ID 0x2A19u
// Product ids with this bit set are not normal-mode devices.
#define CV_USB_PRODUCT_RESERVED_BIT 0x8000u

// Returns the static model name, or "Unknown" for a number not in the table.
const char* cvDefs_GetModelName(uint32_t model);

#ifdef __cplusplus
}
#endif
