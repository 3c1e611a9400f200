/*
 * Gives each error code a name and a description by indexing one table with the code, so row order
 * must match the enum values exactly. The static_assert catches a row added or removed without the
 * enum following, but not two rows swapped. Example: 15 yields "cvErrOverrun" and "Buffer/queue
 * overrun".
 */
#include "common/base/cvErrors.h"

namespace {

struct ErrorRow {
    const char* name;
    const char* description;
};

constexpr ErrorRow kErrors[] = {
    {"cvErrNone", "Success, no error"},
    {"cvErrMemory", "Memory allocation"},
    {"cvErrParam", "Invalid parameter"},
    {"cvErrNotFound", "Not found"},
    {"cvErrFileNameLength", "File name too long"},
    {"cvErrBusy", "Resource busy"},
    {"cvErrIO", "Input/Output error"},
    {"cvErrMode", "Invalid Mode"},
    {"cvErrWrite", "Write error"},
    {"cvErrRead", "Read error"},
    {"cvErrEOF", "End of file"},
    {"cvErrNotReady", "Not ready, no bytes available"},
    {"cvErrPermission", "Insufficient permissions"},
    {"cvErrRange", "Value out of range"},
    {"cvErrSize", "Invalid Size"},
    {"cvErrOverrun", "Buffer/queue overrun"},
    {"cvErrParse", "Parse error"},
    {"cvErrConfiguration", "Configuration error"},
    {"cvErrTimeout", "Timeout occurred"},
    {"cvErrInitialization", "Initialization error"},
    {"cvErrVersion", "Invalid version"},
    {"cvErrUnimplemented", "Functionality unimplemented"},
    {"cvErrDuplicate", "Duplicate request"},
    {"cvErrCancel", "Cancellation occurred, or did not complete"},
    {"cvErrPacket", "Packet byte invalid"},
    {"cvErrConnection", "Connection error"},
    {"cvErrIndexRange", "Index out of range"},
    {"cvErrShortCommand", "Corvel command to short"},
    {"cvErrInvalidEntity", "Invalid entity error"},
    {"cvErrInvalidOption", "Invalid option code"},
    {"cvErrResource", "Resource unavailable"},
    {"cvErrMedia", "Media error"},
    {"cvErrAsyncReturn", "Asynchronous return error"},
    {"cvErrStreamStale", "Stream value is stale"},
    {"cvErrUnknown", "Unknown error"},
};
static_assert(sizeof(kErrors) / sizeof(kErrors[0]) == cvErrUnknown + 1);

// cvErr is unsigned, so there is no negative code to guard; the clamp alone keeps the index inside
// the 35 rows. Example: 99 becomes 34, giving "cvErrUnknown" and "Unknown error".
const ErrorRow& row(cvErr code) { return kErrors[code > cvErrUnknown ? static_cast<cvErr>(cvErrUnknown) : code]; }

}  // namespace

extern "C" const char* cvError_GetErrorDescription(cvErr code) { return row(code).description; }
extern "C" const char* cvError_GetErrorText(cvErr code) { return row(code).name; }
