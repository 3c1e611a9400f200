// The image answer decoded as it arrives must read every body exactly as the whole-body parsers do,
// however the body is cut into pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/Base64.h"
#include "server/ImageAnswer.h"
#include "server/UpdateServerResponse.h"

namespace {

struct Reading {
    bool ok = false;
    ImageAnswerDecoder::Image image = ImageAnswerDecoder::Image::Missing;
    std::string bytes;
    bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Reading& r) {
    return out << "ok=" << r.ok << " image=" << static_cast<int>(r.image) << " bytes=" << r.bytes.size();
}

// What the whole-body path makes of a body: the "ok" check, line 2, its validity and its bytes.
Reading WholeBody(std::string body) {
    Reading r;
    r.ok = UpdateServerResponse::IsOk(body);
    std::string line = UpdateServerResponse::ParseImage(body);
    if (line.empty()) return r;
    if (!base64_is_valid(line.data(), line.size())) {
        r.image = ImageAnswerDecoder::Image::Invalid;
        return r;
    }
    size_t length = 0;
    unsigned char* bytes = base64_decode(line.data(), line.size(), &length);
    r.image = ImageAnswerDecoder::Image::Decoded;
    r.bytes.assign(reinterpret_cast<char*>(bytes), length);
    free(bytes);
    return r;
}

Reading Streamed(const std::string& body, size_t piece) {
    ImageAnswerDecoder decoder;
    decoder.Expect(body.size());
    for (size_t at = 0; at < body.size(); at += piece)
        decoder.Take(body.data() + at, std::min(piece, body.size() - at));
    decoder.Finish();
    Reading r;
    r.ok = decoder.FirstLineOk();
    if (!r.ok) return r;  // the image of a refused answer is never looked at
    r.image = decoder.Result();
    if (r.image == ImageAnswerDecoder::Image::Decoded)
        r.bytes.assign(reinterpret_cast<const char*>(decoder.Bytes()), decoder.Size());
    return r;
}

std::string Encoded(const std::string& bytes) {
    size_t length = 0;
    char* text = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length);
    std::string result(text, length);
    free(text);
    return result;
}

// Bodies cut at every kind of boundary: lines, CR LF, padding, refusals, invalid Base64 early and late.
std::vector<std::string> Bodies() {
    std::string large;
    for (int i = 0; i < 100000; ++i) large += static_cast<char>(i * 7 + i / 251);
    return {"ok\nQUJD\n", "ok\nQUJD", "ok\r\nQUJD\r\n", "ok\nQUI=\n", "ok\nQQ==\n", "okay\nQUJD\nmore\n",
            "\n\nok\n\n\r\nQUJD\n", "\r\nok\nQUJD\n",
            // refused or missing
            "", "\n\n", "no\nQUJD\n", "o\nk\nQUJD\n", "o\rk\nQUJD\n", "\rok\nQUJD\n", "ok", "ok\n",
            "ok\n\r\n\n", "ok\n\r", "k\n",
            // not Base64
            "ok\nQUJ\n", "ok\nQU=D\n", "ok\nQ===\n", "====\n", "ok\n====\n", "ok\nQUJD=\n", "ok\nQUI=QUJD\n",
            "ok\nQU\rJD\n", "ok\nQUJD\r\r\n", "ok\n\r\rQUJD\n", "ok\nQUJD QUJD\n", "ok\nQUJ\xff\n",
            "ok\n\r\r\n",
            // large, with and without CR LF and a trailing line
            "ok\n" + Encoded(large) + "\n", "ok\r\n" + Encoded(large) + "\r\nnext\n",
            "ok\n" + Encoded(large + "x"), "ok\n" + Encoded(large).insert(5000, "*") + "\n",
            "ok\n" + Encoded(large) + "QUJ\n", "ok\n" + Encoded(large) + "\rQUJD\n"};
}

TEST(ImageAnswerDecoder, ReadsEveryBodyLikeTheWholeBodyParsers) {
    for (const std::string& body : Bodies()) {
        const Reading expected = WholeBody(body);
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{4096}, body.size() + 1}) {
            Reading got = Streamed(body, piece == 0 ? 1 : piece);
            if (!expected.ok) {
                EXPECT_FALSE(got.ok) << body.substr(0, 40) << " in pieces of " << piece;
                continue;
            }
            EXPECT_EQ(got, expected) << body.substr(0, 40) << " in pieces of " << piece;
        }
    }
}

// Keeping nothing, the decoder hands on exactly the bytes it would have kept, in runs of at least the
// batch (but the last), and still tells a sound image from one that turns out invalid at its end.
TEST(ImageAnswerDecoder, KeepingNothingHandsOnTheSameBytesInBatches) {
    for (const std::string& body : Bodies()) {
        const Reading kept = Streamed(body, body.size() + 1);
        for (size_t batch : {size_t{1}, size_t{4}, size_t{1000}, size_t{65536}, size_t{1} << 20}) {
            for (size_t piece : {size_t{1}, size_t{3}, size_t{5}, size_t{4096}, body.size() + 1}) {
                const std::string name = body.substr(0, 40) + ", batch " + std::to_string(batch) +
                                         ", pieces of " + std::to_string(piece);
                ImageAnswerDecoder decoder;
                std::vector<std::string> runs;
                size_t expected = 0;
                int expects = 0;
                decoder.Forward(
                    [&](size_t bytes) {
                        ++expects;
                        expected = bytes;
                    },
                    [&](const unsigned char* bytes, size_t length) {
                        EXPECT_GT(length, 0u) << name;
                        runs.emplace_back(reinterpret_cast<const char*>(bytes), length);
                    });
                decoder.KeepNothing(batch);
                decoder.Expect(body.size());
                for (size_t at = 0; at < body.size(); at += piece)
                    decoder.Take(body.data() + at, std::min(piece, body.size() - at));
                decoder.Finish();

                EXPECT_EQ(decoder.Bytes(), nullptr) << name;
                EXPECT_EQ(decoder.FirstLineOk(), kept.ok) << name;
                if (!kept.ok) continue;
                EXPECT_EQ(decoder.Result(), kept.image) << name;
                EXPECT_LE(expects, 1) << name;
                if (kept.image != ImageAnswerDecoder::Image::Decoded) continue;
                std::string joined;
                for (size_t i = 0; i < runs.size(); ++i) {
                    if (i + 1 < runs.size()) {
                        EXPECT_GE(runs[i].size(), batch) << name << ", run " << i;
                    }
                    joined += runs[i];
                }
                EXPECT_EQ(joined, kept.bytes) << name;
                EXPECT_EQ(decoder.Size(), kept.bytes.size()) << name;
                // The size announced ahead is the body's Base64 worth, never less than the image.
                if (expects == 1) {
                    EXPECT_GE(expected + 3, kept.bytes.size()) << name;
                }
            }
        }
    }
}

}  // namespace
