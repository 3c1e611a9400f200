/*
 * Reads the wall and monotonic clocks in milliseconds, and sleeps a count of milliseconds cut into
 * pieces under one second, each resumed after signal interruptions.
 */
#include "common/base/cvTime.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

namespace {

// Longest piece slept in one call, as usleep would accept it.
constexpr uint64_t kMaxPieceMicros = 999999;

void sleepMicros(uint64_t micros) {
    // Splits into whole seconds and nanoseconds; 1500000 microseconds gives 1 s and 500000000 ns.
    timespec request{time_t(micros / 1000000), long((micros % 1000000) * 1000)};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace

extern "C" {

uint64_t cvTime_GetMSTicks(void) {
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) return 0;
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_usec) / 1000;
}

uint64_t cvTime_GetMonotonicMS(void) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

cvErr cvTime_MSSleep(uint32_t milliseconds) {
    uint64_t left = uint64_t(milliseconds) * 1000;
    while (left > 0) {
        // 2500 ms is 2500000 microseconds, slept as 999999, 999999 and 500002.
        const uint64_t piece = left < kMaxPieceMicros ? left : kMaxPieceMicros;
        sleepMicros(piece);
        left -= piece;
    }
    return cvErrNone;
}

}  // extern "C"
