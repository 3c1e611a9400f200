/*
 * Wraps a C stdio stream in a heap handle that carries its open mode and a check value. Each call
 * can then reject a null or closed handle, or an operation the mode forbids, before touching the
 * stream. Open sets the check value only once the stream is ready; Close clears it and frees the
 * handle. Reads and writes pass through TurnToRead and TurnToWrite, which insert the positioning
 * call stdio requires when an append stream changes direction.
 */
#include "common/base/cvFile.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace {

constexpr uint32_t kFileMagic = 0xFEED;

}  // namespace

struct cvFile {
    FILE* fp;
    uint32_t mode;
    uint32_t check;
    // C stdio needs a positioning call between output and input on an
    // update stream; remember which way the last transfer went.
    bool lastWasWrite;
};

namespace {

bool Valid(const cvFile* file) { return file != nullptr && file->check == kFileMagic && file->fp != nullptr; }

// strnlen stops after CV_FILE_PATH_MAX + 1 characters, so a very long path is not scanned to its
// end.
bool PathUsable(const char* path) {
    return path != nullptr && path[0] != '\0' && strnlen(path, CV_FILE_PATH_MAX + 1) <= CV_FILE_PATH_MAX;
}

bool CanRead(const cvFile* file) { return file->mode == cvFileMode_Read || file->mode == cvFileMode_Append; }
bool CanWrite(const cvFile* file) {
    return file->mode == cvFileMode_Write || file->mode == cvFileMode_Append;
}

void TurnToRead(cvFile* file) {
    if (file->lastWasWrite) {
        fseeko(file->fp, 0, SEEK_CUR);
        file->lastWasWrite = false;
    }
}

void TurnToWrite(cvFile* file) {
    // Only an append stream can have read before, so only it needs the positioning call; in write
    // mode the flag is merely set.
    if (!file->lastWasWrite && file->mode == cvFileMode_Append) fseeko(file->fp, 0, SEEK_CUR);
    file->lastWasWrite = true;
}

}  // namespace

