// The local store in a folder others can reach: the built tool never follows a planted link, never
// hangs on a FIFO, refuses folders owned or writable by someone else and says why, and never loses
// settings keys on a rewrite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "tests/support/app_process.h"
#include "tests/support/store_fixtures.h"
#include "tests/support/update_server_process.h"

namespace fs = std::filesystem;

namespace {

// The numeric serial registered with the server and its eight-digit hex text, which names the
// device folder and is passed to -d; the two must denote the same device.
constexpr uint32_t kDevice = 0x40F5849A;
constexpr const char* kDeviceText = "40F5849A";
// Contents of the decoy settings file outside the store; the symlinked-folder row checks that it
// is still exactly this afterwards.
constexpr const char* kUnrelatedSettings = "MINE=1\n";
// Ownership rows chown to this uid, and one row's expected message quotes 65534 literally, so the
// two change together.
constexpr uid_t kOtherUser = 65534;

// lstat reports a symlink itself rather than its target, and the mask keeps the permission bits
// plus setuid, setgid and sticky; if lstat fails, the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class StoreSecurity : public ::testing::Test {
  public:  // the table's rows plant and check through the fixture
    // Builds a repository whose one device has build 1234 (2.15.3) with its image, starts the
    // server, and lays out home/updater/40F5849A plus an unrelated elsewhere folder.
    void SetUp() override {
        UpdateServerRepository repo(dir / "repo");
        repo.addDevice(kDevice, {"1234", "fw-abc", "", {{"1234", "2.15.3"}}});
        store_test::MakeBirdImage("loader address=0x20000000 size=512 pattern=1\n"
                                  "firmware address=0x10000 size=4096 pattern=2\n"
                                  "version build=1234 text=2.15.3 serial=40F5849A model=CV-HUB\n",
                                  dir / "repo/images/1234.bird");
        server = std::make_unique<UpdateServerProcess>(dir / "repo", false);
        fs::create_directories(Device());
        // Modes are set explicitly so the process umask cannot leave a folder group- or
        // world-writable, which would trip the very store checks the rows probe.
        fs::permissions(dir / "home", fs::perms(0755));
        fs::permissions(Root(), fs::perms(0755));
        fs::permissions(Device(), fs::perms(0755));
        fs::create_directories(dir / "elsewhere");
        store_test::WriteText(dir / "elsewhere/.settings", kUnrelatedSettings);
    }

    // Every run gets this fixture's server URL and store base prepended; 60 is the time limit
    // after which the result is marked timed out.
    ProcessResult Updater(std::vector<std::string> args) {
        args.insert(args.begin(), {"-u", server->url(), "-i", dir / "home"});
        return RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", args, 60);
    }
    std::string Root() const { return dir / "home/updater"; }
    std::string Device() const { return Root() + "/" + kDeviceText; }

    store_test::ScratchDir dir;
    std::unique_ptr<UpdateServerProcess> server;
};

