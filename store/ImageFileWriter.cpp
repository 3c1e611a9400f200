#include "store/ImageFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Stored bytes are read for the comparison in pieces of this size.
constexpr size_t kCompareBytes = 256 * 1024;
// Once the image differs, the disk is asked to start on it every this many bytes.
constexpr uint64_t kWritebackStep = 1u << 20;

}  // namespace

ImageFileWriter::ImageFileWriter(const std::string& path) : writer_(path) {
    if (!writer_.Ok()) return;
    // Only a regular file is compared with; a link or anything else in the image's place is replaced as
    // AtomicFileWriter always does.
    stored_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (stored_ >= 0 && (fstat(stored_, &status) != 0 || !S_ISREG(status.st_mode))) StopComparing();
    if (stored_ >= 0) storedSize_ = static_cast<uint64_t>(status.st_size);
}

ImageFileWriter::~ImageFileWriter() { StopComparing(); }

void ImageFileWriter::StopComparing() {
    if (stored_ >= 0) {
        close(stored_);
        stored_ = -1;
    }
}

bool ImageFileWriter::SameAsStored(const unsigned char* bytes, size_t length) {
    if (written_ + length > storedSize_) return false;
    if (!scratch_) scratch_ = AllocateImageBytes(kCompareBytes);
    if (!scratch_) return false;
    uint64_t at = written_;
    while (length > 0) {
        const size_t piece = std::min(length, kCompareBytes);
        ssize_t got = pread(stored_, scratch_.get(), piece, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || memcmp(scratch_.get(), bytes, static_cast<size_t>(got)) != 0) return false;
        bytes += got;
        at += static_cast<uint64_t>(got);
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool ImageFileWriter::Write(const void* bytes, size_t length) {
    if (stored_ >= 0 && !SameAsStored(static_cast<const unsigned char*>(bytes), length)) StopComparing();
    if (!writer_.Write(bytes, length)) return false;
    written_ += length;
    // While the bytes may still be the stored ones they stay in memory: if they are, the temporary file
    // is dropped without ever reaching the disk.
    if (stored_ < 0 && written_ - handedToDisk_ >= kWritebackStep) {
        writer_.StartWriteback();
        handedToDisk_ = written_;
    }
    return true;
}

bool ImageFileWriter::Unchanged() const { return stored_ >= 0 && Ok() && written_ == storedSize_; }

bool ImageFileWriter::Flush() { return Unchanged() ? true : writer_.Flush(); }

bool ImageFileWriter::Commit() {
    if (!Unchanged()) return writer_.Commit();
    writer_.Discard();
    return true;
}

void ImageFileWriter::Discard() { writer_.Discard(); }
