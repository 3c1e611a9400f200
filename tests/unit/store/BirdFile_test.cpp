// Firmware image reader: header check, expansion, block scan, version record, patching.
#include "store/BirdFile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "output/Log.h"
#include "support/store_fixtures.h"

using namespace store_test;

namespace {

// Base address of the firmware blocks in the images below, used to address their code.
constexpr uint32_t kFirmwareBase = 0x08000000;

// A generic image: loader, firmware with a serial number at 0x08000010 and a descriptor at 0x08000020.
const char* kGenericImage = R"(
loader address=0x10000000 size=16 fill=0xAA
firmware address=0x08000000 size=64 fill=0x00 at=0x08000010:78563412 at=0x08000020:41FF42FF43FF flags=5
serial-offset serial=0x08000010 descriptor=0x08000020
version build=1234 text="1.2.3 beta" serial=0000ABCD model=Nutmeg
loader-start address=0x20000400
checksum 0xCAFEBABE
)";

class BirdFileTest : public ::testing::Test {
  protected:
    // Writes the description as an image file in the scratch directory and loads it with the path
    // constructor, which throws when loading fails.
    BirdFile Make(const std::string& description, const char* name = "image.bird") {
        std::string path = dir / name;
        MakeBirdImage(description, path);
        return BirdFile(path.c_str());
    }
    // The code byte at a firmware address of the first firmware block.
    static const unsigned char* Code(const BirdFile& image, uint32_t address) {
        // The first firmware block's data starts with its four-byte address, so code for an
        // address lies at data + 4 + (address - block.address).
        const BirdBlock block = image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE).at(0);
        return block.data + 4 + (address - block.address);
    }
    // Each test gets a fresh directory for the files it writes.
    ScratchDir dir;
};

// Only the six header bytes are checked: "bird" and two non-zero version bytes. Five bytes, an
// empty file, a missing path and a directory all fail.
TEST_F(BirdFileTest, VerifyFileChecksOnlyTheHeader) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {{'b', 'i', 'r', 'd', 1, 1}, true},
        {{'b', 'i', 'r', 'd', 2, 7}, true},
        {{'b', 'i', 'r', 'd', 1, 0}, false},
        {{'b', 'i', 'r', 'd', 0, 1}, false},
        {{'b', 'i', 'r', 'x', 1, 1}, false},
        {{'b', 'i', 'r', 'd', 1}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        WriteBytes(dir / "h.bird", c.bytes);
        EXPECT_EQ(BirdFile::VerifyFile((dir / "h.bird").c_str()), c.valid) << c.bytes.size() << " bytes";
    }
    EXPECT_FALSE(BirdFile::VerifyFile((dir / "missing.bird").c_str()));
    EXPECT_FALSE(BirdFile::VerifyFile(dir.path().c_str()));
}

// VerifyFile accepts a bare header, but the constructor throws a runtime_error with this exact
// message. A missing file throws too.
TEST_F(BirdFileTest, HeaderOnlyPassesVerifyButFailsToLoad) {
    WriteBytes(dir / "h.bird", {'b', 'i', 'r', 'd', 1, 1});
    EXPECT_TRUE(BirdFile::VerifyFile((dir / "h.bird").c_str()));
    try {
        BirdFile image((dir / "h.bird").c_str());
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to load bird data");
    }
    EXPECT_THROW(BirdFile((dir / "missing.bird").c_str()), std::runtime_error);
}

TEST_F(BirdFileTest, LoadsBlocksAndVersionRecord) {
    // The generic image gives five blocks of types 0, 1, 2, 4 and 5. The firmware length is 68,
    // its 64 code bytes plus a four-byte address.
    BirdFile image = Make(kGenericImage);
    EXPECT_EQ(image.magic, BirdFile::BIRD_FILE_SIGNATURE);
    // The two header bytes 1 and 1 read as 0x0101.
    EXPECT_EQ(image.formatVersion, 0x0101u);
    EXPECT_EQ(image.fileChecksum, 0xCAFEBABEu);
    ASSERT_EQ(image.blockCount, 5u);
    const uint8_t types[] = {0, 1, 2, 4, 5};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(image.blocks[i].type, types[i]);
    EXPECT_EQ(image.blocks[0].address, 0x10000000u);
    EXPECT_EQ(image.blocks[1].address, kFirmwareBase);
    EXPECT_EQ(image.blocks[1].flags, 5);
    EXPECT_EQ(image.blocks[1].length, 68u);
    EXPECT_EQ(image.blocks[3].address, 0u);
    EXPECT_TRUE(image.hasSerialBlock);
    EXPECT_EQ(image.serialNumberOffset, 0x08000010u);
    EXPECT_EQ(image.descriptorOffset, 0x08000020u);

    EXPECT_EQ(image.GetBuild(), 1234u);
    // Only the first word of the text "1.2.3 beta" becomes the version, and the serial field
    // "0000ABCD" reads as hex 0xABCD.
    EXPECT_EQ(image.GetVersion(), "1.2.3");
    EXPECT_EQ(image.GetSerialNumber(), 0xABCDu);
    EXPECT_TRUE(image.ValidateSerialNumber(0xABCD));
    EXPECT_FALSE(image.ValidateSerialNumber(0xABCE));
    EXPECT_EQ(image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER).size(), 1u);
    EXPECT_TRUE(image.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(3)).empty());

    // Moving keeps the table pointing into the moved image.
    BirdFile moved = std::move(image);
    // The moved-from image keeps no bytes, and the moved block table still points into bytes that
    // stay valid.
    EXPECT_EQ(image.imageSize, 0u);
    EXPECT_EQ(moved.GetVersion(), "1.2.3");
    EXPECT_EQ(moved.blocks[0].data[4], 0xAA);
}

