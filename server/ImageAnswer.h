// The image answer read as it arrives: the "ok" first line checked and the Base64 image line decoded
// straight into the image bytes, so a download never holds the answer text, a copy of the image line
// and the decoded image at once. Reads the answer exactly as the line rules of UpdateServerResponse do
// (split at LF, one trailing CR removed, empty lines skipped, the image on line 2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "server/HTTPResponse.h"

class ImageAnswerDecoder : public BodySink {
  public:
    enum class Image {
        Missing,  // no line 2
        Invalid,  // line 2 is not well-formed Base64
        Decoded,  // Bytes() holds the image
    };

    // Hands the image bytes on as they are decoded: `expect` once with the likely image size (when the
    // answer announced its length), `take` with each new run of bytes. Called on the receiving thread.
    void Forward(std::function<void(size_t)> expect, std::function<void(const unsigned char*, size_t)> take) {
        expect_ = std::move(expect);
        take_ = std::move(take);
    }

    // Keeps no more of the image than the next run for `take`: for a caller that stores and checks the
    // bytes as they pass, so a large image never sits whole in memory. Runs are gathered to at least
    // `batch` bytes (the last may be shorter), so a caller that writes each one makes few large writes.
    // Bytes() is then null and Size() still counts every byte. Call before the first Take.
    void KeepNothing(size_t batch) {
        keep_ = false;
        batch_ = batch;
    }

    // Room for an answer of `answerBytes` (a hint; the decoder grows past it when needed).
    void Expect(size_t answerBytes) override;
    // The next piece of the answer, in arrival order.
    void Take(const char* data, size_t length) override;
    // The answer is complete; call once, after the last Take.
    void Finish();

    // Known after Finish.
    bool FirstLineOk() const { return ok_; }
    Image Result() const;
    const unsigned char* Bytes() const { return keep_ ? bytes_.get() : nullptr; }
    size_t Size() const { return size_; }
    // Frees the image bytes.
    void Release();

  private:
    enum class Phase { FirstLine, BeforeImage, ImageLine, Done };

    void EndFirstLine();
    void ImageChar(char c);
    // A character of the image line: a CR is held back until it is known not to end the line.
    void ImageLineChar(char c);
    void EndImageLine();
    // Decodes whole groups of four from `data` while they are plain alphabet; returns how many
    // characters it took.
    size_t DecodeRun(const char* data, size_t length);

    Phase phase_ = Phase::FirstLine;
    // First line: its first two characters, its length and whether its last character is a CR.
    char head_[2] = {0, 0};
    size_t lineLength_ = 0;
    bool pendingCR_ = false;
    bool ok_ = false;
    // Image line: characters of the current group of four, padding seen, and whether it is still valid.
    uint32_t quad_ = 0;
    unsigned quadLength_ = 0;
    unsigned padding_ = 0;
    bool sawImage_ = false;
    bool valid_ = true;
    bool finished_ = false;
    // The image bytes: malloc'ed and grown by hand, as a vector would zero every byte before it is
    // written.
    struct FreeDeleter {
        void operator()(unsigned char* p) const { free(p); }
    };
    std::unique_ptr<unsigned char, FreeDeleter> bytes_;
    size_t size_ = 0;      // bytes decoded so far
    size_t base_ = 0;      // the decoded offset of bytes_[0]: 0 while every byte is kept
    size_t capacity_ = 0;  // room at bytes_
    bool keep_ = true;
    size_t batch_ = 0;
    size_t forwarded_ = 0;
    std::function<void(size_t)> expect_;
    std::function<void(const unsigned char*, size_t)> take_;
    // Hands on the bytes decoded since the last call; unless `all`, only once a batch is complete.
    void ForwardNew(bool all);
    // Room for `more` bytes after size_; throws std::bad_alloc when there is none.
    unsigned char* Room(size_t more);
    void Invalidate();
};
