// Millisecond clock and sleeping.
#pragma once

#include <stdint.h>

#include "common/base/cvErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

// Wall-clock milliseconds since the Unix epoch, 0 when the clock fails.
uint64_t cvTime_GetMSTicks(void);
// Monotonic milliseconds from an arbitrary origin; use it for time-outs.
uint64_t cvTime_GetMonotonicMS(void);
cvErr cvTime_MSSleep(uint32_t milliseconds);

#ifdef __cplusplus
}
#endif