// The name must be a prefix of the field after the field's trailing blanks are trimmed. So ""
// matches, "Nutmeg " does not, and no name longer than the 16-character field can match.
TEST_F(BirdFileTest, ModelMatchesByPrefixOfTheTrimmedField) {
    struct Case {
        const char* field;
        const char* name;
        bool matches;
    } cases[] = {
        {"Nutmeg", "Nutmeg", true},
        {"NutmegX", "Nutmeg", true},
        {"Nutmeg", "", true},
        {"Nutmeg", "Nutmeg ", false},
        {"Nutmeg", "NutmegX", false},
        {"Nutmeg", "Clove", false},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQ", false},
    };
    for (const Case& c : cases) {
        BirdFile image = Make(std::string("version model=\"") + c.field + "\"\n");
        EXPECT_EQ(image.ValidateModel(c.name), c.matches) << c.field << " / " << c.name;
    }
}

// With no version record, build and serial are 0, the version is empty, and ValidateModel refuses
// even the empty name.
TEST_F(BirdFileTest, WithoutVersionRecordFieldsAreEmpty) {
    BirdFile image = Make("firmware address=0 size=8\n");
    EXPECT_EQ(image.GetSerialNumber(), 0u);
    EXPECT_EQ(image.GetBuild(), 0u);
    EXPECT_EQ(image.GetVersion(), "");
    EXPECT_FALSE(image.ValidateModel(""));
    EXPECT_FALSE(image.hasSerialBlock);

    // A version block shorter than its four fields reads the missing part as blanks.
    BirdFile shortRecord = Make("block type=4 text=\"77              2.0\"\n");
    EXPECT_EQ(shortRecord.GetBuild(), 77u);
    EXPECT_EQ(shortRecord.GetVersion(), "2.0");
    EXPECT_EQ(shortRecord.GetSerialNumber(), 0u);
}

// Expanding beyond eight times the compressed stream is refused: the load throws and the
// decompress error is logged.
TEST_F(BirdFileTest, PayloadBeyondEightTimesTheStreamFails) {
    LogCapture log(DEBUG_BirdFile);
    // 200 KiB of one byte compresses far better than 8:1.
    EXPECT_THROW(Make("block type=9 size=204800 fill=0x55\n"), std::runtime_error);
    EXPECT_NE(log.text().find("BIRDFILE: Error (-5) decompressing bird file.\n"), std::string::npos);
}

