#include "store/AtomicFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr mode_t kFallbackUmask = 022;

// mkstemp makes 0600 files; give the result the permissions an ordinary create would.
// Read from /proc rather than umask(), which would change the mask for other threads.
mode_t currentUmask() {
    FILE* status = fopen("/proc/self/status", "re");
    if (status == nullptr) return kFallbackUmask;
    mode_t mask = kFallbackUmask;
    char line[256];
    unsigned value = 0;
    while (fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value);
            break;
        }
    fclose(status);
    return mask;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::string path) : path_(std::move(path)) {
    // A dot name: one left behind by a crash stays out of build listings and device look-ups.
    const size_t slash = path_.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    tempPath_ = path_.substr(0, nameAt) + "." + path_.substr(nameAt) + ".tmp-XXXXXX";
    fd_ = mkostemp(tempPath_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    pending_ = true;
    // A rewrite keeps the permissions (and, for root, the owner) of the file it replaces; a new file
    // gets those of an ordinary create. A link in the target's place is replaced, never followed.
    struct stat existing {};
    if (lstat(path_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        if (geteuid() == 0 && fchown(fd_, existing.st_uid, existing.st_gid) != 0) error_ = errno;
        if (fchmod(fd_, existing.st_mode & 07777) != 0) error_ = errno;
    } else if (fchmod(fd_, static_cast<mode_t>(kFileMode) & ~currentUmask()) != 0) {
        error_ = errno;
    }
}

AtomicFileWriter::~AtomicFileWriter() { Discard(); }

void AtomicFileWriter::Discard() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (pending_) {
        pending_ = false;
        unlink(tempPath_.c_str());
    }
}

bool AtomicFileWriter::Write(const void* bytes, size_t length) {
    if (!Ok()) return false;
    const char* next = static_cast<const char*>(bytes);
    while (length > 0) {
        ssize_t n = write(fd_, next, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            return false;
        }
        next += n;
        length -= static_cast<size_t>(n);
        written_ += static_cast<size_t>(n);
    }
    return true;
}

void AtomicFileWriter::StartWriteback() {
    if (!Ok() || written_ == writebackStarted_) return;
    // Only a start: the write-out runs on while more is written, and Flush still waits for all of it.
    // Where the call is missing, Flush simply does all the work.
    sync_file_range(fd_, static_cast<off_t>(writebackStarted_), static_cast<off_t>(written_ - writebackStarted_),
                    SYNC_FILE_RANGE_WRITE);
    writebackStarted_ = written_;
}

bool AtomicFileWriter::Flush() {
    if (fd_ < 0) return error_ == 0 && pending_;
    // A full disk may only show up at fsync or close.
    if (error_ == 0 && fsync(fd_) != 0) error_ = errno;
    if (close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
    return error_ == 0;
}

bool AtomicFileWriter::Commit() {
    if (!pending_ || !Flush()) {
        Discard();
        return false;
    }
    if (rename(tempPath_.c_str(), path_.c_str()) != 0) {
        error_ = errno;
        Discard();
        return false;
    }
    pending_ = false;
    // The rename is only durable once the directory is: without this a crash could leave the old file
    // (or none) even though the new one was flushed.
    const size_t slash = path_.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // Some file systems cannot sync a directory (EINVAL); the file itself is already on disk then.
        if (fsync(dir) != 0 && errno != EINVAL && errno != EROFS) error_ = errno;
        close(dir);
    }
    return error_ == 0;
}
