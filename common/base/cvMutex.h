// A named, non-recursive operating-system mutex.
#pragma once

#include "common/base/cvErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CV_MUTEX_IDENTIFIER_MAX 255

typedef struct cvMutex cvMutex;

// Null for an identifier of 256 characters or more, or on failure; a null
// identifier gives an empty one.
cvMutex* cvMutex_Create(const char* identifier);
const char* cvMutex_Identifier(const cvMutex* mutex);
cvErr cvMutex_Lock(cvMutex* mutex);
// cvErrBusy when another holder has it.
cvErr cvMutex_TryLock(cvMutex* mutex);
cvErr cvMutex_Unlock(cvMutex* mutex);
// Frees the record and nulls the handle even when destruction failed.
cvErr cvMutex_Destroy(cvMutex** mutex);

#ifdef __cplusplus
}
#endif