// A stream cut to 20 bytes and a stream with flipped bytes must both throw rather than read past
// the data.
TEST_F(BirdFileTest, DamagedStreamIsAnErrorNotACrash) {
    // Cut the compressed stream short, and flip bytes inside it.
    EXPECT_THROW(Make(std::string(kGenericImage) + "stream-length 20\n"), std::runtime_error);
    std::string path = dir / "flip.bird";
    MakeBirdImage(kGenericImage, path);
    std::string bytes = ReadText(path);
    // Flipping starts at byte 10, past the six-byte header, so only later bytes are damaged.
    for (size_t i = 10; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    WriteText(path, bytes);
    EXPECT_THROW(BirdFile(path.c_str()), std::runtime_error);
}

// Three blocks are announced but two are found. The load still succeeds with two and logs the
// mismatch.
TEST_F(BirdFileTest, AnnouncedCountDifferingFromFoundStillLoads) {
    LogCapture log(DEBUG_BirdFile);
    BirdFile image = Make("count 3\nloader address=0 size=4\nfirmware address=0 size=4\n");
    EXPECT_EQ(image.blockCount, 2u);
    EXPECT_NE(log.text().find("Block parsing mismatch in number of blocks. (2 != 3)"), std::string::npos);
}

// ScanBlocks over hand-made payloads held in buffers of exactly their size, so a read past the
// end is caught by the address sanitizer.
TEST(BirdFileScanTest, NeverReadsPastThePayload) {
    // Builds a payload: the announced block count as a big-endian word, the block bytes, then an
    // optional four-byte checksum word.
    auto payload = [](uint32_t announced, const std::vector<uint8_t>& body, bool withChecksum = true) {
        std::vector<uint8_t> p;
        PutBE32(p, announced);
        p.insert(p.end(), body.begin(), body.end());
        if (withChecksum) PutBE32(p, 0x11223344);
        return p;
    };
    std::vector<uint8_t> twoBlocks;
    PutBlock(twoBlocks, 1, {0, 0, 0, 0, 9, 9});
    PutBlock(twoBlocks, 4, std::vector<uint8_t>(64, ' '));
    // A block of type 1 whose big-endian length, 0xFFFFFFFF, far exceeds the bytes left.
    std::vector<uint8_t> hugeLength{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    std::vector<uint8_t> intoChecksum{0x01, 0, 0, 0, 4, 1, 2};  // needs 4 data bytes, 2 before the checksum
    // 0xFFFFFFFC plus the cursor overflows 32 bits, so an unchecked sum would point back inside
    // the buffer.
    std::vector<uint8_t> wrapLength{0x01, 0xFF, 0xFF, 0xFF, 0xFC, 1, 2, 3, 4};  // cursor + length wraps
    // Three bytes cannot hold a block's type byte and length, so they must be refused even with no
    // blocks announced.
    std::vector<uint8_t> strayBytes{0x01, 0x02, 0x03};

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        uint32_t blocks;
    } cases[] = {
        {"exact fit", payload(2, twoBlocks), true, 2},
        {"no blocks", payload(0, {}), true, 0},
        {"count only", payload(0, {}, false), false, 0},
        {"empty", {}, false, 0},
        {"three bytes", {0, 0, 0}, false, 0},
        {"huge length", payload(1, hugeLength), false, 0},
        {"block into checksum", payload(1, intoChecksum), false, 0},
        {"wrapping length", payload(1, wrapLength), false, 0},
        {"stray bytes", payload(0, strayBytes), false, 0},
        {"good block then truncated",
         payload(2,
                 [&] {
                     auto b = twoBlocks;
                     // Cutting 10 bytes leaves the 64-byte second block short of its data. Only
                     // the first block is kept.
                     b.resize(b.size() - 10);
                     return b;
                 }()),
         false, 1},
    };
    for (Case& c : cases) {
        BirdFile image;
        // The buffer is exactly as long as the bytes, so any read past them is caught. An empty
        // case still gets one byte, while the length passed stays 0.
        auto buffer = std::make_unique<unsigned char[]>(c.bytes.size() + (c.bytes.empty() ? 1 : 0));
        if (!c.bytes.empty()) std::memcpy(buffer.get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(image.ScanBlocks(buffer.get(), static_cast<uint32_t>(c.bytes.size())), c.ok) << c.name;
        // On failure, both the count and the table hold just the blocks read before the fault.
        EXPECT_EQ(image.blockCount, c.blocks) << c.name;
        EXPECT_EQ(image.blocks.size(), c.blocks) << c.name;
    }
}

TEST(BirdFileScanTest, ShortLoaderAndSerialBlocksAreHarmless) {
    // Loader and firmware blocks shorter than their address, a serial block shorter than its two words.
    std::vector<uint8_t> body;
    // Four blocks are announced and all four are present. The checksum word written after them is
    // 0.
    PutBE32(body, 4);
    PutBlock(body, 0, {1, 2});
    PutBlock(body, 1, {1});
    PutBlock(body, 2, {0, 0, 0, 1});
    PutBlock(body, 4, {'1'});
    PutBE32(body, 0);
    auto file = BirdBytes(body);
    BirdFile image;
    // The loader's two bytes and the firmware's one byte hold no full address, so they read as
    // address 0. The four-byte serial block lacks its second word. Every patch and scan must stay
    // inside these short blocks.
    ASSERT_TRUE(image.LoadFromMemory(file.data(), file.size()));
    EXPECT_EQ(image.blockCount, 4u);
    EXPECT_EQ(image.blocks[0].address, 0u);
    EXPECT_TRUE(image.hasSerialBlock);
    EXPECT_FALSE(image.FindSerialNumberOffsets());
    EXPECT_EQ(image.GetBuild(), 1u);
    EXPECT_FALSE(image.ReplaceSerialNumber(0x1234));
    EXPECT_TRUE(image.DecodeFirmwareBlocks(std::array<uint32_t, 4>{1, 2, 3, 4}.data()));
    EXPECT_TRUE(image.ReplaceVectorChecksum());
    const unsigned char pattern[] = {1};
    EXPECT_FALSE(image.ValidateData(pattern, 1));
}

TEST_F(BirdFileTest, SerialNumberIsPatchedLittleEndianAndIntoTheDescriptor) {
    BirdFile image = Make(kGenericImage);
    // 0x40F5849A is stored at the serial address least significant byte first.
    ASSERT_TRUE(image.ReplaceSerialNumber(0x40F5849A));
    const unsigned char* serial = Code(image, 0x08000010);
    EXPECT_EQ(std::vector<uint8_t>(serial, serial + 4), (std::vector<uint8_t>{0x9A, 0x84, 0xF5, 0x40}));
    // Low bytes of eight UTF-16LE characters get the digits; the high bytes stay as they were.
    const unsigned char* descriptor = Code(image, 0x08000020);
    const char digits[] = "40F5849A";
    // The first three high bytes are the 0xFF bytes placed at 0x08000020, and the zero fill
    // follows them.
    const uint8_t highBytes[] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(descriptor[2 * i], digits[i]) << i;
        EXPECT_EQ(descriptor[2 * i + 1], highBytes[i]) << i;
    }
    // Only the firmware block changed.
    EXPECT_EQ(image.blocks[0].data[4], 0xAA);
}

// Code spans 0x08000000 to 0x0800003F. A word at 0x3E would end at 0x41, so it is skipped, but
// 0x3C is written. A 16-byte descriptor at 0x31 would end at 0x41, so the call fails. Both offsets
// zero also fail.
TEST_F(BirdFileTest, SerialPatchOutcomes) {
    struct Case {
        const char* offsets;
        bool result;
        bool serialWritten;
    } cases[] = {
        {"serial=0 descriptor=0", false, false},
        {"serial=0x09000000 descriptor=0", true, false},   // outside every firmware block: still true
        {"serial=0x0800003E descriptor=0", true, false},   // the word would end past the code
        {"serial=0x0800003C descriptor=0", true, true},    // the last word of the code
        {"serial=0 descriptor=0x08000031", false, false},  // descriptor would end past the code
    };
    for (const Case& c : cases) {
        BirdFile image = Make(std::string("firmware address=0x08000000 size=64 fill=0\nserial-offset ") +
                              c.offsets + "\n");
        EXPECT_TRUE(image.hasSerialBlock);
        EXPECT_EQ(image.ReplaceSerialNumber(0x11223344), c.result) << c.offsets;
        const unsigned char* code = Code(image, kFirmwareBase);
        bool written = false;
        // The fill is zero, so any non-zero code byte shows that something was written.
        for (int i = 0; i < 64; ++i) written = written || code[i] != 0;
        EXPECT_EQ(written, c.serialWritten) << c.offsets;
    }
}

// At 0xFFFFFFFC the word covers the last four addresses and its low byte 0x44 comes first. At
// 0xFFFFFFFE the word's end would wrap past 2^32, so nothing is written, though the call still
// returns true.
TEST_F(BirdFileTest, SerialPatchAtTheTopOfTheAddressSpaceDoesNotWrap) {
    // The block's code ends exactly at 4 GiB: its last word may be patched, a word past it may not.
    BirdFile top = Make("firmware address=0xFFFFFFF0 size=16 fill=0\nserial-offset serial=0xFFFFFFFC\n");
    ASSERT_TRUE(top.ReplaceSerialNumber(0x11223344));
    EXPECT_EQ(Code(top, 0xFFFFFFFC)[0], 0x44);
    BirdFile beyond = Make("firmware address=0xFFFFFFF0 size=16 fill=0\nserial-offset serial=0xFFFFFFFE\n");
    ASSERT_TRUE(beyond.ReplaceSerialNumber(0x11223344));
    // The loop stops when a wraps to 0, after the block's 16 addresses.
    for (uint32_t a = 0xFFFFFFF0; a != 0; ++a) EXPECT_EQ(Code(beyond, a)[0], 0) << a;
}

TEST_F(BirdFileTest, DecodingUndoesTheChainedXor) {
    BirdFile image = Make(
        "loader address=0 data=0102030405\n"
        "firmware address=0x100 data=1122334455\n"
        "firmware address=0x200 data=A0B0\n"
        "version build=1\n");
    const uint32_t zero[4] = {0, 0, 0, 0};
    ASSERT_TRUE(image.DecodeFirmwareBlocks(zero));
    // With a zero key each byte becomes itself XOR the decoded byte before it; each block restarts.
    const unsigned char* first = image.blocks[1].data + 4;
    // Trace: 22^11=33, 33^33=00, 44^00=44, 55^44=11. Each byte is XORed with the decoded byte
    // before it.
    EXPECT_EQ(std::vector<uint8_t>(first, first + 5), (std::vector<uint8_t>{0x11, 0x33, 0x00, 0x44, 0x11}));
    const unsigned char* second = image.blocks[2].data + 4;
    EXPECT_EQ(second[0], 0xA0);
    EXPECT_EQ(second[1], 0xB0 ^ 0xA0);
    // The loader, the version record and the four-byte address prefix are left as they were.
    EXPECT_EQ(image.blocks[0].data[4], 0x01);
    EXPECT_EQ(image.GetBuild(), 1u);
    EXPECT_EQ(image.blocks[1].address, 0x100u);

    // A key contributes its words most significant byte first, cycling every 16 bytes.
    BirdFile keyed = Make("firmware address=0 size=17 fill=0\n", "keyed.bird");
    const uint32_t key[4] = {0x01020304, 0, 0, 0};
    keyed.DecodeFirmwareBlocks(key);
    const unsigned char* code = keyed.blocks[0].data + 4;
    // Byte 0 is key byte 0x01. Byte 1 is key byte 0x02 XOR the previous 0x01. At byte 16 the key
    // starts again at 0x01.
    EXPECT_EQ(code[0], 0x01);
    EXPECT_EQ(code[1], 0x02 ^ 0x01);
    EXPECT_EQ(code[16], 0x01 ^ code[15]);
}

TEST_F(BirdFileTest, VectorChecksumMakesTheTableSumToZero) {
    BirdFile image = Make(
        "firmware address=0 data=0010002011000000210000003100000041000000FFFFFFFF51000000EEEEEEEE\n"
        "firmware address=0x100 data=0100000002000000030000000400000005000000060000000700000008000000\n");
    // In the block at address 0, the first eight little-endian words without word 5 are made to
    // add to zero modulo 2^32. Word 5 keeps 0xFFFFFFFF.
    ASSERT_TRUE(image.ReplaceVectorChecksum());
    auto word = [](const unsigned char* p, int i) {
        return uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
               uint32_t{p[4 * i + 3]} << 24;
    };
    const unsigned char* vectors = image.blocks[0].data + 4;
    uint32_t sum = 0;
    for (int i = 0; i < 8; ++i)
        if (i != 5) sum += word(vectors, i);
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(word(vectors, 5), 0xFFFFFFFFu);
    EXPECT_EQ(word(image.blocks[1].data + 4, 7), 8u);  // only the block at address 0
}

TEST_F(BirdFileTest, ValidateDataSearchesFirmwareBlocks) {
    BirdFile image = Make("loader address=0 data=CAFE\nfirmware address=0 data=00CAFE00BEEF\n");
    const unsigned char cafe[] = {0xCA, 0xFE}, beef[] = {0xBE, 0xEF}, none[] = {0x12, 0x34};
    EXPECT_TRUE(image.ValidateData(cafe, 2));
    // The last start position (length - count) is not examined.
    EXPECT_FALSE(image.ValidateData(beef, 2));
    EXPECT_FALSE(image.ValidateData(none, 2));
    // Dumping the firmware blocks of this image reports success.
    EXPECT_TRUE(image.DumpBlocks(BirdFile::BLOCK_TYPE_FIRMWARE));
}

// The same bytes, loaded from memory or from the file, give the same expanded image, block count
// and serial offset.
TEST_F(BirdFileTest, LoadFromMemoryMatchesLoad) {
    std::string path = dir / "m.bird";
    MakeBirdImage(kGenericImage, path);
    std::string bytes = ReadText(path);
    BirdFile fromMemory;
    ASSERT_TRUE(
        fromMemory.LoadFromMemory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    BirdFile fromFile(path.c_str());
    EXPECT_EQ(fromMemory.imageSize, fromFile.imageSize);
    EXPECT_EQ(0, std::memcmp(fromMemory.image.get(), fromFile.image.get(), fromFile.imageSize));
    EXPECT_EQ(fromMemory.blockCount, fromFile.blockCount);
    EXPECT_EQ(fromMemory.serialNumberOffset, fromFile.serialNumberOffset);
}

}  // namespace
