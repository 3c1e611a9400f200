// Directory helpers of the C layer: existence, creation of a whole path, listing,
// path joining, and the few process paths (home, working directory, executable).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "common/base/cvErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

#define cvDIR_PATH_SEP "/"

// Most parts cvDirectory_BuildPath joins in one call.
#define cvDIR_MAX_PATH_PARTS 10

// One entry handed to a cvDirectory_List callback; valid only during the call.
typedef struct {
    const char* path;      // listed directory, "/", entry name
    uint32_t size;         // entry size in bytes, low 32 bits
    uint32_t isDirectory;  // 1 for a directory, 0 otherwise
} cvDirectoryListData;

// Returning false from the callback ends the listing.
typedef bool (*cvDirectoryListCallback)(const cvDirectoryListData* entry, void* context);

bool cvDirectory_Exists(const char* path);
// Creates path and every missing parent with the given permission bits.
cvErr cvDirectory_Ensure(const char* path, uint32_t mode);
// Calls back once per entry, "." and ".." included, in the order the directory yields them.
cvErr cvDirectory_List(const char* path, cvDirectoryListCallback callback, void* context);
cvErr cvDirectory_GetHomeDirectory(char* buffer, size_t size);
void cvDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second);
// Joins up to cvDIR_MAX_PATH_PARTS parts; the list of further parts ends with NULL.
cvErr cvDirectory_BuildPath(char* buffer, size_t size, const char* first, ...);
cvErr cvDirectory_Delete(const char* path);
cvErr cvDirectory_DeleteTree(const char* path);
cvErr cvDirectory_CWD(char* buffer, size_t size);
cvErr cvDirectory_ExecutableFilePath(char* buffer, size_t size);

// The last position in text at which pattern occurs; text itself for an empty
// pattern, NULL when it does not occur.
const char* backwards_memcmp(const char* text, const char* pattern);

#ifdef __cplusplus
}
#endif
