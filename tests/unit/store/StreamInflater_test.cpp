// Both ways of expanding an image stream (whole, and piece by piece as it arrives) must read every
// stream as zlib's uncompress does, whichever decoder the stream's header picks: the check after a
// download and every later load have to agree on what an image holds.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "store/StreamInflater.h"

namespace {

using Bytes = std::vector<unsigned char>;

// zlib's own stream for `data` at `level` with a window of 2^windowBits bytes.
Bytes Deflate(const Bytes& data, int level, int windowBits) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound falls a few bytes short for a tiny stream with a window under 32 KiB.
    Bytes out(deflateBound(&s, data.size()) + 64);
    s.next_in = const_cast<unsigned char*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

struct Result {
    int code = Z_OK;  // zlib's code; for the streaming path Z_OK means it ended
    Bytes bytes;      // expanded bytes, only when code is Z_OK
    bool operator==(const Result&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Result& r) {
    return out << "code=" << r.code << " bytes=" << r.bytes.size();
}

// The reference: uncompress2 into `room` bytes.
Result Uncompress(const Bytes& stream, size_t room) {
    Bytes out(room + 1);  // never a null pointer, even for no room
    uLongf made = room;
    uLong taken = stream.size();
    Result r;
    r.code = uncompress2(out.data(), &made, stream.data(), &taken);
    if (r.code == Z_OK) r.bytes.assign(out.begin(), out.begin() + static_cast<long>(made));
    return r;
}

Result Whole(const Bytes& stream, size_t room) {
    Bytes out(room + 1);
    uint64_t produced = 0;
    Result r;
    r.code = InflateWhole(stream.data(), stream.size(), out.data(), room, &produced);
    if (r.code == Z_OK) {
        EXPECT_LE(produced, room);
        r.bytes.assign(out.begin(), out.begin() + static_cast<long>(produced));
    }
    return r;
}

// Fed in pieces of `piece` bytes (0: sizes from `pieces`, cycled). Z_OK when it ended, Z_DATA_ERROR
// when it failed, Z_BUF_ERROR when it still wants more.
Result Streamed(const Bytes& stream, size_t room, size_t piece, const std::vector<size_t>& pieces = {}) {
    Bytes out(room + 1);
    StreamInflater inflater(out.data(), room);
    size_t next = 0;
    for (size_t at = 0; at < stream.size();) {
        const size_t want = piece != 0 ? piece : pieces[next++ % pieces.size()];
        const size_t length = std::min(want, stream.size() - at);
        const StreamInflater::State state = inflater.Feed(stream.data() + at, length);
        EXPECT_EQ(state, inflater.Current());
        at += length;
        // Nothing changes once it has ended or failed.
        if (state != StreamInflater::State::Running) {
            if (at < stream.size()) {
                EXPECT_EQ(inflater.Feed(stream.data() + at, stream.size() - at), state);
            }
            break;
        }
    }
    EXPECT_LE(inflater.Produced(), room);
    Result r;
    switch (inflater.Current()) {
        case StreamInflater::State::Ended:
            r.bytes.assign(out.begin(), out.begin() + static_cast<long>(inflater.Produced()));
            break;
        case StreamInflater::State::Failed:
            r.code = Z_DATA_ERROR;
            break;
        case StreamInflater::State::Running:
            r.code = Z_BUF_ERROR;
            break;
    }
    return r;
}

Bytes Firmware(size_t size, uint32_t seed) {
    // Runs of repeated text between random bytes: matches near and far, literals and stored blocks.
    Bytes data;
    std::mt19937 random(seed);
    const std::string text = "firmware block table entry ";
    while (data.size() < size) {
        if (random() % 3 == 0) {
            data.insert(data.end(), text.begin(), text.end());
        } else if (random() % 2 == 0 && data.size() > 3000) {
            // A copy of something far back, beyond a small window.
            const size_t from = random() % (data.size() - 2000);
            data.insert(data.end(), data.begin() + static_cast<long>(from),
                        data.begin() + static_cast<long>(from) + 300);
        } else {
            for (int i = 0; i < 200; ++i) data.push_back(static_cast<unsigned char>(random()));
        }
    }
    data.resize(size);
    return data;
}

// Sets the header's check bits so the header itself is well-formed.
void FixHeaderCheck(Bytes& stream) {
    stream[1] &= 0xE0;
    stream[1] |= static_cast<unsigned char>(31 - (stream[0] * 256u + stream[1]) % 31) % 31;
}

TEST(StreamInflater, SoundStreamsExpandToZlibsBytes) {
    SCOPED_TRACE(StreamInflater::HasFastDecoder() ? "with the fast decoder" : "zlib only");
    // The largest reaches back further than any window.
    const Bytes payloads[] = {{}, {'A'}, Firmware(5000, 1), Firmware(40000, 2)};
    bool sawUsualHeader = false, sawOtherHeader = false;
    for (const Bytes& payload : payloads) {
        for (int level : {0, 1, 6, 9}) {
            for (int windowBits : {9, 10, 12, 15}) {
                for (bool trailing : {false, true}) {
                    Bytes stream = Deflate(payload, level, windowBits);
                    (stream[0] == 0x78 ? sawUsualHeader : sawOtherHeader) = true;
                    if (trailing) stream.insert(stream.end(), {0x78, 0x9C, 0, 1, 2});
                    const std::string name =
                        "payload " + std::to_string(payload.size()) + ", level " + std::to_string(level) +
                        ", window bits " + std::to_string(windowBits) + (trailing ? ", trailing bytes" : "");
                    const Result expected{Z_OK, payload};
                    ASSERT_EQ(Uncompress(stream, payload.size()), expected) << name;
                    // Room exactly the expanded size is enough for the whole-stream call.
                    EXPECT_EQ(Whole(stream, payload.size()), expected) << name;
                    EXPECT_EQ(Whole(stream, payload.size() + 4096), expected) << name;
                    // Piece by piece, with room to spare as the download gives it.
                    const size_t room = payload.size() + 64;
                    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{4093}, stream.size()})
                        EXPECT_EQ(Streamed(stream, room, piece), expected) << name << ", pieces of " << piece;
                    EXPECT_EQ(Streamed(stream, room, 0, {3, 1, 65536, 5, 11}), expected)
                        << name << ", mixed pieces";
                }
            }
        }
    }
    EXPECT_TRUE(sawUsualHeader && sawOtherHeader);
}