TEST_F(StoreSecurity, HostileStoreContents) {
    // One hostile setup: plant prepares it, command runs against it, status and the says substring
    // of the error stream are expected, and check (optional) inspects the aftermath.
    struct Row {
        const char* what;
        std::function<void(StoreSecurity&)> plant;
        std::vector<std::string> command;
        int status;
        const char* says;  // expected on the error stream
        std::function<void(StoreSecurity&)> check;
    };
    const Row rows[] = {
        {"symlinked device folder",
         [](StoreSecurity& t) {
             // The real folder must go first, since create_directory_symlink fails on an existing
             // path.
             fs::remove_all(t.Device());
             fs::create_directory_symlink(t.dir / "elsewhere", t.Device());
         },
         {"-G", "-d", kDeviceText}, 1, "is a symbolic link",
         [](StoreSecurity& t) {
             // Only .settings in the target means nothing was downloaded or written through the
             // link.
             EXPECT_EQ(store_test::ListNames(t.dir / "elsewhere"), std::vector<std::string>{".settings"});
             EXPECT_EQ(store_test::ReadText(t.dir / "elsewhere/.settings"), kUnrelatedSettings);
         }},
        {"symlinked settings",
         [](StoreSecurity& t) {
             // A private file with mode 0600; the check proves the tool neither wrote through the
             // link nor changed the target's mode.
             store_test::WriteText(t.dir / "secret", "SECRET=1\n");
             chmod((t.dir / "secret").c_str(), 0600);
             fs::create_symlink(t.dir / "secret", t.Device() + "/.settings");
         },
         {"-G", "-d", kDeviceText}, 1, "a symbolic link",
         [](StoreSecurity& t) {
             EXPECT_TRUE(fs::is_symlink(t.Device() + "/.settings"));
             EXPECT_EQ(store_test::ReadText(t.dir / "secret"), "SECRET=1\n");
             EXPECT_EQ(ModeOf(t.dir / "secret"), 0600u);
         }},
        {"FIFO as settings", [](StoreSecurity& t) { mkfifo((t.Device() + "/.settings").c_str(), 0644); },
         {"-G", "-d", kDeviceText}, 1, "not a regular file", nullptr},
        {"FIFO as image", [](StoreSecurity& t) { mkfifo((t.Device() + "/1234.bird").c_str(), 0644); },
         {"-L", "-d", kDeviceText}, 0, "", nullptr},
        {"device folder of another user",
         [](StoreSecurity& t) { ASSERT_EQ(chown(t.Device().c_str(), kOtherUser, kOtherUser), 0); },
         {"-G", "-d", kDeviceText}, 1, "is owned by uid 65534, neither you nor root",
         [](StoreSecurity& t) { EXPECT_FALSE(fs::exists(t.Device() + "/1234.bird")); }},
        {"device folder writable by others", [](StoreSecurity& t) { chmod(t.Device().c_str(), 0777); },
         {"-L", "-d", kDeviceText}, 1, "is writable by others", nullptr},
        {"store folder of another user",
         [](StoreSecurity& t) { ASSERT_EQ(chown(t.Root().c_str(), kOtherUser, kOtherUser), 0); },
         {"-L", "-d", kDeviceText}, 1, "refusing the store: " , nullptr},
        {"base folder writable by others", [](StoreSecurity& t) { chmod((t.dir / "home").c_str(), 0777); },
         {"-L", "-d", kDeviceText}, 1, "home is writable by others", nullptr},
        {"over-long settings line",
         [](StoreSecurity& t) {
             // A 3000-character line sits between A and KEEP, so KEEP=1 survives only if the
             // rewrite keeps lines after the long one.
             store_test::WriteText(t.Device() + "/.settings",
                                   "A=1\nLONG=" + std::string(3000, 'x') + "\nKEEP=1\n");
             // A non-default mode lets the check tell a preserved file mode from a freshly created
             // one.
             chmod((t.Device() + "/.settings").c_str(), 0640);
         },
         {"-G", "-d", kDeviceText}, 0, "",
         [](StoreSecurity& t) {
             std::string settings = store_test::ReadText(t.Device() + "/.settings");
             EXPECT_NE(settings.find("KEEP=1\n"), std::string::npos) << settings;
             EXPECT_NE(settings.find("LATEST_DOWNLOAD=1234.bird\n"), std::string::npos) << settings;
             // A rewrite keeps the file's permissions.
             EXPECT_EQ(ModeOf(t.Device() + "/.settings"), 0640u);
         }},
    };
    // Ownership does not bind root; the rows that need it are skipped for other users.
    const bool root = geteuid() == 0;
    // Each row starts from a fresh device folder with all three modes reset, because earlier rows
    // chmod, chown or replace parts of the tree.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The skip is keyed on the text of the expected message: only a row whose says contains
        // uid is passed over.
        if (!root && std::string(row.says).find("uid") != std::string::npos) continue;
        // Only the device folder is removed, so Root and home keep whatever earlier rows did until
        // they are reset just below.
        fs::remove_all(Device());
        fs::create_directories(Device());
        fs::permissions(Device(), fs::perms(0755));
        fs::permissions(Root(), fs::perms(0755));
        fs::permissions(dir / "home", fs::perms(0755));
        if (root) {
            // Undoes the store-folder row's chown to 65534, which remove_all of the device folder
            // does not touch.
            ASSERT_EQ(chown(Root().c_str(), 0, 0), 0);
        }
        row.plant(*this);
        ProcessResult run = Updater(row.command);
        // A tool blocking on a FIFO would run until the 60-second limit, and this is where that
        // shows.
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, row.status) << run.err;
        // An empty says is found at position 0, so rows with "" accept any error text.
        EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
        if (row.check) row.check(*this);
    }
}

// Two downloads at once into one device folder: each run's settings keys survive the other's save.
TEST_F(StoreSecurity, ConcurrentRunsKeepEachOthersKeys) {
    // A key neither run writes; it and the downloaded one must both be present after the two
    // saves.
    store_test::WriteText(Device() + "/.settings", "LATEST_TRANSFER=1200.bird\n");
    std::vector<ProcessResult> results(2);
    {
        std::vector<std::thread> runs;
        for (int i = 0; i < 2; ++i)
            runs.emplace_back([this, i, &results] { results[i] = Updater({"-G", "-d", kDeviceText}); });
        for (auto& run : runs) run.join();
    }
    for (const ProcessResult& result : results) EXPECT_EQ(result.status, 0) << result.err;
    std::string settings = store_test::ReadText(Device() + "/.settings");
    EXPECT_NE(settings.find("LATEST_TRANSFER=1200.bird\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=1234.bird\n"), std::string::npos) << settings;
}

}  // namespace
