#include "store/ImageExpander.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace {

// The most a payload may hold for a stream of `compressed` bytes, as BirdFile::DecompressData allows.
uint64_t roomFor(uint64_t compressed) {
    return std::min<uint64_t>(compressed * BirdFile::EXPANSION_LIMIT, UINT32_MAX);
}

}  // namespace

ImageExpander::ImageExpander() = default;

ImageExpander::~ImageExpander() {
    if (started_) inflateEnd(&stream_);
}

void ImageExpander::Expect(size_t bytes) {
    if (!started_ && bytes > BirdFile::HEADER_SIZE) capacity_ = roomFor(bytes - BirdFile::HEADER_SIZE);
}

void ImageExpander::Feed(const unsigned char* data, size_t length) {
    while (headerLength_ < BirdFile::HEADER_SIZE && length > 0) {
        header_[headerLength_++] = *data++;
        --length;
    }
    if (length == 0) return;
    compressed_ += length;
    // After the end of the stream the rest is ignored, as uncompress does.
    if (failed_ || ended_) return;
    if (!started_) {
        if (capacity_ == 0) {
            failed_ = true;
            return;
        }
        payload_.reset(new (std::nothrow) unsigned char[capacity_]);
        if (!payload_ || inflateInit(&stream_) != Z_OK) {
            payload_.reset();
            failed_ = true;
            return;
        }
        started_ = true;
        // Written page by page as it expands: huge pages turn thousands of page faults into a few.
        constexpr uintptr_t kHugePage = 2u << 20;
        const uintptr_t from = (reinterpret_cast<uintptr_t>(payload_.get()) + kHugePage - 1) & ~(kHugePage - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(payload_.get()) + capacity_) & ~(kHugePage - 1);
        if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    while (length > 0) {
        // zlib counts in uInt; feed larger pieces in parts.
        const uInt piece = static_cast<uInt>(std::min<size_t>(length, UINT32_MAX));
        stream_.next_in = const_cast<unsigned char*>(data);
        stream_.avail_in = piece;
        stream_.next_out = payload_.get() + stream_.total_out;
        stream_.avail_out = static_cast<uInt>(capacity_ - stream_.total_out);
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            ended_ = true;
            return;
        }
        // Out of room with input left, or a damaged stream: the ordinary load decides.
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || (stream_.avail_out == 0 && stream_.avail_in > 0)) {
            failed_ = true;
            return;
        }
        data += piece - stream_.avail_in;
        length -= piece - stream_.avail_in;
        if (stream_.avail_in != 0) {
            failed_ = true;
            return;
        }
    }
}

bool ImageExpander::Finish(BirdFile& into) {
    if (!started_ || failed_ || !ended_ || compressed_ == 0) return false;
    const uint64_t produced = stream_.total_out;
    // The room uncompress would have had for the stream as it really was.
    if (produced > roomFor(compressed_)) return false;
    return into.LoadExpanded(header_, std::move(payload_), static_cast<uint32_t>(produced));
}
