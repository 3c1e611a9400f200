// An image expanded piece by piece as it arrives, on the caller's thread or on a thread of its own,
// must load exactly as the whole file does, and leave every unusual image to the ordinary load.
// ctest-labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "store/BirdFile.h"
#include "store/ExpanderThread.h"
#include "store/ImageCheck.h"
#include "store/ImageExpander.h"
#include "support/store_fixtures.h"

using namespace store_test;

namespace {

struct Loaded {
    uint32_t magic, formatVersion, imageSize, blockCount, serialNumberOffset;
    std::vector<uint8_t> payload;
    std::string loadProblem, tableProblem, storedProblem;
    bool operator==(const Loaded&) const = default;
};

Loaded Describe(const BirdFile& image) {
    return {image.magic,
            image.formatVersion,
            image.imageSize,
            image.blockCount,
            image.serialNumberOffset,
            std::vector<uint8_t>(image.image.get(), image.image.get() + image.imageSize),
            image.loadProblem,
            image.tableProblem,
            StoredImageProblem(image)};
}

// What the download does: expand as the pieces come (through a thread of its own when `threaded`),
// fall back to the whole-file load when the expander gives up. Also says whether the expander kept
// the image.
Loaded Expanded(const std::vector<uint8_t>& bytes, size_t piece, size_t hint, bool* expanded,
                bool threaded = false) {
    ImageExpander expander;
    if (threaded) {
        ExpanderThread thread(expander);
        thread.Expect(hint);
        // The fed bytes are copied: the caller's buffer is spoilt as soon as Feed returns.
        std::vector<uint8_t> buffer;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            buffer.assign(bytes.begin() + static_cast<long>(at),
                          bytes.begin() + static_cast<long>(std::min(at + piece, bytes.size())));
            thread.Feed(buffer.data(), buffer.size());
            std::fill(buffer.begin(), buffer.end(), 0xEE);
        }
        thread.Finish();
    } else {
        expander.Expect(hint);
        for (size_t at = 0; at < bytes.size(); at += piece)
            expander.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    BirdFile image;
    *expanded = expander.Finish(image);
    if (!*expanded) image.LoadFromMemory(bytes.data(), bytes.size());
    return Describe(image);
}

TEST(ImageExpander, LoadsLikeTheWholeFile) {
    // Firmware that does not compress much, so the image stays within the expansion limit.
    std::vector<uint8_t> firmware(70000);
    uint32_t state = 1;
    for (uint8_t& b : firmware) b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    std::vector<uint8_t> sound;
    PutBE32(sound, 2);
    PutBlock(sound, BirdFile::BLOCK_TYPE_FIRMWARE, firmware);
    PutBlock(sound, BirdFile::BLOCK_TYPE_SERIAL_OFFSETS, {0, 0, 0, 8, 0, 0, 0, 0});
    PutBE32(sound, 0x12345678);
    std::vector<uint8_t> strayBytes = sound;
    strayBytes.insert(strayBytes.end() - 4, {1, 2, 3});

    const std::vector<uint8_t> image = BirdBytes(sound);
    std::vector<uint8_t> trailing = image;
    trailing.insert(trailing.end(), {9, 9, 9});
    std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<long>(image.size() / 2));
    std::vector<uint8_t> flipped = image;
    for (size_t i = 10; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
    std::vector<uint8_t> badHeader = image;
    badHeader[0] = 'x';
    // Far beyond eight times its stream: refused by both.
    const std::vector<uint8_t> bomb = BirdBytes(std::vector<uint8_t>(400000, 0));

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool expands;
    } cases[] = {
        {"sound", image, true},
        {"trailing bytes after the stream", trailing, true},
        {"stray bytes in the table", BirdBytes(strayBytes), true},
        {"bad header", badHeader, true},
        {"stored, not compressed", BirdBytes(sound, 1, 1, 0), true},
        {"cut short", cut, false},
        {"damaged stream", flipped, false},
        {"expands too far", bomb, false},
        {"header only", std::vector<uint8_t>(image.begin(), image.begin() + 6), false},
        {"too short", std::vector<uint8_t>(image.begin(), image.begin() + 3), false},
    };
    BirdFile reference;
    ASSERT_TRUE(reference.LoadFromMemory(image.data(), image.size()));
    ASSERT_EQ(StoredImageProblem(reference), "");
    for (const Case& c : cases) {
        BirdFile whole;
        whole.LoadFromMemory(c.bytes.data(), c.bytes.size());
        const Loaded expected = Describe(whole);
        for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.bytes.size() + 1}) {
            for (bool threaded : {false, true}) {
                bool expanded = false;
                EXPECT_EQ(Expanded(c.bytes, piece, c.bytes.size(), &expanded, threaded), expected)
                    << c.name << ", " << piece << (threaded ? ", on its own thread" : "");
                EXPECT_EQ(expanded, c.expands)
                    << c.name << ", " << piece << (threaded ? ", on its own thread" : "");
            }
        }
    }

    // Without a size hint, or with one far too small for the payload, the ordinary load does the work.
    for (size_t hint : {size_t{0}, size_t{64}}) {
        bool expanded = true;
        BirdFile whole;
        whole.LoadFromMemory(image.data(), image.size());
        EXPECT_EQ(Expanded(image, 4096, hint, &expanded), Describe(whole)) << hint;
        EXPECT_FALSE(expanded) << hint;
    }
}

