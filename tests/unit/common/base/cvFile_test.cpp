// cvFile helpers and file streams.
#include "common/base/cvFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/stream/cvStream.h"

namespace {

class FileTest : public ::testing::Test {
  protected:
    std::string dir;

    // Gives each test its own empty directory from mkdtemp; TearDown removes it with its contents.
    void SetUp() override {
        char tmpl[] = "/tmp/cvfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string make(const std::string& name, const std::string& content) const {
        // Binary mode writes the content byte for byte, so each file holds exactly what the tests
        // compare against.
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }
    static std::string slurp(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        // Reads the whole file unchanged, for checking what a cvFile wrote.
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

TEST_F(FileTest, OpenRejectsBadArguments) {
    std::string p = make("a", "x");
    EXPECT_EQ(cvFile_Open(nullptr, cvFileMode_Read), nullptr);
    EXPECT_EQ(cvFile_Open("", cvFileMode_Read), nullptr);
    // A mode of 3 is refused, just like a null or empty path or a missing file.
    EXPECT_EQ(cvFile_Open(p.c_str(), 3), nullptr);
    EXPECT_EQ(cvFile_Open(path("missing").c_str(), cvFileMode_Read), nullptr);
    std::string longPath(CV_FILE_PATH_MAX + 1, 'a');
    // A path one character over CV_FILE_PATH_MAX is refused by Open, makes Delete report
    // cvErrFileNameLength, and counts as not existing.
    EXPECT_EQ(cvFile_Open(longPath.c_str(), cvFileMode_Write), nullptr);
    EXPECT_EQ(cvFile_Delete(longPath.c_str()), cvErrFileNameLength);
    EXPECT_FALSE(cvFile_Exists(longPath.c_str()));
}

TEST_F(FileTest, ExistsOnlyForNonDirectories) {
    EXPECT_TRUE(cvFile_Exists(make("f", "").c_str()));
    // A directory does not count as a file.
    EXPECT_FALSE(cvFile_Exists(dir.c_str()));
    EXPECT_FALSE(cvFile_Exists(path("none").c_str()));
    EXPECT_FALSE(cvFile_Exists(nullptr));
}

TEST_F(FileTest, ModesAllowOnlyTheirDirection) {
    std::string p = make("m", "data");
    cvFile* r = cvFile_Open(p.c_str(), cvFileMode_Read);
    cvFile* w = cvFile_Open(path("w").c_str(), cvFileMode_Write);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(w, nullptr);
    char buf[8];
    // A read handle refuses writing, formatted output and switching off buffering with cvErrMode;
    // a write handle refuses both kinds of reading.
    EXPECT_EQ(cvFile_Write(r, "x", 1, nullptr), cvErrMode);
    EXPECT_EQ(cvFile_Printf(r, "%d", 1), cvErrMode);
    EXPECT_EQ(cvFile_SetUnbuffered(r), cvErrMode);
    EXPECT_EQ(cvFile_Read(w, buf, 1, nullptr), cvErrMode);
    size_t len;
    EXPECT_EQ(cvFile_ReadLine(w, buf, sizeof buf, &len), cvErrMode);
    EXPECT_EQ(cvFile_Close(&r), cvErrNone);
    // Close clears the caller's pointer, so a second Close through that pointer is refused with
    // cvErrParam.
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(cvFile_Close(&r), cvErrParam);
    EXPECT_EQ(cvFile_Close(&w), cvErrNone);
}

TEST_F(FileTest, ReadReportsCountAndEnd) {
    cvFile* f = cvFile_Open(make("r", "abc").c_str(), cvFileMode_Read);
    char buf[8];
    size_t count = 0;
    ASSERT_EQ(cvFile_Read(f, buf, sizeof buf, &count), cvErrNone);
    // A short read is not an error: count reports the 3 bytes that were there.
    EXPECT_EQ(count, 3u);
    // Only a read that gets nothing at the end reports cvErrEOF, with count 0.
    EXPECT_EQ(cvFile_Read(f, buf, sizeof buf, &count), cvErrEOF);
    EXPECT_EQ(count, 0u);
    // A zero-length read succeeds even at the end of the file.
    EXPECT_EQ(cvFile_Read(f, buf, 0, &count), cvErrNone);
    cvFile_Close(&f);
}

TEST_F(FileTest, WriteTruncatesAndAppendAddsAtTheEnd) {
    std::string p = make("w", "old content");
    cvFile* w = cvFile_Open(p.c_str(), cvFileMode_Write);
    // Opening for writing truncates, so "old content" is gone and the file ends up as "new-42-x".
    ASSERT_EQ(cvFile_Write(w, "new", 3, nullptr), cvErrNone);
    ASSERT_EQ(cvFile_Printf(w, "-%d-%s", 42, "x"), cvErrNone);
    cvFile_Close(&w);
    EXPECT_EQ(slurp(p), "new-42-x");

    cvFile* a = cvFile_Open(p.c_str(), cvFileMode_Append);
    uint64_t pos = 0;
    ASSERT_EQ(cvFile_GetPosition(a, &pos), cvErrNone);
    // Append mode starts at the end, after the eight characters of "new-42-x".
    EXPECT_EQ(pos, 8u);
    ASSERT_EQ(cvFile_Write(a, "+", 1, nullptr), cvErrNone);
    // Append mode also reads: go back and read what is there.
    ASSERT_EQ(cvFile_Seek(a, 0, cvFileSeek_Start), cvErrNone);
    char buf[16] = {};
    size_t count = 0;
    ASSERT_EQ(cvFile_Read(a, buf, sizeof buf, &count), cvErrNone);
    EXPECT_EQ(std::string(buf, count), "new-42-x+");
    // Standard C streams need a seek between a read and a write on the same stream; this checks
    // that the write still appends here without one.
    ASSERT_EQ(cvFile_Write(a, "!", 1, nullptr), cvErrNone);  // read then write without a seek in between
    cvFile_Close(&a);
    EXPECT_EQ(slurp(p), "new-42-x+!");
}

TEST_F(FileTest, SeekStaysWithinTheFile) {
    cvFile* f = cvFile_Open(make("s", "0123456789").c_str(), cvFileMode_Read);
    // Cases run in order on one handle, each starting where the last left off. Seeking to 10, the
    // file size, is allowed but 11 is not. From 10, -3 gives 7 and +4 would reach 11. From the
    // end, 0 gives 10, +1 fails and -10 gives 0. Then -1 from the start fails, and origin 3 is a
    // parameter error.
    struct Case {
        int64_t offset;
        uint32_t origin;
        cvErr result;
        uint64_t position;  // after the call (unchanged on failure)
    } cases[] = {
        {10, cvFileSeek_Start, cvErrNone, 10},
        {11, cvFileSeek_Start, cvErrRange, 10},
        {-3, cvFileSeek_Current, cvErrNone, 7},
        {4, cvFileSeek_Current, cvErrRange, 7},
        {0, cvFileSeek_End, cvErrNone, 10},
        {1, cvFileSeek_End, cvErrRange, 10},
        {-10, cvFileSeek_End, cvErrNone, 0},
        {-1, cvFileSeek_Start, cvErrRange, 0},
        {0, 3, cvErrParam, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cvFile_Seek(f, c.offset, c.origin), c.result) << c.offset << " from " << c.origin;
        // Starts at 99 so that a GetPosition which wrote nothing would show up.
        uint64_t pos = 99;
        cvFile_GetPosition(f, &pos);
        EXPECT_EQ(pos, c.position) << c.offset << " from " << c.origin;
    }
    cvFile_Close(&f);
}

TEST_F(FileTest, GetSizeLeavesPositionAndCountsBufferedOutput) {
    cvFile* w = cvFile_Open(path("g").c_str(), cvFileMode_Write);
    cvFile_Write(w, "12345", 5, nullptr);
    uint64_t size = 0, pos = 0;
    // The size includes the five bytes still in the write buffer.
    ASSERT_EQ(cvFile_GetSize(w, &size), cvErrNone);
    EXPECT_EQ(size, 5u);
    cvFile_Seek(w, 2, cvFileSeek_Start);
    ASSERT_EQ(cvFile_GetSize(w, &size), cvErrNone);
    cvFile_GetPosition(w, &pos);
    // Taking the size does not move the position set by the seek.
    EXPECT_EQ(pos, 2u);
    cvFile_Close(&w);
}

TEST_F(FileTest, ReadLineWithinTheBuffer) {
    cvFile* f = cvFile_Open(make("l", "abcd\nabcdef\nlast").c_str(), cvFileMode_Read);
    // Six bytes hold five characters and the terminator.
    char buf[6];
    size_t length = 0;
    ASSERT_EQ(cvFile_ReadLine(f, buf, sizeof buf, &length), cvErrNone);
    // "abcd\n" fits exactly; length counts its five characters without the terminator.
    EXPECT_STREQ(buf, "abcd\n");
    EXPECT_EQ(length, 5u);
    // A longer line fills the buffer with "abcde" and reports cvErrOverrun, leaving the rest of
    // the line to the next call.
    EXPECT_EQ(cvFile_ReadLine(f, buf, sizeof buf, &length), cvErrOverrun);
    EXPECT_STREQ(buf, "abcde");
    ASSERT_EQ(cvFile_ReadLine(f, buf, sizeof buf, &length), cvErrNone);  // the rest of that line
    EXPECT_STREQ(buf, "f\n");
    ASSERT_EQ(cvFile_ReadLine(f, buf, sizeof buf, &length), cvErrNone);  // last line without newline
    EXPECT_STREQ(buf, "last");
    // Past the last line the call reports cvErrEOF.
    EXPECT_EQ(cvFile_ReadLine(f, buf, sizeof buf, &length), cvErrEOF);
    cvFile_Close(&f);
}

TEST_F(FileTest, DeleteTellsWhyItFailed) {
    std::string p = make("d", "x");
    EXPECT_EQ(cvFile_Delete(p.c_str()), cvErrNone);
    EXPECT_EQ(cvFile_Delete(p.c_str()), cvErrNotFound);
    // Root bypasses directory permissions, so this check runs only for other users.
    if (geteuid() != 0) {
        std::string locked = path("locked");
        mkdir(locked.c_str(), 0700);
        std::string inner = locked + "/f";
        std::ofstream(inner) << "x";
        // Taking write permission away from the parent directory is what stops the file from being
        // deleted.
        chmod(locked.c_str(), 0500);
        EXPECT_EQ(cvFile_Delete(inner.c_str()), cvErrPermission);
        // Permission is restored so that TearDown can remove the tree.
        chmod(locked.c_str(), 0700);
    }
    EXPECT_EQ(cvFile_Delete(dir.c_str()), cvErrIO);  // a directory is not a file
}

TEST_F(FileTest, InvalidHandlesAreRefused) {
    cvFile* none = nullptr;
    char buf[4];
    uint64_t v;
    // Each call refuses a null handle with cvErrParam.
    EXPECT_EQ(cvFile_Read(none, buf, 1, nullptr), cvErrParam);
    EXPECT_EQ(cvFile_Write(none, buf, 1, nullptr), cvErrParam);
    EXPECT_EQ(cvFile_GetSize(none, &v), cvErrParam);
    EXPECT_EQ(cvFile_Seek(none, 0, 0), cvErrParam);
    EXPECT_EQ(cvFile_Close(nullptr), cvErrParam);
}

TEST_F(FileTest, FileStreamsCopyAFile) {
    std::string content;
    // 3000 bytes cycling through 253 values, zero included, so a copy that stopped early or at a
    // zero byte would not match.
    for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>(i % 253));
    std::string src = make("src", content);
    cvStream* in = nullptr;
    cvStream* out = nullptr;
    ASSERT_EQ(cvStream_CreateFileInput(src.c_str(), &in), cvErrNone);
    ASSERT_EQ(cvStream_CreateFileOutput(path("dst").c_str(), &out), cvErrNone);
    char head[10];
    ASSERT_EQ(cvStream_Read(in, head, sizeof head), cvErrNone);
    ASSERT_EQ(cvStream_Write(out, head, sizeof head), cvErrNone);
    // Flush copies everything left in the input, after the ten bytes already taken, to the output.
    ASSERT_EQ(cvStream_Flush(in, out), cvErrNone);
    EXPECT_EQ(cvStream_Read(in, head, 1), cvErrEOF);
    EXPECT_EQ(cvStream_Write(in, "x", 1), cvErrMode);  // input streams only read
    // An output stream refuses reading.
    EXPECT_EQ(cvStream_Read(out, head, 1), cvErrMode);
    cvStream_Destroy(&in);
    cvStream_Destroy(&out);
    // The ten head bytes plus the flushed rest must equal the source byte for byte.
    EXPECT_EQ(slurp(path("dst")), content);

    // Starting from a non-null value shows that a failed create writes nullptr into the out
    // pointer.
    cvStream* bad = reinterpret_cast<cvStream*>(1);
    EXPECT_EQ(cvStream_CreateFileInput(path("missing").c_str(), &bad), cvErrResource);
    EXPECT_EQ(bad, nullptr);
    // A null path or a null out pointer also fails with cvErrResource.
    EXPECT_EQ(cvStream_CreateFileOutput(nullptr, &bad), cvErrResource);
    EXPECT_EQ(cvStream_CreateFileInput(src.c_str(), nullptr), cvErrResource);
}

}  // namespace
