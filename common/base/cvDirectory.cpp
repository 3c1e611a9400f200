// Directory helpers of the C layer (see cvDirectory.h).
#include "common/base/cvDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

namespace {

// Room for one joined entry path while listing or deleting.
constexpr size_t kListPathSize = 2048;

// stat follows symbolic links, so a link to a directory counts as a directory; any stat failure
// reads as false.
bool isDirectoryPath(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool pointsInto(const char* part, const char* buffer, size_t size) {
    return part >= buffer && part < buffer + size;
}

// Joins first and the NULL-terminated further parts into buffer. One "/" goes between two parts
// only when the text so far does not end with one and the next part does not start with one.
// Example with size 16: "/tmp", "a", "/b" gives "/tmp/a" (a separator is added and room drops from
// 11 to 10), then "/tmp/a/b". On an overrun the buffer keeps the parts joined so far, still
// terminated.
cvErr buildPathV(char* buffer, size_t size, const char* first, va_list args) {
    if (buffer == nullptr || size == 0 || first == nullptr) return cvErrParam;
    buffer[0] = '\0';

    std::vector<const char*> parts{first};
    for (const char* part = va_arg(args, const char*); part != nullptr; part = va_arg(args, const char*)) {
        // first counts as a part, so at most cvDIR_MAX_PATH_PARTS parts in all; one more gives
        // cvErrParam.
        if (parts.size() == cvDIR_MAX_PATH_PARTS) return cvErrParam;
        parts.push_back(part);
    }
    // A part inside the buffer would be overwritten while it is copied.
    for (const char* part : parts)
        if (pointsInto(part, buffer, size)) return cvErrParam;

    size_t length = strlen(first);
    // first must leave at least one byte spare beyond its terminator; with size 8, a first of up
    // to 6 characters is accepted.
    if (length >= size - 1) return cvErrOverrun;
    memcpy(buffer, first, length + 1);

    for (size_t i = 1; i < parts.size(); ++i) {
        const char* part = parts[i];
        size_t room = size - length - 1;
        bool endsWithSep = length > 0 && buffer[length - 1] == '/';
        // With only the terminator's byte of room left, no separator is added, and only an empty
        // part can still fit.
        if (room > 1 && !endsWithSep && part[0] != '/') {
            buffer[length++] = '/';
            buffer[length] = '\0';
            --room;
        }
        size_t partLength = strlen(part);
        if (partLength >= room) return cvErrOverrun;
        memcpy(buffer + length, part, partLength + 1);
        length += partLength;
    }
    return cvErrNone;
}

// Creates one level; an existing one is not an error.
bool makeLevel(const std::string& path, uint32_t mode) {
    return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

// Finds the deepest existing ancestor, then creates each level below it in order, parent before
// child. Example: for "/a/b/c" with only "/a" present, the cut loop stops at "/a" and start
// becomes 3. The next loop creates "/a/b", and the final step creates "/a/b/c".
cvErr ensure(const char* path, uint32_t mode) {
    std::string full(path);
    if (isDirectoryPath(full)) return cvErrNone;

    // Cut at the separators from the last to the first until the prefix is an existing directory.
    std::string work = full;
    size_t start = 0;
    while (true) {
        const char* sep = backwards_memcmp(work.c_str(), cvDIR_PATH_SEP);
        if (sep == nullptr) break;
        work.resize(static_cast<size_t>(sep - work.c_str()));
        // An empty prefix comes from a leading separator; the next search on it finds nothing and
        // ends the loop with start still 0.
        if (!work.empty() && isDirectoryPath(work)) {
            start = work.size() + 1;
            break;
        }
    }

    cvErr result = cvErrNone;
    for (size_t pos = full.find('/', start); pos != std::string::npos && result == cvErrNone;
         pos = full.find('/', pos + 1)) {
        // Skip empty components (a leading or doubled separator).
        if (pos == 0 || full[pos - 1] == '/') continue;
        if (!makeLevel(full.substr(0, pos), mode)) result = cvErrPermission;
    }
    // The last component has no separator after it, so the loop above never creates it.
    if (result == cvErrNone && !isDirectoryPath(full) && !makeLevel(full, mode)) result = cvErrPermission;
    // mkdir over a regular file of the same name reports EEXIST, which makeLevel accepts; this
    // re-check turns that case into cvErrPermission.
    if (result == cvErrNone && !isDirectoryPath(full)) result = cvErrPermission;
    return result;
}

// Empties the directory depth first, then removes it with rmdir, whose result is the return value.
// A subdirectory that cannot be emptied stays behind, so the rmdir of its parent fails with
// cvErrUnknown.
cvErr deleteTree(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return cvErrNotFound;
    char entryPath[kListPathSize];
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (cvDirectory_BuildPath(entryPath, sizeof entryPath, path, entry->d_name, nullptr) != cvErrNone)
            continue;
        struct stat info;
        if (lstat(entryPath, &info) != 0) continue;
        // lstat: a link to a directory is removed as a link, its target is left alone.
        if (S_ISDIR(info.st_mode)) {
            deleteTree(entryPath);
        } else if (unlink(entryPath) != 0) {
            perror("cvDirectory_DeleteTree");
            printf("---error unlink-ing file [%s]\n", entryPath);
            // The directory still holds this file, so the final rmdir fails and the call returns
            // cvErrUnknown.
            break;
        }
    }
    closedir(dir);
    return cvDirectory_Delete(path);
}

}  // namespace

extern "C" {

// Tries start positions from the last possible one down to 0. Example: "a/b/c" with "/" begins at
// i = 4 ('c') and matches at 3, returning text + 3.
const char* backwards_memcmp(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return nullptr;
    size_t textLength = strlen(text);
    size_t patternLength = strlen(pattern);
    if (patternLength == 0) return text;
    if (patternLength > textLength) return nullptr;
    for (size_t i = textLength - patternLength + 1; i-- > 0;)
        if (memcmp(text + i, pattern, patternLength) == 0) return text + i;
    return nullptr;
}

bool cvDirectory_Exists(const char* path) { return path != nullptr && isDirectoryPath(path); }

cvErr cvDirectory_Ensure(const char* path, uint32_t mode) {
    if (path == nullptr || path[0] == '\0') return cvErrParam;
    try {
        return ensure(path, mode);
    } catch (const std::bad_alloc&) {
        return cvErrMemory;
    }
}

// stat follows links here, unlike the lstat used in deletion, and an entry whose stat fails, such
// as a dangling link, is skipped. The result is cvErrNone also when the callback stops the listing
// early.
cvErr cvDirectory_List(const char* path, cvDirectoryListCallback callback, void* context) {
    if (path == nullptr || callback == nullptr) return cvErrParam;
    DIR* dir = opendir(path);
    if (dir == nullptr) return cvErrNotFound;
    char entryPath[kListPathSize];
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        // An entry whose full path does not fit is skipped rather than listed truncated.
        if (cvDirectory_BuildPath(entryPath, sizeof entryPath, path, entry->d_name, nullptr) != cvErrNone)
            continue;
        struct stat info;
        if (stat(entryPath, &info) != 0) continue;
        cvDirectoryListData data;
        data.path = entryPath;
        data.size = static_cast<uint32_t>(info.st_size);
        data.isDirectory = S_ISDIR(info.st_mode) ? 1 : 0;
        // entryPath is reused for the next entry, so a callback must copy data.path to keep it.
        if (!callback(&data, context)) break;
    }
    closedir(dir);
    return cvErrNone;
}

// The password database entry of the real user id comes first; HOME is read only when that lookup
// fails or yields an empty directory.
cvErr cvDirectory_GetHomeDirectory(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return cvErrParam;
    const char* home = nullptr;
    struct passwd record;
    struct passwd* found = nullptr;
    char scratch[4096];
    if (getpwuid_r(getuid(), &record, scratch, sizeof scratch, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0')
        home = found->pw_dir;
    if (home == nullptr) home = getenv("HOME");
    if (home == nullptr || home[0] == '\0') return cvErrNotFound;
    snprintf(buffer, size, "%s", home);
    return cvErrNone;
}

void cvDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second) {
    cvDirectory_BuildPath(buffer, size, first, second, nullptr);
}

// The parts vector may throw std::bad_alloc; catching it here keeps exceptions away from C callers
// and still lets va_end run.
cvErr cvDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
    va_list args;
    va_start(args, first);
    cvErr result;
    try {
        result = buildPathV(buffer, size, first, args);
    } catch (const std::bad_alloc&) {
        result = cvErrMemory;
    }
    va_end(args);
    return result;
}

cvErr cvDirectory_Delete(const char* path) {
    // rmdir removes only an empty directory; every failure, a null path included, is cvErrUnknown.
    if (path == nullptr || rmdir(path) != 0) return cvErrUnknown;
    return cvErrNone;
}

cvErr cvDirectory_DeleteTree(const char* path) {
    if (path == nullptr) return cvErrParam;
    return deleteTree(path);
}

cvErr cvDirectory_CWD(char* buffer, size_t size) {
    // A buffer too small for the working directory also makes getcwd fail, and so gives
    // cvErrParam.
    if (buffer == nullptr || size == 0 || getcwd(buffer, size) == nullptr) return cvErrParam;
    return cvErrNone;
}

cvErr cvDirectory_ExecutableFilePath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return cvErrParam;
    // readlink writes no terminator and returns the byte count; the terminator is added at
    // buffer[length] once the length is known to fit.
    ssize_t length = readlink("/proc/self/exe", buffer, size);
    // A target that fills the buffer may have been cut: no room for the terminator.
    if (length < 0 || static_cast<size_t>(length) >= size) {
        buffer[0] = '\0';
        return cvErrRead;
    }
    buffer[length] = '\0';
    return cvErrNone;
}

}  // extern "C"