// An image file larger than the expander thread's ring (firmware that barely compresses), so the ring
// wraps; the pieces do not divide the ring evenly, and the whole file in one Feed must wait for room.
TEST(ExpanderThread, ImageLargerThanItsRingLoadsLikeTheWholeFile) {
    std::vector<uint8_t> firmware(3u << 20);
    uint32_t state = 7;
    for (uint8_t& b : firmware) b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    std::vector<uint8_t> payload;
    PutBE32(payload, 1);
    PutBlock(payload, BirdFile::BLOCK_TYPE_FIRMWARE, firmware);
    PutBE32(payload, 0);
    const std::vector<uint8_t> image = BirdBytes(payload, 1, 1, 1);
    ASSERT_GT(image.size(), size_t{2} << 20);

    BirdFile whole;
    ASSERT_TRUE(whole.LoadFromMemory(image.data(), image.size()));
    const Loaded expected = Describe(whole);
    for (size_t piece : {size_t{4093}, size_t{65537}, size_t{1} << 20, image.size()}) {
        bool expanded = false;
        EXPECT_EQ(Expanded(image, piece, image.size(), &expanded, true), expected) << piece;
        EXPECT_TRUE(expanded) << piece;
    }
}

// Stopping a thread that was given nothing, stopping it twice, or only destroying it leaves the
// expander with nothing expanded and usable as ever.
TEST(ExpanderThread, StoppingWithoutBytesIsHarmless) {
    for (int finishes : {0, 1, 2}) {
        ImageExpander expander;
        {
            ExpanderThread thread(expander);
            thread.Expect(1000);
            for (int i = 0; i < finishes; ++i) thread.Finish();
        }
        BirdFile image;
        EXPECT_FALSE(expander.Finish(image)) << finishes;
        EXPECT_EQ(image.image, nullptr) << finishes;
    }
    // Once stopped, the expander is the caller's again.
    std::vector<uint8_t> payload;
    PutBE32(payload, 1);
    PutBlock(payload, BirdFile::BLOCK_TYPE_FIRMWARE, {1, 2, 3, 4, 5, 6, 7, 8});
    PutBE32(payload, 0);
    const std::vector<uint8_t> image = BirdBytes(payload);
    ImageExpander expander;
    {
        ExpanderThread thread(expander);
        thread.Expect(image.size());
        thread.Finish();
    }
    expander.Feed(image.data(), image.size());
    BirdFile expanded, whole;
    ASSERT_TRUE(whole.LoadFromMemory(image.data(), image.size()));
    EXPECT_TRUE(expander.Finish(expanded));
    EXPECT_EQ(Describe(expanded), Describe(whole));
}

}  // namespace
