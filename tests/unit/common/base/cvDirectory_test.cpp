/*
 * Exercises path joining, last-match search, directory creation, listing and deletion, and the
 * home, working-directory and executable path queries. Each fixture test gets a fresh directory
 * from mkdtemp in SetUp, and TearDown removes it with everything inside, so the test starts empty.
 * The collect callback puts each listed entry's final name into a std::set, adding a trailing
 * slash for directories, so listings compare without regard to order.
 */
#include "common/base/cvDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "store/BuildPath.h"

namespace fs = std::filesystem;

namespace {

class CvDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvdir-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    std::string root;
};

bool collect(const cvDirectoryListData* entry, void* context) {
    auto* names = static_cast<std::set<std::string>*>(context);
    // Only the last path component is kept, so the set holds names as they appear in the listed
    // directory.
    names->insert(fs::path(entry->path).filename().string() + (entry->isDirectory ? "/" : ""));
    // Returning true asks the listing to go on to the next entry.
    return true;
}

}  // namespace

TEST(BuildPathTest, JoinsWithoutMergingSeparators) {
    // This joiner always puts a slash between parts, even when one is already there, so "/a/" and
    // "b" give "/a//b". The nullptr ends the list of parts.
    EXPECT_EQ(BuildPath("/a/", "b", nullptr), "/a//b");
    EXPECT_EQ(BuildPath("base", "updater", "0000ABCD", nullptr), "base/updater/0000ABCD");
    EXPECT_EQ(BuildPath("alone", nullptr), "alone");
}

TEST(CvDirectoryBuildPathTest, JoinsAndChecksLimits) {
    char buffer[64];
    ASSERT_EQ(cvDirectory_BuildPath(buffer, sizeof buffer, "/a/", "b", nullptr), cvErrNone);
    // Unlike BuildPath, cvDirectory_BuildPath merges the separators, giving "/a/b".
    EXPECT_STREQ(buffer, "/a/b");
    ASSERT_EQ(cvDirectory_BuildPath(buffer, sizeof buffer, "/a", "/b", "c", nullptr), cvErrNone);
    EXPECT_STREQ(buffer, "/a/b/c");

    // Eleven parts exceed the limit and are refused with cvErrParam, while ten are accepted.
    EXPECT_EQ(cvDirectory_BuildPath(buffer, sizeof buffer, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                    "11", nullptr),
              cvErrParam);
    EXPECT_EQ(cvDirectory_BuildPath(buffer, sizeof buffer, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                    nullptr),
              cvErrNone);
    std::string longFirst(sizeof buffer, 'x');
    // 64 characters leave no room for the terminator in the 64-byte buffer.
    EXPECT_EQ(cvDirectory_BuildPath(buffer, sizeof buffer, longFirst.c_str(), nullptr), cvErrOverrun);
    std::string longPart(60, 'y');
    // "abc", a slash and 60 characters make 64 characters, one more than the buffer holds besides
    // the terminator.
    EXPECT_EQ(cvDirectory_BuildPath(buffer, sizeof buffer, "abc", longPart.c_str(), nullptr), cvErrOverrun);
    EXPECT_EQ(cvDirectory_BuildPath(nullptr, 10, "a", nullptr), cvErrParam);
    // A buffer that is also one of the parts is refused.
    EXPECT_EQ(cvDirectory_BuildPath(buffer, sizeof buffer, buffer, nullptr), cvErrParam);
}

TEST(BackwardsMemcmpTest, FindsLastOccurrence) {
    const char* text = "a/b/c";
    // Returns the last match: in "a/b/c" the final slash is at index 3.
    EXPECT_EQ(backwards_memcmp(text, "/"), text + 3);
    // An empty needle yields the start of the text, and a needle longer than the text yields
    // nullptr.
    EXPECT_EQ(backwards_memcmp(text, ""), text);
    EXPECT_EQ(backwards_memcmp(text, "x"), nullptr);
    EXPECT_EQ(backwards_memcmp("ab", "abc"), nullptr);
}

TEST_F(CvDirectoryTest, EnsureCreatesAllLevels) {
    // The doubled slash is accepted and all three missing levels are created; a second call on the
    // existing path also succeeds.
    std::string deep = root + "/one//two/three";
    EXPECT_EQ(cvDirectory_Ensure(deep.c_str(), 0755), cvErrNone);
    EXPECT_TRUE(cvDirectory_Exists(deep.c_str()));
    EXPECT_EQ(cvDirectory_Ensure(deep.c_str(), 0755), cvErrNone);

    // A relative path of three new levels under the working directory.
    std::string cwd = fs::current_path();
    // The working directory is restored right after the call, so TearDown and the other tests see
    // the original one.
    fs::current_path(root);
    EXPECT_EQ(cvDirectory_Ensure("r1/r2/r3", 0755), cvErrNone);
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_directory(root + "/r1/r2/r3"));
}

