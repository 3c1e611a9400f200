// The image answer decoded as it arrives (see ImageAnswer.h).
#include "server/ImageAnswer.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 0xFF;
constexpr size_t kHugePage = 2u << 20;

constexpr std::array<uint8_t, 256> kValue = [] {
    std::array<uint8_t, 256> table{};
    for (auto& entry : table) entry = kNotInAlphabet;
    for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}();

}  // namespace

void ImageAnswerDecoder::Expect(size_t answerBytes) {
    if (keep_) Room(answerBytes / 4 * 3 + 3);
    if (expect_ && answerBytes > 0) expect_(answerBytes / 4 * 3);
}

void ImageAnswerDecoder::ForwardNew(bool all) {
    if (!all && size_ - forwarded_ < batch_) return;
    if (take_ && valid_ && size_ > forwarded_) take_(bytes_.get() + (forwarded_ - base_), size_ - forwarded_);
    forwarded_ = size_;
    // Handed on: the room is free for the next run.
    if (!keep_) base_ = size_;
}

unsigned char* ImageAnswerDecoder::Room(size_t more) {
    const size_t held = size_ - base_;
    if (capacity_ - held < more) {
        size_t wanted = std::max(held + more, capacity_ * 2);
        // A buffer that is reused run after run gets a huge page of its own: one page fault.
        if (!keep_) wanted = std::max(wanted, kHugePage);
        unsigned char* grown = nullptr;
        if (wanted >= kHugePage) {
            // An image of megabytes is written page by page as it arrives: huge pages turn thousands
            // of page faults into a few. Only advice; where the kernel does not follow it nothing changes.
            wanted = (wanted + kHugePage - 1) / kHugePage * kHugePage;
            grown = static_cast<unsigned char*>(aligned_alloc(kHugePage, wanted));
            if (grown != nullptr) {
                madvise(grown, wanted, MADV_HUGEPAGE);
                if (held > 0) memcpy(grown, bytes_.get(), held);
            }
        } else {
            grown = static_cast<unsigned char*>(malloc(wanted));
            if (grown != nullptr && held > 0) memcpy(grown, bytes_.get(), held);
        }
        if (grown == nullptr) throw std::bad_alloc();
        bytes_.reset(grown);
        capacity_ = wanted;
    }
    return bytes_.get() + held;
}

void ImageAnswerDecoder::Release() {
    bytes_.reset();
    size_ = 0;
    base_ = 0;
    capacity_ = 0;
}

void ImageAnswerDecoder::Invalidate() {
    valid_ = false;
    Release();
}

void ImageAnswerDecoder::Take(const char* data, size_t length) {
    size_t i = 0;
    while (i < length && phase_ != Phase::Done) {
        // The bulk of an answer is plain groups of four on the image line: decode those without
        // looking at them one by one.
        if (phase_ == Phase::ImageLine && quadLength_ == 0 && !pendingCR_ && padding_ == 0 && valid_) {
            i += DecodeRun(data + i, length - i);
            if (i == length) break;
        }
        const char c = data[i++];
        switch (phase_) {
            case Phase::FirstLine:
                if (c == '\n') {
                    EndFirstLine();
                } else {
                    if (lineLength_ < 2) head_[lineLength_] = c;
                    ++lineLength_;
                    pendingCR_ = c == '\r';
                }
                break;
            case Phase::BeforeImage:
                if (c == '\n') {
                    pendingCR_ = false;  // an empty line (or a lone CR) is skipped
                } else if (c == '\r' && !pendingCR_) {
                    pendingCR_ = true;
                } else {
                    phase_ = Phase::ImageLine;
                    sawImage_ = true;
                    ImageLineChar(c);
                }
                break;
            case Phase::ImageLine:
                if (c == '\n') {
                    pendingCR_ = false;  // one CR before the LF ends the line, it is not part of it
                    EndImageLine();
                    break;
                }
                ImageLineChar(c);
                break;
            case Phase::Done:
                break;
        }
    }
    ForwardNew(false);
}

void ImageAnswerDecoder::Finish() {
    if (finished_) return;
    finished_ = true;
    // The last line needs no LF.
    if (phase_ == Phase::FirstLine && lineLength_ > 0) EndFirstLine();
    if (phase_ == Phase::ImageLine) {
        pendingCR_ = false;
        EndImageLine();
    }
    phase_ = Phase::Done;
    ForwardNew(true);
}

ImageAnswerDecoder::Image ImageAnswerDecoder::Result() const {
    if (!sawImage_) return Image::Missing;
    return valid_ ? Image::Decoded : Image::Invalid;
}

void ImageAnswerDecoder::EndFirstLine() {
    const size_t length = lineLength_ - (pendingCR_ ? 1 : 0);
    const bool startsOk = length >= 2 && head_[0] == 'o' && head_[1] == 'k';
    lineLength_ = 0;
    pendingCR_ = false;
    if (length == 0) return;  // empty lines before the first are skipped
    ok_ = startsOk;
    phase_ = ok_ ? Phase::BeforeImage : Phase::Done;
}

void ImageAnswerDecoder::ImageChar(char c) {
    if (!valid_) return;
    uint8_t value = 0;
    if (c == '=') {
        // Padding only as the last one or two characters of a group.
        if (quadLength_ < 2) valid_ = false;
        ++padding_;
    } else {
        value = kValue[static_cast<unsigned char>(c)];
        // Nothing may follow padding, and only the alphabet is Base64.
        if (padding_ > 0 || value == kNotInAlphabet) valid_ = false;
    }
    if (!valid_) {
        Release();
        return;
    }
    quad_ = (quad_ << 6) | value;
    if (++quadLength_ < 4) return;
    const unsigned char decoded[3] = {static_cast<unsigned char>(quad_ >> 16),
                                      static_cast<unsigned char>(quad_ >> 8),
                                      static_cast<unsigned char>(quad_)};
    unsigned char* out = Room(3);
    for (unsigned i = 0; i < 3 - padding_; ++i) out[i] = decoded[i];
    size_ += 3 - padding_;
    quad_ = 0;
    quadLength_ = 0;
}

void ImageAnswerDecoder::ImageLineChar(char c) {
    if (pendingCR_) {
        pendingCR_ = false;
        ImageChar('\r');
    }
    if (c == '\r')
        pendingCR_ = true;
    else
        ImageChar(c);
}

void ImageAnswerDecoder::EndImageLine() {
    // A line that stops inside a group of four is not Base64.
    if (quadLength_ != 0 && valid_) Invalidate();
    phase_ = Phase::Done;
}

size_t ImageAnswerDecoder::DecodeRun(const char* data, size_t length) {
    unsigned char* const start = Room(length / 4 * 3);
    unsigned char* out = start;
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        const uint8_t a = kValue[static_cast<unsigned char>(data[i])];
        const uint8_t b = kValue[static_cast<unsigned char>(data[i + 1])];
        const uint8_t c = kValue[static_cast<unsigned char>(data[i + 2])];
        const uint8_t d = kValue[static_cast<unsigned char>(data[i + 3])];
        // Padding, line ends and anything else go the slow way.
        if ((a | b | c | d) & 0xC0) break;
        const uint32_t quad = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
        *out++ = static_cast<unsigned char>(quad >> 16);
        *out++ = static_cast<unsigned char>(quad >> 8);
        *out++ = static_cast<unsigned char>(quad);
    }
    size_ += static_cast<size_t>(out - start);
    return i;
}
