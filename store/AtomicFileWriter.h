// Writes a file so that readers see either the old contents or the new, never a part:
// the bytes go to a temporary file in the same directory (".NAME.tmp-XXXXXX", hidden from
// listings), which is renamed into place.
#pragma once

#include <cstddef>
#include <string>

class AtomicFileWriter {
  public:
    // Creates the temporary file; on failure Ok() is false and Error() holds errno.
    explicit AtomicFileWriter(std::string path);
    // Removes the temporary file unless Commit succeeded.
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    bool Ok() const { return fd_ >= 0 && error_ == 0; }
    // The temporary file, while it exists.
    const std::string& TempPath() const { return tempPath_; }
    int Error() const { return error_; }

    bool Write(const void* bytes, size_t length);
    // Asks the disk to start on what was written since the last call, without waiting: a large file
    // handed over piece by piece while it is written leaves little for the flush at the end.
    void StartWriteback();
    // Flushes to disk, renames over the target and flushes the directory, so the new contents survive a
    // crash. False (with Error()): the target was left as it was, or was replaced but not made durable.
    bool Commit();
    // The first half of Commit: the temporary file flushed to disk and closed, not yet in place. Lets
    // the slow flush run while the caller still decides whether to Commit; Commit after it only renames.
    bool Flush();
    // Removes the temporary file (also done on destruction unless Commit succeeded).
    void Discard();

    // Permissions of a new file created this way (before the umask); a replaced file keeps its own.
    static constexpr unsigned kFileMode = 0666;

  private:

    std::string path_;
    std::string tempPath_;
    int fd_ = -1;
    int error_ = 0;
    // Bytes written, and how many of them the disk was asked to start on.
    size_t written_ = 0;
    size_t writebackStarted_ = 0;
    bool pending_ = false;  // the temporary file exists and was not renamed
};
