#include "store/StreamInflater.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

#ifdef UPDATER_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

// The largest piece one call of either decoder takes or fills (both count in 32 bits).
constexpr size_t kMaxPiece = std::numeric_limits<uint32_t>::max();

// zlib's usual header: deflate with a 32 KiB window (0x78), a valid check, no preset dictionary.
// Only such streams may take the fast decoder, which always allows a 32 KiB window: zlib refuses a
// reference further back than a smaller declared window, and both must agree.
bool UsualHeader(const unsigned char header[2]) {
    return header[0] == 0x78 && (header[0] * 256u + header[1]) % 31 == 0 && (header[1] & 0x20) == 0;
}

}  // namespace

struct StreamInflater::Zlib {
    z_stream stream{};
    bool started = false;
    ~Zlib() {
        if (started) inflateEnd(&stream);
    }
};

#ifdef UPDATER_HAVE_ISAL
struct StreamInflater::Fast {
    inflate_state state;
};
#else
struct StreamInflater::Fast {};
#endif

StreamInflater::StreamInflater(unsigned char* out, uint64_t room)
    : out_(out), room_(std::min<uint64_t>(room, kMaxPiece)) {}

StreamInflater::~StreamInflater() = default;

bool StreamInflater::HasFastDecoder() {
#ifdef UPDATER_HAVE_ISAL
    return true;
#else
    return false;
#endif
}

void StreamInflater::Choose() {
#ifdef UPDATER_HAVE_ISAL
    if (UsualHeader(header_)) {
        fast_.reset(new (std::nothrow) Fast);
        if (fast_) {
            isal_inflate_init(&fast_->state);
            fast_->state.crc_flag = ISAL_ZLIB;
            return;
        }
    }
#endif
    zlib_.reset(new (std::nothrow) Zlib);
    if (!zlib_ || inflateInit(&zlib_->stream) != Z_OK) {
        state_ = State::Failed;
        return;
    }
    zlib_->started = true;
}

StreamInflater::State StreamInflater::Feed(const unsigned char* data, size_t length) {
    if (state_ != State::Running || length == 0) return state_;
    if (headerLength_ < 2) {
        // Held until the decoder is chosen, then given to it like any other bytes.
        const size_t take = std::min(length, 2 - headerLength_);
        std::copy(data, data + take, header_ + headerLength_);
        headerLength_ += take;
        data += take;
        length -= take;
        if (headerLength_ < 2) return state_;
        Choose();
        if (state_ != State::Running) return state_;
        Run(header_, 2);
    }
    if (length > 0 && state_ == State::Running) Run(data, length);
    return state_;
}

void StreamInflater::Run(const unsigned char* data, size_t length) {
    while (length > 0 && state_ == State::Running) {
        const uint32_t piece = static_cast<uint32_t>(std::min(length, kMaxPiece));
        const uint32_t room = static_cast<uint32_t>(room_ - produced_);
        uint32_t left = 0;
        if (fast_) {
#ifdef UPDATER_HAVE_ISAL
            inflate_state& s = fast_->state;
            s.next_in = const_cast<unsigned char*>(data);
            s.avail_in = piece;
            s.next_out = out_ + produced_;
            s.avail_out = room;
            const int rc = isal_inflate(&s);
            produced_ += room - s.avail_out;
            left = s.avail_in;
            if (rc == ISAL_DECOMP_OK && s.block_state == ISAL_BLOCK_FINISH) {
                state_ = State::Ended;
            } else if (rc != ISAL_DECOMP_OK || s.avail_out == 0) {
                // Damaged, or full before the end (zlib may still find the end right at the edge: the
                // whole-stream call asks it).
                state_ = State::Failed;
            }
#endif
        } else {
            z_stream& s = zlib_->stream;
            s.next_in = const_cast<unsigned char*>(data);
            s.avail_in = piece;
            s.next_out = out_ + produced_;
            s.avail_out = room;
            const int rc = inflate(&s, Z_NO_FLUSH);
            produced_ += room - s.avail_out;
            left = s.avail_in;
            if (rc == Z_STREAM_END) {
                state_ = State::Ended;
            } else if ((rc != Z_OK && rc != Z_BUF_ERROR) || (s.avail_out == 0 && s.avail_in > 0)) {
                // A damaged stream, or one that wants more room than there is.
                state_ = State::Failed;
            }
        }
        if (state_ != State::Running) return;
        // Either decoder takes all it is given while the stream runs on.
        const size_t used = piece - left;
        data += used;
        length -= used;
        if (left != 0) {
            state_ = State::Failed;
            return;
        }
    }
}

int InflateWhole(const unsigned char* stream, uint64_t length, unsigned char* out, uint64_t room,
                 uint64_t* produced) {
    room = std::min<uint64_t>(room, kMaxPiece);
    if (StreamInflater::HasFastDecoder() && length >= 2 && UsualHeader(stream)) {
        StreamInflater inflater(out, room);
        for (uint64_t at = 0; at < length && inflater.Current() == StreamInflater::State::Running;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - at, kMaxPiece));
            inflater.Feed(stream + at, piece);
            at += piece;
        }
        if (inflater.Current() == StreamInflater::State::Ended) {
            *produced = inflater.Produced();
            return Z_OK;
        }
    }
    // zlib decides every stream the fast decoder does not take and every one it turns down, so a
    // refusal and its code are zlib's own.
    if (length > std::numeric_limits<uLong>::max()) return Z_BUF_ERROR;
    uLongf made = static_cast<uLongf>(room);
    uLong taken = static_cast<uLong>(length);
    const int rc = uncompress2(out, &made, stream, &taken);
    if (rc == Z_OK) *produced = made;
    return rc;
}
