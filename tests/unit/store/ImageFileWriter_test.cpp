// A downloaded image replaces the stored one unless it is byte for byte the same; either way the target
// ends up holding the new bytes and no temporary file is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/ImageFileWriter.h"
#include "support/store_fixtures.h"

using namespace store_test;

namespace {

ino_t InodeOf(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A few MiB, so the writer hands pieces to the disk on the way.
std::string Image(char seed, size_t size = (3u << 20) + 12345) {
    std::string bytes(size, '\0');
    uint32_t state = static_cast<unsigned char>(seed);
    for (char& c : bytes) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    return bytes;
}

TEST(ImageFileWriter, ReplacesTheStoredFileUnlessItHoldsTheSameBytes) {
    const std::string image = Image('a');
    std::string differsAtEnd = image;
    differsAtEnd.back() ^= 1;
    struct Row {
        const char* name;
        // What is in the image's place before the download: nothing, a file with these bytes, or a link.
        enum class Kind { None, File, Link, Fifo } kind;
        std::string stored;
        bool unchanged;
    };
    const std::vector<Row> rows = {
        {"nothing stored", Row::Kind::None, "", false},
        {"the same bytes", Row::Kind::File, image, true},
        {"the same bytes and more", Row::Kind::File, image + "x", false},
        {"a prefix of the bytes", Row::Kind::File, image.substr(0, image.size() - 1), false},
        {"other bytes from the start", Row::Kind::File, Image('b'), false},
        {"the last byte differs", Row::Kind::File, differsAtEnd, false},
        {"an empty file", Row::Kind::File, "", false},
        {"a link to the same bytes", Row::Kind::Link, image, false},
        {"a FIFO", Row::Kind::Fifo, "", false},
    };
    for (const Row& row : rows) {
        for (size_t piece : {size_t{4096}, size_t{300000}, image.size()}) {
            ScratchDir dir;
            const std::string target = dir / "1234.bird";
            if (row.kind == Row::Kind::File) WriteText(target, row.stored);
            if (row.kind == Row::Kind::Link) {
                WriteText(dir / "elsewhere", row.stored);
                ASSERT_EQ(symlink((dir / "elsewhere").c_str(), target.c_str()), 0);
            }
            if (row.kind == Row::Kind::Fifo) {
                ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
            }
            const ino_t before = InodeOf(target);

            ImageFileWriter writer(target);
            ASSERT_TRUE(writer.Ok()) << row.name;
            for (size_t at = 0; at < image.size(); at += piece)
                ASSERT_TRUE(writer.Write(image.data() + at, std::min(piece, image.size() - at))) << row.name;
            EXPECT_EQ(writer.Unchanged(), row.unchanged) << row.name << ", pieces of " << piece;
            // The temporary file holds the bytes whatever happens next (a check may read them back).
            EXPECT_EQ(ReadText(writer.TempPath()), image) << row.name;
            ASSERT_TRUE(writer.Flush()) << row.name;
            ASSERT_TRUE(writer.Commit()) << row.name;

            EXPECT_EQ(ReadText(target), image) << row.name;
            EXPECT_EQ(InodeOf(target) == before, row.unchanged) << row.name << ": left in place or replaced";
            std::vector<std::string> expected = {"1234.bird"};
            if (row.kind == Row::Kind::Link) expected.push_back("elsewhere");
            EXPECT_EQ(ListNames(dir.path()), expected) << row.name << ": no temporary file is left";
            if (row.kind == Row::Kind::Link) {
                EXPECT_EQ(ReadText(dir / "elsewhere"), row.stored) << row.name;
            }
        }
    }
}

TEST(ImageFileWriter, DiscardLeavesTheStoredFileAlone) {
    for (bool same : {true, false}) {
        ScratchDir dir;
        const std::string target = dir / "1234.bird";
        const std::string stored = Image('a');
        WriteText(target, stored);
        {
            ImageFileWriter writer(target);
            const std::string image = same ? stored : Image('c');
            ASSERT_TRUE(writer.Write(image.data(), image.size()));
            writer.Discard();
        }
        EXPECT_EQ(ReadText(target), stored);
        EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{"1234.bird"});
    }
}

}  // namespace