TEST(StreamInflater, DamagedStreamsAreRefusedWithZlibsCode) {
    const Bytes payload = Firmware(20000, 3);
    struct Case {
        std::string name;
        Bytes stream;
        size_t room;
    };
    std::vector<Case> cases;
    for (int windowBits : {15, 12}) {
        const Bytes sound = Deflate(payload, 6, windowBits);
        const std::string window = windowBits == 15 ? "usual header: " : "small window: ";
        Bytes cut(sound.begin(), sound.end() - 1);
        Bytes half(sound.begin(), sound.begin() + static_cast<long>(sound.size() / 2));
        Bytes badAdler = sound;
        badAdler[sound.size() - 1] ^= 0x01;
        Bytes badCheck = sound;
        badCheck[1] ^= 0x01;
        Bytes dictionary = sound;
        dictionary[1] |= 0x20;
        FixHeaderCheck(dictionary);
        Bytes dictionaryWithId = dictionary;
        dictionaryWithId.insert(dictionaryWithId.begin() + 2, {0, 0, 0, 1});
        Bytes hugeWindow = sound;
        hugeWindow[0] = 0x88;
        FixHeaderCheck(hugeWindow);
        Bytes notDeflate = sound;
        notDeflate[0] = static_cast<unsigned char>((notDeflate[0] & 0xF0) | 0x07);
        FixHeaderCheck(notDeflate);
        Bytes badBlock = sound;
        badBlock[2] |= 0x06;  // block type 3 (reserved)
        cases.push_back({window + "one byte short of room", sound, payload.size() - 1});
        cases.push_back({window + "no room", sound, 0});
        cases.push_back({window + "last byte cut", cut, payload.size()});
        cases.push_back({window + "cut in half", half, payload.size()});
        cases.push_back({window + "header only", Bytes(sound.begin(), sound.begin() + 2), payload.size()});
        cases.push_back({window + "one byte", Bytes(sound.begin(), sound.begin() + 1), payload.size()});
        cases.push_back({window + "bad Adler-32", badAdler, payload.size()});
        cases.push_back({window + "bad header check", badCheck, payload.size()});
        cases.push_back({window + "preset dictionary", dictionary, payload.size()});
        cases.push_back({window + "preset dictionary with an id", dictionaryWithId, payload.size()});
        cases.push_back({window + "window of 64 KiB", hugeWindow, payload.size()});
        cases.push_back({window + "not deflate", notDeflate, payload.size()});
        cases.push_back({window + "reserved block type", badBlock, payload.size()});
    }
    cases.push_back({"nothing", {}, payload.size()});

    for (const Case& c : cases) {
        const Result expected = Uncompress(c.stream, c.room);
        ASSERT_NE(expected.code, Z_OK) << c.name;
        EXPECT_EQ(Whole(c.stream, c.room), expected) << c.name;
        if (c.name.ends_with("short of room")) {
            EXPECT_EQ(expected.code, Z_BUF_ERROR);
        }
        for (size_t piece : {size_t{1}, size_t{7}, std::max<size_t>(c.stream.size(), 1)})
            EXPECT_NE(Streamed(c.stream, c.room, piece).code, Z_OK) << c.name << ", pieces of " << piece;
    }
}