extern "C" {

bool cvFile_Exists(const char* path) {
    if (!PathUsable(path)) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

cvFile* cvFile_Open(const char* path, uint32_t mode) {
    if (!PathUsable(path)) return nullptr;
    const char* how = nullptr;
    switch (mode) {
        case cvFileMode_Read:
            how = "rb";
            break;
        case cvFileMode_Write:
            how = "wb";
            break;
        case cvFileMode_Append:
            // With "a+" every write lands at the end of the file whatever the position, so Seek
            // moves only where reads happen.
            how = "a+b";
            break;
        default:
            return nullptr;
    }
    // Value-initialised: check stays 0 and lastWasWrite false until the stream is open.
    auto* file = new (std::nothrow) cvFile{};
    if (file == nullptr) return nullptr;
    file->fp = fopen(path, how);
    if (file->fp == nullptr) {
        delete file;
        return nullptr;
    }
    if (mode == cvFileMode_Append && fseeko(file->fp, 0, SEEK_END) != 0) {
        fclose(file->fp);
        delete file;
        return nullptr;
    }
    file->mode = mode;
    file->check = kFileMagic;
    return file;
}

cvErr cvFile_Close(cvFile** file) {
    if (file == nullptr) return cvErrParam;
    // The caller's pointer is cleared before validation, so even a rejected handle leaves it null;
    // such a handle is not freed.
    cvFile* f = *file;
    *file = nullptr;
    if (!Valid(f)) return cvErrParam;
    int rc = fclose(f->fp);
    f->fp = nullptr;
    f->check = 0;
    delete f;
    return rc == 0 ? cvErrNone : cvErrIO;
}

cvErr cvFile_Read(cvFile* file, void* buffer, size_t length, size_t* count) {
    if (!Valid(file) || (buffer == nullptr && length > 0)) return cvErrParam;
    if (!CanRead(file)) return cvErrMode;
    TurnToRead(file);
    size_t got = length > 0 ? fread(buffer, 1, length, file->fp) : 0;
    if (count != nullptr) *count = got;
    // A short read that got some bytes is still cvErrNone; count tells how many arrived.
    if (got == 0 && length > 0) return ferror(file->fp) ? cvErrIO : cvErrEOF;
    return cvErrNone;
}

cvErr cvFile_Write(cvFile* file, const void* bytes, size_t length, size_t* count) {
    if (!Valid(file) || (bytes == nullptr && length > 0)) return cvErrParam;
    if (!CanWrite(file)) return cvErrMode;
    TurnToWrite(file);
    size_t put = length > 0 ? fwrite(bytes, 1, length, file->fp) : 0;
    if (count != nullptr) *count = put;
    if (put == 0 && length > 0) return cvErrIO;
    return cvErrNone;
}

cvErr cvFile_GetSize(cvFile* file, uint64_t* size) {
    if (!Valid(file) || size == nullptr) return cvErrParam;
    // Through the stream rather than fstat, so buffered output counts.
    off_t here = ftello(file->fp);
    // Example: at position 10 in a 100-byte file, the seek to the end gives 100 and the position
    // then returns to 10.
    if (here < 0 || fseeko(file->fp, 0, SEEK_END) != 0) return cvErrIO;
    off_t end = ftello(file->fp);
    if (fseeko(file->fp, here, SEEK_SET) != 0 || end < 0) return cvErrIO;
    *size = static_cast<uint64_t>(end);
    return cvErrNone;
}

cvErr cvFile_Seek(cvFile* file, int64_t offset, uint32_t origin) {
    if (!Valid(file)) return cvErrParam;
    uint64_t size = 0;
    if (cvFile_GetSize(file, &size) != cvErrNone) return cvErrIO;
    int64_t base = 0;
    switch (origin) {
        case cvFileSeek_Start:
            base = 0;
            break;
        case cvFileSeek_Current: {
            off_t here = ftello(file->fp);
            if (here < 0) return cvErrIO;
            base = here;
            break;
        }
        case cvFileSeek_End:
            base = static_cast<int64_t>(size);
            break;
        default:
            return cvErrParam;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target)) return cvErrRange;
    // Example: with size 100 and current position 40, offset 60 gives 100 and is accepted, while
    // 61 and -41 are cvErrRange; seeking past the end is never allowed.
    if (target < 0 || static_cast<uint64_t>(target) > size) return cvErrRange;
    if (fseeko(file->fp, static_cast<off_t>(target), SEEK_SET) != 0) return cvErrIO;
    // The fseeko is itself the positioning call stdio asks for, so the next transfer in either
    // direction needs none.
    file->lastWasWrite = false;
    return cvErrNone;
}

cvErr cvFile_Delete(const char* path) {
    if (path == nullptr || path[0] == '\0') return cvErrParam;
    // Unlike Open, an over-long path is reported as such rather than as a bare parameter error.
    if (strnlen(path, CV_FILE_PATH_MAX + 1) > CV_FILE_PATH_MAX) return cvErrFileNameLength;
    if (unlink(path) == 0) return cvErrNone;
    switch (errno) {
        case ENOENT:
            return cvErrNotFound;
        case EACCES:
        case EPERM:
            return cvErrPermission;
        default:
            return cvErrIO;
    }
}

cvErr cvFile_ReadLine(cvFile* file, char* buffer, size_t size, size_t* length) {
    // A size of at least 2 leaves room for one character and the terminator; the upper bound
    // exists because fgets takes an int count.
    if (!Valid(file) || buffer == nullptr || size < 2 || size > INT32_MAX) return cvErrParam;
    if (!CanRead(file)) return cvErrMode;
    TurnToRead(file);
    if (fgets(buffer, static_cast<int>(size), file->fp) == nullptr) {
        buffer[0] = '\0';
        if (length != nullptr) *length = 0;
        return ferror(file->fp) ? cvErrIO : cvErrEOF;
    }
    size_t n = strlen(buffer);
    if (length != nullptr) *length = n;
    // Example with size 8 and the line "abcdefghij\n": fgets returns "abcdefg", n is 7 and its
    // last character is not a newline, so the result is cvErrOverrun. The next call gets "hij\n".
    if (n == size - 1 && buffer[n - 1] != '\n') return cvErrOverrun;
    return cvErrNone;
}

cvErr cvFile_SetUnbuffered(cvFile* file) {
    if (!Valid(file)) return cvErrParam;
    if (!CanWrite(file)) return cvErrMode;
    fflush(file->fp);
    return setvbuf(file->fp, nullptr, _IONBF, 0) == 0 ? cvErrNone : cvErrMode;
}

cvErr cvFile_GetPosition(cvFile* file, uint64_t* position) {
    if (!Valid(file) || position == nullptr) return cvErrParam;
    off_t here = ftello(file->fp);
    if (here < 0) return cvErrIO;
    *position = static_cast<uint64_t>(here);
    return cvErrNone;
}

cvErr cvFile_Printf(cvFile* file, const char* format, ...) {
    if (!Valid(file) || format == nullptr) return cvErrParam;
    if (!CanWrite(file)) return cvErrMode;
    TurnToWrite(file);
    va_list args;
    va_start(args, format);
    int rc = vfprintf(file->fp, format, args);
    va_end(args);
    return rc < 0 ? cvErrIO : cvErrNone;
}

}  // extern "C"
