// An image expanded piece by piece as it arrives must load exactly as the whole file does, and leave
// every unusual image to the ordinary load.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "store/BirdFile.h"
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

// What the download does: expand as the pieces come, fall back to the whole-file load when the
// expander gives up. Also says whether the expander kept the image.
Loaded Expanded(const std::vector<uint8_t>& bytes, size_t piece, size_t hint, bool* expanded) {
    ImageExpander expander;
    expander.Expect(hint);
    for (size_t at = 0; at < bytes.size(); at += piece)
        expander.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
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
            bool expanded = false;
            EXPECT_EQ(Expanded(c.bytes, piece, c.bytes.size(), &expanded), expected) << c.name << ", " << piece;
            EXPECT_EQ(expanded, c.expands) << c.name << ", " << piece;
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

}  // namespace
