// Validated wrapper around C standard I/O files, used by the image reader, the
// settings files, the local store and the packet logger.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "common/base/cvErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cvFile cvFile;

// Longest path the file functions accept (characters, without the terminator).
#define CV_FILE_PATH_MAX 4096

enum {
    cvFileMode_Read = 0,    // binary reading
    cvFileMode_Write = 1,   // create or truncate, binary writing
    cvFileMode_Append = 2,  // binary appending and reading, positioned at the end
};

enum {
    cvFileSeek_Start = 0,
    cvFileSeek_Current = 1,
    cvFileSeek_End = 2,
};

// True when the path names something that exists and is not a directory.
bool cvFile_Exists(const char* path);

// Null for a null, empty or over-long path, an unknown mode or a failed open.
cvFile* cvFile_Open(const char* path, uint32_t mode);

// Closes and frees; *file becomes null in every case.
cvErr cvFile_Close(cvFile** file);

// Reads up to length bytes; nothing read for a non-zero length gives cvErrEOF
// (cvErrIO when the stream reports a read error). count may be null.
cvErr cvFile_Read(cvFile* file, void* buffer, size_t length, size_t* count);

// Nothing written for a non-zero length gives cvErrIO. count may be null.
cvErr cvFile_Write(cvFile* file, const void* bytes, size_t length, size_t* count);

// The target must lie between 0 and the file size inclusive (cvErrRange).
cvErr cvFile_Seek(cvFile* file, int64_t offset, uint32_t origin);

// Size in bytes; the position is left where it was.
cvErr cvFile_GetSize(cvFile* file, uint64_t* size);

// cvErrNotFound, cvErrPermission or cvErrIO when the file cannot be removed.
cvErr cvFile_Delete(const char* path);

// Reads one line including its newline and terminates it. cvErrEOF at the end,
// cvErrIO on a read error, cvErrOverrun when the line filled the buffer
// without its newline (the rest of the line stays unread).
cvErr cvFile_ReadLine(cvFile* file, char* buffer, size_t size, size_t* length);

// Output modes only; cvErrMode when the file cannot be switched.
cvErr cvFile_SetUnbuffered(cvFile* file);

// Current position; cvErrIO when it cannot be told.
cvErr cvFile_GetPosition(cvFile* file, uint64_t* position);

// Formatted text, output modes only; cvErrIO when formatting output fails.
cvErr cvFile_Printf(cvFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
