/*
 * Packs and unpacks 32-bit firmware version words in two layouts, tells them apart by their top
 * byte, and reports the program's own version, text and feature table fixed at compile time.
 */
#include "common/base/cvVersion.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "updater_version.h"

namespace {

// Top byte of current-layout words; its high nibble 2 and low nibble 15 are what
// cvVersion_IsLegacyFormat reads as not legacy.
constexpr uint32_t kCurrentMarker = 0x2F;
constexpr const char* kPhaseSeparator = ".";

struct Feature {
    const char* name;
    const char* description;
};

constexpr Feature kFeatures[] = {
    {"VERSION", "Version Query API"},
};

}  // namespace

extern "C" {

uint32_t cvVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    // Versions above 2.14 take the current layout: Pack(2, 15, 3) gives 0x2F020F03, while Pack(1,
    // 4, 7) gives the legacy 0x14000007.
    if (major > 2 || (major == 2 && minor > 14)) {
        return (kCurrentMarker << 24) | (uint32_t(major) << 16) | (uint32_t(minor) << 8) | patch;
    }
    return (uint32_t(major) << 28) | (uint32_t(minor & 0x0F) << 24) | patch;
}

bool cvVersion_IsLegacyFormat(uint32_t word) {
    const uint32_t high = word >> 28;
    const uint32_t low = (word >> 24) & 0x0F;
    // Legacy words are those whose top nibbles read as a major below 2, or major 2 with minor
    // below 15; 0x2E000005 (2.14.5) is legacy, 0x2F020F03 is not.
    return high < 2 || (high == 2 && low < 15);
}

uint8_t cvVersion_ParseMajor(uint32_t word) {
    // For a current word the uint8_t cast keeps only the major byte: 0x2F030100 >> 16 is 0x2F03,
    // cast to 3.
    return cvVersion_IsLegacyFormat(word) ? uint8_t(word >> 28) : uint8_t(word >> 16);
}

uint8_t cvVersion_ParseMinor(uint32_t word) {
    return cvVersion_IsLegacyFormat(word) ? uint8_t((word >> 24) & 0x0F) : uint8_t(word >> 8);
}

uint32_t cvVersion_ParsePatch(uint32_t word) {
    return cvVersion_IsLegacyFormat(word) ? (word & 0x00FFFFFF) : (word & 0xFF);
}

int cvVersion_ParseString(uint32_t word, char* buffer, size_t size) {
    return snprintf(buffer, size, "%d.%d.%d", int(cvVersion_ParseMajor(word)),
                    int(cvVersion_ParseMinor(word)), int(cvVersion_ParsePatch(word)));
}

bool cvVersion_IsAtLeastCompare(uint8_t majorA, uint8_t minorA, uint8_t patchA, uint8_t majorB,
                                uint8_t minorB, uint8_t patchB) {
    // Compares major, then minor, then patch; 2.15.0 against 2.14.9 is decided at the minor,
    // giving true.
    if (majorA != majorB) return majorA > majorB;
    if (minorA != minorB) return minorA > minorB;
    return patchA >= patchB;
}

uint8_t cvVersion_GetMajor(void) { return UPDATER_VERSION_MAJOR; }
uint8_t cvVersion_GetMinor(void) { return UPDATER_VERSION_MINOR; }
uint8_t cvVersion_GetPatch(void) { return UPDATER_VERSION_PATCH; }

const char* cvVersion_GetString(void) {
    // A function-local static makes the first call safe from any thread.
    static const char* const text = [] {
        // Room for 14 characters; three values up to 255 with two dots need at most 11.
        static char buffer[15];
        memset(buffer, 0, sizeof buffer);
        snprintf(buffer, sizeof buffer, "%d.%d%s%d", int(cvVersion_GetMajor()), int(cvVersion_GetMinor()),
                 kPhaseSeparator, int(cvVersion_GetPatch()));
        return buffer;
    }();
    return text;
}

bool cvVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return cvVersion_IsAtLeastCompare(cvVersion_GetMajor(), cvVersion_GetMinor(), cvVersion_GetPatch(), major,
                                      minor, patch);
}

bool cvVersion_HasFeature(const char* name) {
    if (name == nullptr) return false;
    for (const Feature& feature : kFeatures) {
        if (strcmp(feature.name, name) == 0) return true;
    }
    return false;
}

char* cvVersion_GetFeatureList(void) {
    try {
        std::string text;
        for (const Feature& feature : kFeatures) {
            if (!text.empty()) text += "\n";
            text += feature.name;
            text += " - ";
            text += feature.description;
        }
        // One extra byte for the terminating null; with the single table entry the text is
        // "VERSION - Version Query API".
        char* result = static_cast<char*>(malloc(text.size() + 1));
        if (result == nullptr) return nullptr;
        memcpy(result, text.c_str(), text.size() + 1);
        return result;
    } catch (...) {
        return nullptr;
    }
}

void cvVersion_DestroyFeatureList(char** list) {
    if (list == nullptr) return;
    free(*list);
    *list = nullptr;
}

}  // extern "C"
