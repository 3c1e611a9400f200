#include "store/ImageExpander.h"

#include <algorithm>
#include <new>

namespace {

// The most a payload may hold for a stream of `compressed` bytes, as BirdFile::DecompressData allows.
uint64_t roomFor(uint64_t compressed) {
    return std::min<uint64_t>(compressed * BirdFile::EXPANSION_LIMIT, UINT32_MAX);
}

}  // namespace

ImageExpander::ImageExpander() = default;

ImageExpander::~ImageExpander() = default;

void ImageExpander::Expect(size_t bytes) {
    if (!inflater_ && bytes > BirdFile::HEADER_SIZE) capacity_ = roomFor(bytes - BirdFile::HEADER_SIZE);
}

void ImageExpander::Feed(const unsigned char* data, size_t length) {
    while (headerLength_ < BirdFile::HEADER_SIZE && length > 0) {
        header_[headerLength_++] = *data++;
        --length;
    }
    if (length == 0) return;
    compressed_ += length;
    if (failed_) return;
    if (!inflater_) {
        if (capacity_ == 0) {
            failed_ = true;
            return;
        }
        payload_ = AllocateImageBytes(capacity_);
        if (payload_) inflater_.reset(new (std::nothrow) StreamInflater(payload_.get(), capacity_));
        if (!inflater_) {
            payload_.reset();
            failed_ = true;
            return;
        }
    }
    // After the end of the stream the rest is ignored, as uncompress does. Out of room with input
    // left, or a damaged stream: the ordinary load decides.
    if (inflater_->Feed(data, length) == StreamInflater::State::Failed) failed_ = true;
}

bool ImageExpander::Finish(BirdFile& into) {
    if (!inflater_ || failed_ || inflater_->Current() != StreamInflater::State::Ended || compressed_ == 0)
        return false;
    const uint64_t produced = inflater_->Produced();
    // The room uncompress would have had for the stream as it really was.
    if (produced > roomFor(compressed_)) return false;
    return into.LoadExpanded(header_, std::move(payload_), static_cast<uint32_t>(produced));
}
