// Which store and device folders the tool accepts when others may reach them.
#include "store/StoreSafety.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/store_fixtures.h"

namespace fs = std::filesystem;

namespace {

// Any uid other than the test's own and root; its number appears in the expected message.
constexpr uid_t kOtherUser = 65534;

// Each row changes a fresh tree in which x is 0755. The expected text is the first offending
// folder's full path plus the reason. An empty expectation means the folder is accepted, including
// a store folder that does not exist yet.
TEST(StoreSafety, StoreFolderAndTheFoldersAboveIt) {
    struct Row {
        const char* what;
        std::function<void(const std::string& base)> make;
        std::string problem;  // after the base path; empty: accepted
    } rows[] = {
        {"new store under a private folder", [](const std::string&) {}, ""},
        {"existing store", [](const std::string& b) { fs::create_directories(b + "/x/updater"); }, ""},
        {"store writable by others",
         [](const std::string& b) {
             fs::create_directories(b + "/x/updater");
             chmod((b + "/x/updater").c_str(), 0777);
         },
         "/x/updater is writable by others"},
        {"store writable by its group",
         [](const std::string& b) {
             fs::create_directories(b + "/x/updater");
             chmod((b + "/x/updater").c_str(), 0775);
         },
         "/x/updater is writable by its group"},
        {"base writable by others", [](const std::string& b) { chmod((b + "/x").c_str(), 0777); },
         "/x is writable by others"},
        {"sticky base writable by others", [](const std::string& b) { chmod((b + "/x").c_str(), 01777); }, ""},
        {"store reached through a link to an unsafe folder",
         [](const std::string& b) {
             fs::create_directories(b + "/open");
             chmod((b + "/open").c_str(), 0777);
             fs::remove_all(b + "/x");
             fs::create_directory_symlink(b + "/open", b + "/x");
         },
         "/open is writable by others"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        store_test::ScratchDir dir;
        fs::create_directories(dir / "x");
        // The mode is set explicitly, so a umask that leaves group write cannot trip the group
        // rule.
        chmod((dir / "x").c_str(), 0755);
        row.make(dir.path());
        std::string problem = StoreFolderProblem(dir / "x/updater");
        EXPECT_EQ(problem, row.problem.empty() ? "" : dir.path() + row.problem);
    }
}

TEST(StoreSafety, FoldersOfAnotherUserAreRefused) {
    // Only root can give a folder to another user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    store_test::ScratchDir dir;
    fs::create_directories(dir / "x/updater/0000ABCD");
    ASSERT_EQ(chown((dir / "x").c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(StoreFolderProblem(dir / "x/updater"), dir / "x is owned by uid 65534, neither you nor root");
    // x goes back to root, which is accepted, so that only the device folder is at fault.
    ASSERT_EQ(chown((dir / "x").c_str(), 0, 0), 0);
    ASSERT_EQ(chown((dir / "x/updater/0000ABCD").c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(DeviceFolderProblem(dir / "x/updater/0000ABCD"),
              dir / "x/updater/0000ABCD is owned by uid 65534, neither you nor root");
}

// A missing device folder is accepted. A symbolic link is refused even when it points to a sound
// folder, and a folder writable by others is refused.
TEST(StoreSafety, DeviceFolder) {
    store_test::ScratchDir dir;
    fs::create_directories(dir / "dev");
    chmod((dir / "dev").c_str(), 0755);
    EXPECT_EQ(DeviceFolderProblem(dir / "dev"), "");
    EXPECT_EQ(DeviceFolderProblem(dir / "missing"), "");
    fs::create_directory_symlink(dir / "dev", dir / "link");
    EXPECT_EQ(DeviceFolderProblem(dir / "link"), dir / "link is a symbolic link");
    chmod((dir / "dev").c_str(), 0757);
    EXPECT_EQ(DeviceFolderProblem(dir / "dev"), dir / "dev is writable by others");
}

}  // namespace
