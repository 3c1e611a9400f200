// The check an image must pass before it is sent or stored, and loading that never hangs or grows
// without bound on a hostile file.
#include "store/ImageCheck.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/store_fixtures.h"

using namespace store_test;

namespace {

// Loader, firmware, serial offsets and version: four blocks, the count the mismatch case reports.
const char* kSound = R"(
loader address=0x10000000 size=16
firmware address=0x08000000 size=64 fill=0
serial-offset serial=0x08000010 descriptor=0x08000020
version build=7 text=1.0 serial=00000000 model=Nutmeg
)";

// Each problem is matched as a substring of ImageProblem's text, and a sound image gives "".
TEST(ImageCheckTest, RefusesEachKindOfDamage) {
    struct Case {
        const char* name;
        std::string description;
        const char* problem;  // empty: sound
    } cases[] = {
        {"sound", kSound, ""},
        {"bad header", std::string("magic burd\n") + kSound, "not a firmware image"},
        {"zero format byte", std::string("format 1 0\n") + kSound, "not a firmware image"},
        {"block past the payload", "firmware address=0 size=16 length=4096\nversion build=1\n",
         "runs past the end"},
        {"count mismatch", std::string("count 9\n") + kSound, "announces 9 blocks but holds 4"},
        {"stray bytes", std::string(kSound) + "raw 0102\n", "damaged block table"},
        {"no checksum word", std::string("checksum none\n") + kSound, "damaged block table"},
        {"no firmware block", "loader address=0 size=8\nversion build=1\n", "no firmware block"},
        {"firmware without address", "block type=1 data=0102\nversion build=1\n", "too short"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        std::string path = dir / "image.bird";
        MakeBirdImage(c.description, path);
        BirdFile image;
        image.path = path;
        // Load's result is ignored. Failures are kept on the image for ImageProblem to report.
        image.Load();
        std::string problem = ImageProblem(image);
        if (c.problem[0] == '\0')
            EXPECT_EQ(problem, "") << c.name;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
        // The store takes the same images, except that a loader alone is enough (a recovery image).
        std::string stored = StoredImageProblem(image);
        // A "no firmware block" image still holds a loader, so the store accepts it while the send
        // check refuses it.
        if (c.problem[0] == '\0' || std::string(c.name) == "no firmware block")
            EXPECT_EQ(stored, "") << c.name;
        else
            EXPECT_EQ(stored, problem) << c.name;
    }
}

// The patch is applied first, and then SerialPatchProblem reports an offset that falls outside
// every firmware block. 0x08000FF0 lies past the 64 code bytes. Two zero offsets name no address.
TEST(ImageCheckTest, SerialPatchMustLandInFirmware) {
    struct Case {
        const char* name;
        const char* offsets;
        const char* problem;
    } cases[] = {
        {"both inside", "serial-offset serial=0x08000010 descriptor=0x08000020", ""},
        {"serial outside", "serial-offset serial=0x09000000 descriptor=0", "outside every firmware block"},
        {"descriptor outside", "serial-offset serial=0x08000010 descriptor=0x08000FF0", "descriptor"},
        {"no addresses", "serial-offset serial=0 descriptor=0", "names no address"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        std::string path = dir / "image.bird";
        MakeBirdImage(std::string("firmware address=0x08000000 size=64 fill=0\n") + c.offsets + "\n", path);
        BirdFile image(path.c_str());
        image.ReplaceSerialNumber(0x1234ABCD);
        std::string problem = SerialPatchProblem(image);
        if (c.problem[0] == '\0')
            EXPECT_EQ(problem, "") << c.name;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
    }
}

// A FIFO and /dev/null are not regular files. VerifyFile and Load refuse both at once instead of
// opening and reading them.
TEST(ImageCheckTest, LoadRefusesWhatIsNotARegularFileAtOnce) {
    ScratchDir dir;
    std::string fifo = dir / "1234.bird";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nobody writes to the FIFO: an open that waited for a writer would hang here.
    EXPECT_FALSE(BirdFile::VerifyFile(fifo.c_str()));
    BirdFile image;
    image.path = fifo;
    EXPECT_FALSE(image.Load());
    EXPECT_EQ(image.loadProblem, "not a regular file");
    EXPECT_FALSE(BirdFile::VerifyFile("/dev/null"));

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* problem;
    } files[] = {
        {"empty", {}, "empty file"},
        {"short", {'b', 'i', 'r', 'd'}, "too short"},
        {"text", std::vector<uint8_t>(40, 'x'), "not a firmware image"},
    };
    // One image is reused, and each Load replaces loadProblem. Forty 'x' bytes are long enough but
    // carry no "bird" header.
    for (const Case& c : files) {
        std::string path = dir / "file.bird";
        WriteBytes(path, c.bytes);
        image.path = path;
        EXPECT_FALSE(image.Load()) << c.name;
        EXPECT_NE(image.loadProblem.find(c.problem), std::string::npos) << c.name << ": " << image.loadProblem;
    }
    image.path = dir / "missing.bird";
    EXPECT_FALSE(image.Load());
    // A missing file reports the system's text for that error.
    EXPECT_EQ(image.loadProblem, "No such file or directory");
}

// Four times MAX_BLOCKS empty blocks of type 3 are announced and written. The table stops at
// MAX_BLOCKS, and ImageProblem names the excess with "more than".
TEST(ImageCheckTest, AFloodOfEmptyBlocksIsBounded) {
    // Empty blocks compress to almost nothing; the table stops at its bound instead of growing with them.
    std::vector<uint8_t> payload;
    const uint32_t flood = 4 * BirdFile::MAX_BLOCKS;
    PutBE32(payload, flood);
    for (uint32_t i = 0; i < flood; ++i) PutBlock(payload, 3, {});
    PutBE32(payload, 0);
    ScratchDir dir;
    std::string path = dir / "flood.bird";
    WriteBytes(path, BirdBytes(payload, 1, 1, 0));
    BirdFile image;
    image.path = path;
    image.Load();
    EXPECT_LE(image.blocks.size(), BirdFile::MAX_BLOCKS);
    EXPECT_NE(ImageProblem(image).find("more than"), std::string::npos) << ImageProblem(image);
}

}  // namespace