TEST_F(CvDirectoryTest, EnsureFailsWhereAFileBlocks) {
    std::ofstream(root + "/file") << "x";
    // A regular file in the way fails with cvErrPermission, whether it sits in the middle of the
    // path or is the path itself.
    EXPECT_EQ(cvDirectory_Ensure((root + "/file/sub").c_str(), 0755), cvErrPermission);
    EXPECT_EQ(cvDirectory_Ensure((root + "/file").c_str(), 0755), cvErrPermission);
    // Exists is true only for directories, and it is false for nullptr.
    EXPECT_FALSE(cvDirectory_Exists((root + "/file").c_str()));
    EXPECT_FALSE(cvDirectory_Exists(nullptr));
}

TEST_F(CvDirectoryTest, ListYieldsEveryEntryWithDotsAndCanStop) {
    fs::create_directory(root + "/sub");
    std::ofstream(root + "/f.bird") << "12345";
    std::set<std::string> names;
    ASSERT_EQ(cvDirectory_List(root.c_str(), collect, &names), cvErrNone);
    // The listing includes the "." and ".." entries.
    EXPECT_EQ(names, (std::set<std::string>{"./", "../", "sub/", "f.bird"}));

    int calls = 0;
    auto stopAtFirst = [](const cvDirectoryListData*, void* context) {
        ++*static_cast<int*>(context);
        return false;
    };
    // A callback that returns false stops the walk after one entry, and the listing still returns
    // cvErrNone.
    ASSERT_EQ(cvDirectory_List(root.c_str(), stopAtFirst, &calls), cvErrNone);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(cvDirectory_List((root + "/missing").c_str(), collect, &names), cvErrNotFound);
}

TEST_F(CvDirectoryTest, ListSkipsEntriesWhosePathDoesNotFit) {
    // Listing joins paths in a 2048-byte buffer; an entry that would be cut is left out, not listed
    // under a truncated (and possibly different) path.
    std::string deep = root;
    while (deep.size() + 151 < 1950) deep += "/" + std::string(150, 'd');
    // The loop adds 150-character components, each under the 255-byte name limit of common Linux
    // file systems, until one more would pass 1950. From the 17-character root that leaves 1829
    // characters, so the final component is 120 'e's and the path is exactly 1950 long.
    deep += "/" + std::string(1950 - deep.size() - 1, 'e');
    fs::create_directories(deep);
    // With deep at 1950 characters the name is 95 long, and deep plus "/" plus the name comes to
    // 2046 characters.
    std::string room(2045 - deep.size(), 'f');  // the longest name the join accepts
    std::ofstream(deep + "/" + room) << "fits";
    // This name is one character longer than the accepted one, so the entry is dropped from the
    // listing.
    std::ofstream(deep + "/" + room + "x") << "too long";
    std::set<std::string> names;
    ASSERT_EQ(cvDirectory_List(deep.c_str(), collect, &names), cvErrNone);
    EXPECT_EQ(names, (std::set<std::string>{"./", "../", room}));
}

TEST_F(CvDirectoryTest, DeleteTreeRemovesEverythingBelow) {
    fs::create_directories(root + "/t/a/b");
    std::ofstream(root + "/t/a/b/file") << "x";
    std::ofstream(root + "/t/top") << "y";
    // Delete refuses a directory that still has contents and reports cvErrUnknown.
    EXPECT_EQ(cvDirectory_Delete((root + "/t").c_str()), cvErrUnknown);
    EXPECT_EQ(cvDirectory_DeleteTree((root + "/t").c_str()), cvErrNone);
    EXPECT_FALSE(fs::exists(root + "/t"));
    // Once the tree is gone, a second call reports cvErrNotFound.
    EXPECT_EQ(cvDirectory_DeleteTree((root + "/t").c_str()), cvErrNotFound);
}

TEST(CvDirectoryProcessPathsTest, HomeCwdAndExecutable) {
    char buffer[2048];
    ASSERT_EQ(cvDirectory_GetHomeDirectory(buffer, sizeof buffer), cvErrNone);
    EXPECT_GT(strlen(buffer), 0u);
    char tiny[4];
    // A too-small buffer still succeeds: the home directory comes back cut to at most three
    // characters plus the terminator.
    ASSERT_EQ(cvDirectory_GetHomeDirectory(tiny, sizeof tiny), cvErrNone);
    EXPECT_LE(strlen(tiny), 3u);

    ASSERT_EQ(cvDirectory_CWD(buffer, sizeof buffer), cvErrNone);
    EXPECT_EQ(fs::path(buffer), fs::current_path());
    // For the working directory, a one-byte buffer is refused instead.
    EXPECT_EQ(cvDirectory_CWD(tiny, 1), cvErrParam);

    ASSERT_EQ(cvDirectory_ExecutableFilePath(buffer, sizeof buffer), cvErrNone);
    // The executable is this test binary, so its own file name is expected.
    EXPECT_EQ(fs::path(buffer).filename(), "unit_cvDirectory_test");
    // A too-small buffer for the executable path fails with cvErrRead instead of being cut.
    EXPECT_EQ(cvDirectory_ExecutableFilePath(tiny, sizeof tiny), cvErrRead);
}