// Random damage to small streams: whatever zlib takes, the whole-stream call takes with the same
// bytes; whatever it refuses is refused with zlib's code; whatever the piece-by-piece expansion ends
// on, the whole-stream call reads the same way. Rewritten headers move streams between the two
// decoders: a window declared smaller than the stream's matches reach is refused whichever decoder
// the header picks.
TEST(StreamInflater, AgreesWithZlibOnDamagedStreams) {
    const Bytes payload = Firmware(6000, 4);
    const size_t room = payload.size() + 256;
    std::mt19937 random(20261213);
    int zlibTook = 0, streamEnded = 0;
    for (int windowBits : {15, 10}) {
        const Bytes sound = Deflate(payload, 9, windowBits);
        for (int round = 0; round < 2000; ++round) {
            Bytes stream = sound;
            auto flip = [&] {
                stream[random() % stream.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
            };
            switch (random() % 4) {
                case 0:  // bit flips anywhere
                    for (uint32_t flips = 1 + random() % 3; flips > 0; --flips) flip();
                    break;
                case 1:  // cut short
                    stream.resize(random() % stream.size());
                    break;
                case 2: {  // another header: any window, now and then another method, a dictionary or a bad
                           // check
                    const uint32_t method = random() % 8 == 0 ? random() % 16 : 8;
                    stream[0] = static_cast<unsigned char>((random() % 9) << 4 | method);
                    stream[1] =
                        static_cast<unsigned char>((random() % 4) << 6 | (random() % 8 == 0 ? 0x20 : 0));
                    if (random() % 8 != 0) FixHeaderCheck(stream);
                    break;
                }
                default:  // bytes after the end, and maybe a flip
                    for (uint32_t extra = 1 + random() % 16; extra > 0; --extra)
                        stream.push_back(static_cast<unsigned char>(random()));
                    if (random() % 2 == 0) flip();
                    break;
            }

            const std::string name =
                "window bits " + std::to_string(windowBits) + ", round " + std::to_string(round);
            const Result reference = Uncompress(stream, room);
            const Result whole = Whole(stream, room);
            if (reference.code == Z_OK) ++zlibTook;
            // A refusal is zlib's own, code and all; a stream without zlib's usual header is zlib's
            // alone to read.
            const bool usualHeader = stream.size() >= 2 && stream[0] == 0x78 &&
                                     (stream[0] * 256u + stream[1]) % 31 == 0 && (stream[1] & 0x20) == 0;
            if (!usualHeader || reference.code == Z_OK || whole.code != Z_OK) {
                EXPECT_EQ(whole, reference) << name;
            }
            const size_t piece = 1 + random() % 40;
            for (size_t size : {piece, std::max<size_t>(stream.size(), 1)}) {
                const Result streamed = Streamed(stream, room, size);
                if (streamed.code != Z_OK) continue;
                ++streamEnded;
                EXPECT_EQ(whole, streamed) << name << ", pieces of " << size;
            }
        }
    }
    // The damage left some streams readable, so both rules above were exercised.
    EXPECT_GT(zlibTook, 0);
    EXPECT_GT(streamEnded, 0);
}

}  // namespace
