// File streams over cvFile: input streams get, output streams put and write.
#include "common/base/cvFile.h"
#include "common/stream/cvStream.h"

namespace {

// The byte count is not consulted; the result is cvFile_Read's error code alone.
cvErr FileGet(void* reference, uint8_t* byte) {
    size_t count = 0;
    return cvFile_Read(static_cast<cvFile*>(reference), byte, 1, &count);
}

cvErr FileWrite(void* reference, const uint8_t* bytes, uint32_t length) {
    size_t count = 0;
    cvErr rc = cvFile_Write(static_cast<cvFile*>(reference), bytes, length, &count);
    // A short write becomes cvErrIO, so put and write never report success for bytes that were not
    // written.
    if (rc == cvErrNone && count != length) rc = cvErrIO;
    return rc;
}

cvErr FilePut(void* reference, uint8_t byte) { return FileWrite(reference, &byte, 1); }

cvErr FileDelete(void* reference) {
    auto* file = static_cast<cvFile*>(reference);
    return cvFile_Close(&file);
}

// A null out-pointer gives cvErrResource. A read-mode stream gets only get; any other mode gets
// put and write. If stream creation fails, the file is closed so that it does not outlive the
// failure.
cvErr CreateFileStream(const char* path, uint32_t mode, cvStream** stream) {
    if (stream == nullptr) return cvErrResource;
    *stream = nullptr;
    cvFile* file = cvFile_Open(path, mode);
    if (file == nullptr) return cvErrResource;
    *stream = mode == cvFileMode_Read ? cvStream_Create(FileGet, nullptr, nullptr, FileDelete, file)
                                      : cvStream_Create(nullptr, FilePut, FileWrite, FileDelete, file);
    if (*stream == nullptr) {
        cvFile_Close(&file);
        return cvErrResource;
    }
    return cvErrNone;
}

}  // namespace

extern "C" cvErr cvStream_CreateFileInput(const char* path, cvStream** stream) {
    return CreateFileStream(path, cvFileMode_Read, stream);
}

extern "C" cvErr cvStream_CreateFileOutput(const char* path, cvStream** stream) {
    return CreateFileStream(path, cvFileMode_Write, stream);
}
