// The four identifiers a processor reports in recovery mode; the server finds the device by them.
#pragma once

#include <cstdint>

struct Fingerprint {
    // Which boot ROM answered: the words mean different things for each, so the kind travels with them.
    enum Chip : uint8_t { CHIP_UNKNOWN = 0, CHIP_IMX = 1, CHIP_LPC = 2 };

    uint32_t word0 = 0;
    uint32_t word1 = 0;
    uint32_t word2 = 0;
    uint32_t word3 = 0;
    Chip chip = CHIP_UNKNOWN;
};

// The chip kind as the user reads it.
inline const char* FingerprintChipName(Fingerprint::Chip chip) {
    switch (chip) {
        case Fingerprint::CHIP_LPC:
            return "LPC (serial ISP)";
        case Fingerprint::CHIP_IMX:
            return "i.MX (serial download)";
        default:
            return "unknown";
    }
}
