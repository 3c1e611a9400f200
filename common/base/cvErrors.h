// Error codes of the device library's C layer and their texts.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t cvErr;

enum {
    cvErrNone = 0,
    cvErrMemory = 1,
    cvErrParam = 2,
    cvErrNotFound = 3,
    cvErrFileNameLength = 4,
    cvErrBusy = 5,
    cvErrIO = 6,
    cvErrMode = 7,
    cvErrWrite = 8,
    cvErrRead = 9,
    cvErrEOF = 10,
    cvErrNotReady = 11,
    cvErrPermission = 12,
    cvErrRange = 13,
    cvErrSize = 14,
    cvErrOverrun = 15,
    cvErrParse = 16,
    cvErrConfiguration = 17,
    cvErrTimeout = 18,
    cvErrInitialization = 19,
    cvErrVersion = 20,
    cvErrUnimplemented = 21,
    cvErrDuplicate = 22,
    cvErrCancel = 23,
    cvErrPacket = 24,
    cvErrConnection = 25,
    cvErrIndexRange = 26,
    cvErrShortCommand = 27,
    cvErrInvalidEntity = 28,
    cvErrInvalidOption = 29,
    cvErrResource = 30,
    cvErrMedia = 31,
    cvErrAsyncReturn = 32,
    cvErrStreamStale = 33,
    cvErrUnknown = 34,
};

// Both return static texts; codes above cvErrUnknown map to its row.
const char* cvError_GetErrorDescription(cvErr code);
const char* cvError_GetErrorText(cvErr code);

#ifdef __cplusplus
}
#endif
