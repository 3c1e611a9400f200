/*
 * Allocates, copies and frees linkSpec records for the C interface: creation checks the type and
 * zero-fills the record with calloc, copying duplicates all 128 bytes, and destroying frees the
 * record and nulls the caller's pointer, so a second destroy returns cvErrParam.
 */
#include "common/discovery/cvLinkSpec.h"

#include <stdlib.h>
#include <string.h>

extern "C" {

// The range test depends on the four types being numbered 1 to 4 with no gaps.
int cvLinkType_IsValid(linkType type) { return type >= linkTypeUSB && type <= linkTypeSkylanClient; }

linkSpec* cvLinkSpec_Create(linkType type) {
    if (!cvLinkType_IsValid(type)) return nullptr;
    auto* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
    if (spec) spec->type = type;
    return spec;
}

linkSpec* cvLinkSpec_Copy(const linkSpec* spec) {
    if (!spec) return nullptr;
    auto* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
    if (copy) memcpy(copy, spec, sizeof(linkSpec));
    return copy;
}

cvErr cvLinkSpec_Destroy(linkSpec** spec) {
    if (!spec || !*spec) return cvErrParam;
    free(*spec);
    *spec = nullptr;
    return cvErrNone;
}

}  // extern "C"
