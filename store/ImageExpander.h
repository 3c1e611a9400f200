// A firmware image expanded while its bytes still arrive, so the trial load after a download does not
// start the expansion from nothing once the last byte is in. It gives up quietly on anything unusual
// (a damaged stream, a payload beyond the expected room): the caller then loads the whole image the
// ordinary way, which also names the problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "store/BirdFile.h"
#include "store/ImageBytes.h"
#include "store/StreamInflater.h"

class ImageExpander {
  public:
    ImageExpander();
    ~ImageExpander();
    ImageExpander(const ImageExpander&) = delete;
    ImageExpander& operator=(const ImageExpander&) = delete;

    // The image will be about `bytes` long; without this hint nothing is expanded.
    void Expect(size_t bytes);
    // The next bytes of the image file, in order.
    void Feed(const unsigned char* data, size_t length);
    // True when the whole image was expanded and `into` now holds it, loaded exactly as LoadFromMemory
    // loads the same bytes. False leaves `into` untouched.
    bool Finish(BirdFile& into);

  private:
    std::unique_ptr<StreamInflater> inflater_;
    bool failed_ = false;
    unsigned char header_[BirdFile::HEADER_SIZE] = {};
    size_t headerLength_ = 0;
    uint64_t compressed_ = 0;  // stream bytes fed, after the header
    ImageBytes payload_;
    uint64_t capacity_ = 0;
};
