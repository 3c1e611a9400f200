// Expands the zlib stream (RFC 1950) of a firmware image, whole or piece by piece, with the rules of
// zlib's uncompress: the stream must end within the room given, its Adler-32 must match, and bytes
// after its end are ignored.
//
// Streams with zlib's usual header (32 KiB window, no preset dictionary) go through ISA-L's decoder
// where the build has it: it expands firmware about twice as fast as zlib. Every other stream, and
// every build without ISA-L, goes through zlib. Both ways of reading an image (whole and piece by
// piece) choose the same way for the same bytes, so the check after a download and every later load
// agree on what an image holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class StreamInflater {
  public:
    enum class State {
        Running,  // more of the stream is wanted
        Ended,    // the stream ended and its check matched; later bytes are ignored
        Failed,   // damaged, or more than the room
    };

    // Expands into out[0, room); room is at most 4 GiB - 1.
    StreamInflater(unsigned char* out, uint64_t room);
    ~StreamInflater();
    StreamInflater(const StreamInflater&) = delete;
    StreamInflater& operator=(const StreamInflater&) = delete;

    // The next bytes of the stream, in order.
    State Feed(const unsigned char* data, size_t length);
    State Current() const { return state_; }
    // Bytes written to `out` so far.
    uint64_t Produced() const { return produced_; }

    // Whether this build has the fast decoder.
    static bool HasFastDecoder();

  private:
    struct Zlib;
    struct Fast;
    void Choose();
    void Run(const unsigned char* data, size_t length);

    unsigned char* out_;
    uint64_t room_;
    uint64_t produced_ = 0;
    State state_ = State::Running;
    // The two header bytes decide the decoder; they are held until both are in.
    unsigned char header_[2] = {0, 0};
    size_t headerLength_ = 0;
    std::unique_ptr<Zlib> zlib_;
    std::unique_ptr<Fast> fast_;
};

// The whole stream at once, as uncompress: Z_OK with *produced set when it ended within the room,
// else zlib's error code. A stream the fast decoder turns down is handed to zlib, so the whole-stream
// call takes every stream either decoder takes; a piece-by-piece expansion that fails must fall back
// to it to agree.
int InflateWhole(const unsigned char* stream, uint64_t length, unsigned char* out, uint64_t room,
                 uint64_t* produced);
