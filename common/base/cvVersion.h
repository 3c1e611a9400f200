// Firmware version words and the library's own version and feature list.
//
// A version word is either the current layout 0x2F MM mm pp (marker, major,
// minor, patch) or the legacy layout M m pppppp (4-bit major, 4-bit minor,
// 24-bit patch).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t cvVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);
bool cvVersion_IsLegacyFormat(uint32_t word);
uint8_t cvVersion_ParseMajor(uint32_t word);
uint8_t cvVersion_ParseMinor(uint32_t word);
// 24 bits wide for legacy words, 8 bits otherwise.
uint32_t cvVersion_ParsePatch(uint32_t word);
// Formats "major.minor.patch" into buffer (truncated to size); returns the
// snprintf result.
int cvVersion_ParseString(uint32_t word, char* buffer, size_t size);
// True when version A >= version B.
bool cvVersion_IsAtLeastCompare(uint8_t majorA, uint8_t minorA, uint8_t patchA, uint8_t majorB,
                                uint8_t minorB, uint8_t patchB);

// The library's own version (the program's version).
uint8_t cvVersion_GetMajor(void);
uint8_t cvVersion_GetMinor(void);
uint8_t cvVersion_GetPatch(void);
const char* cvVersion_GetString(void);
bool cvVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);
bool cvVersion_HasFeature(const char* name);
// Newly allocated "NAME - Description" lines joined by "\n"; null when memory
// is short. Free with cvVersion_DestroyFeatureList.
char* cvVersion_GetFeatureList(void);
void cvVersion_DestroyFeatureList(char** list);

#ifdef __cplusplus
}
#endif
