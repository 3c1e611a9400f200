// The four identifiers a processor reports in recovery mode; the server finds the device by them.
#pragma once

#include <cstdint>

struct Fingerprint {
    uint32_t word0 = 0;
    uint32_t word1 = 0;
    uint32_t word2 = 0;
    uint32_t word3 = 0;
};
