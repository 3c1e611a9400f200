// A thread that calls a procedure over and over with a log file, while
// enabled. The link's packet-log reader uses it to move log records into a
// file; the procedure must pace itself (and return promptly, so that
// disabling can join the thread).
#pragma once

#include "common/base/cvErrors.h"
#include "common/base/cvFile.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cvLogger cvLogger;
typedef void (*cvLoggerProc)(cvFile* file, void* argument);

// Opens path for appending, unbuffered; returns a stopped logger or null.
cvLogger* cvLogger_Create(void* argument, cvLoggerProc procedure, const char* path);
// Starts the thread (nothing when already running); cvErrResource when it
// cannot be made.
cvErr cvLogger_Enable(cvLogger* logger);
// Stops and joins the thread; does nothing when called from that thread.
cvErr cvLogger_Disable(cvLogger* logger);
// Disables, closes the file, frees the logger and nulls *logger. From the
// logger's own thread it refuses (cvErrBusy): the thread cannot free itself.
cvErr cvLogger_Destroy(cvLogger** logger);

#ifdef __cplusplus
}
#endif
