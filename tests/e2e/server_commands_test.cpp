// -B, -J, -G and -L of the built updater against the update-server stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/app_process.h"
#include "tests/support/store_fixtures.h"
#include "tests/support/update_server_process.h"

namespace {

constexpr uint32_t kDevice = 0x40F5849A;
constexpr const char* kDeviceText = "40F5849A";
constexpr uint32_t kDefaultDevice = 0xFCFCBAFB;

// Reads the whole file as raw bytes so stored images compare byte for byte with the server's; a
// missing file yields an empty string, which the .settings checks below depend on when the updater
// never wrote one.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Each test gets its own scratch directory, which holds both the server's repository and the
// updater's -i home, and a server process started on that repository.
class ServerCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // kDevice offers builds 1200 and 1234, firmware fw-abc and token aaa.bbb.ccc; its first
        // field, 1234, is the build -G fetches when no -b is given. These values reappear in the
        // expected output and in the expected request query strings.
        UpdateServerRepository repo(repoDir / "repo");
        repo.addDevice(kDevice, {"1234", "fw-abc", "aaa.bbb.ccc", {{"1200", "2.14.0"}, {"1234", "2.15.3"}}});
        // Registered beside kDevice with a single build, 1000.
        repo.addDevice(kDefaultDevice, {"1000", "fw-default", "", {{"1000", "1.0.0"}}});
        std::filesystem::create_directories(repoDir / "repo/images");
        // Images exist only for builds 1234 and 1300. Build 1300 is missing from kDevice's build
        // list, which the override test needs, and no image exists for build 99, which the
        // missing-image test needs. Each image embeds its build and version, so -L can read the
        // version back from the stored file.
        for (auto [build, version] : {std::pair{"1234", "2.15.3"}, std::pair{"1300", "2.16.0"}}) {
            store_test::MakeBirdImage(std::string("loader address=0x20000000 size=512 pattern=1\n") +
                                          "firmware address=0x10000 size=20000 pattern=2\n" +
                                          "version build=" + build + " text=" + version +
                                          " serial=" + kDeviceText + " model=CV-HUB\n",
                                      repoDir / ("repo/images/" + std::string(build) + ".bird"));
        }
        server = std::make_unique<UpdateServerProcess>(repoDir / "repo");
    }

    // Puts the server URL and the scratch home ahead of the test's own arguments, so every run
    // talks only to this fixture's server and stores its files under the scratch directory.
    ProcessResult updater(std::vector<std::string> args) {
        args.insert(args.begin(), {"-u", server->url(), "-i", repoDir / "home"});
        return RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", args, 60);
    }
    // The updater keeps the images and .settings for one device under <home>/updater/<serial>.
    std::string deviceDir() const { return repoDir / ("home/updater/" + std::string(kDeviceText)); }
    // The exact bytes the server holds for a build, used as the expected content of the stored
    // copy.
    std::string image(const std::string& build) const {
        return readFile(repoDir / ("repo/images/" + build + ".bird"));
    }

    store_test::ScratchDir repoDir;
    // Held by pointer so that tests can stop the server or replace it with one started with other
    // options.
    std::unique_ptr<UpdateServerProcess> server;
};

// Each cell is padded to 15 characters and followed by a tab. Build 1234 must come first even
// though the repository lists it after 1200.
TEST_F(ServerCommands, BuildListIsPrintedNewestFirst) {
    ProcessResult run = updater({"-B", "-d", kDeviceText});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Build List for device [40F5849A]:\n\n"
                           "Build          \tVersion        \n"
                           "1234           \t2.15.3         \n"
                           "1200           \t2.14.0         \n"),
              std::string::npos)
        << run.out;
}

// -J prints the token on a line of its own.
TEST_F(ServerCommands, TokenIsPrinted) {
    ProcessResult run = updater({"-J", "-d", kDeviceText});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\naaa.bbb.ccc\n"), std::string::npos) << run.out;

    run = updater({"-J", "-d", "12345678"});  // the default device has no token
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Failed to retrieve jwt for 12345678"), std::string::npos) << run.err;
}

// One -G run must store the image and record LATEST_DOWNLOAD and LAST_DOWNLOAD_DATE in .settings.
// Its last request must carry the build, firmware name and serial taken from the repository.
TEST_F(ServerCommands, DownloadStoresTheImageAndRecordsIt) {
    ASSERT_FALSE(std::filesystem::exists(deviceDir()));
    ProcessResult run = updater({"-G", "-d", kDeviceText});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Using Latest build\nRetrieving build 1234\nValidating build 1234 with server\n"
                           "Build 1234 is valid\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(readFile(deviceDir() + "/1234.bird"), image("1234"));
    std::string settings = readFile(deviceDir() + "/.settings");
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=1234.bird\n"), std::string::npos) << settings;
    // The pattern expects a three-letter day and month, a space-padded day of the month, hh:mm:ss
    // and a four-digit year.
    std::smatch date;
    EXPECT_TRUE(std::regex_search(settings, date,
                                  std::regex("LAST_DOWNLOAD_DATE=[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                                             "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n")))
        << settings;
    // The parameters appear in alphabetical order and the query ends with an ampersand.
    EXPECT_EQ(server->requests().back(), "/cgi/u?bld=1234&fw=fw-abc&no_cal=false&op=bird&sn=40F5849A&");

    // The stored image is listed by -L with the version read from it.
    run = updater({"-L", "-d", kDeviceText});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("1234           \t2.15.3         \n"), std::string::npos) << run.out;
}

// Fetching a build the store already holds byte for byte leaves the stored file in place (a bench
// that runs -G -U for every device does this all day); an image that changed on the server for the same
// build replaces it.
TEST_F(ServerCommands, SameBuildAgainLeavesTheStoredFileInPlace) {
    // Returns the stored image's inode number, or 0 when the file is missing. An unchanged inode
    // shows the file was neither rewritten nor replaced.
    auto inode = [this] {
        struct stat status {};
        return stat((deviceDir() + "/1234.bird").c_str(), &status) == 0 ? status.st_ino : 0;
    };
    ASSERT_EQ(updater({"-G", "-d", kDeviceText, "-b", "1234"}).status, 0);
    const ino_t first = inode();
    // With .settings removed, the second run must still record the download even though it keeps
    // the stored file.
    std::filesystem::remove(deviceDir() + "/.settings");

    ProcessResult run = updater({"-G", "-d", kDeviceText, "-b", "1234"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(inode(), first);
    EXPECT_EQ(readFile(deviceDir() + "/1234.bird"), image("1234"));
    EXPECT_NE(readFile(deviceDir() + "/.settings").find("LATEST_DOWNLOAD=1234.bird\n"), std::string::npos);

    // Overwriting the server's 1234 image with the 1300 bytes makes the same build number come
    // back with different content.
    std::filesystem::copy_file(repoDir / "repo/images/1300.bird", repoDir / "repo/images/1234.bird",
                               std::filesystem::copy_options::overwrite_existing);
    run = updater({"-G", "-d", kDeviceText, "-b", "1234"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(inode(), first);
    EXPECT_EQ(readFile(deviceDir() + "/1234.bird"), image("1300"));
    // The replacement leaves no temporary file or second copy behind.
    EXPECT_EQ(store_test::ListNames(deviceDir()), (std::vector<std::string>{".settings", "1234.bird"}));
}

// Without -OVERRIDE, a build missing from the device's server list fails and stores nothing. With
// -OVERRIDE, validation is skipped and the image is both stored and recorded.
TEST_F(ServerCommands, UnlistedBuildNeedsOverride) {
    ProcessResult run = updater({"-G", "-d", kDeviceText, "-b", "1300"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("No valid build 1300"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(deviceDir() + "/1300.bird"));

    run = updater({"-G", "-d", kDeviceText, "-b", "1300", "-OVERRIDE"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Override specified, skipping validation of build 1300"), std::string::npos);
    EXPECT_EQ(readFile(deviceDir() + "/1300.bird"), image("1300"));
    EXPECT_NE(readFile(deviceDir() + "/.settings").find("LATEST_DOWNLOAD=1300.bird\n"), std::string::npos);
}

// "x" must be refused before any request is sent: the server logs none and the device directory is
// never created.
TEST_F(ServerCommands, BuildThatIsNotANumberIsRefusedBeforeAnyRequest) {
    ProcessResult run = updater({"-G", "-d", kDeviceText, "-b", "x"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_FALSE(std::filesystem::exists(deviceDir()));
}

TEST_F(ServerCommands, MissingImageStoresNothing) {
    // -OVERRIDE lets build 99 skip validation and reach the download, where the server has no
    // image and answers 404.
    ProcessResult run = updater({"-G", "-d", kDeviceText, "-b", "99", "-OVERRIDE"});
    EXPECT_EQ(run.status, 1);
    // Each error line is followed by its cause.
    EXPECT_NE(run.err.find("Download failed\nHTTP 404: " + server->url() +
                           "?bld=99&fw=fw-abc&no_cal=false&op=bird&sn=40F5849A&\n"
                           "Failed to retrieve a valid BIRD file\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(deviceDir() + "/99.bird"));
    // .settings may exist from the setup of the run, but it must not name the failed build.
    EXPECT_EQ(readFile(deviceDir() + "/.settings").find("LATEST_DOWNLOAD"), std::string::npos);
    EXPECT_EQ(store_test::TemporaryLeftovers(deviceDir()), std::vector<std::string>{});
}

// Answers with or without a Content-Length: without one the image cannot be sized ahead and is
// checked from the file it was written to; either way a sound image is stored as sent and a damaged
// one leaves nothing behind.
TEST_F(ServerCommands, ImageIsCheckedWhetherOrNotItsLengthIsKnown) {
    const std::string sound = image("1300");
    // The image's own header, then bytes that are no zlib stream.
    std::string damaged = sound.substr(0, 6);
    // The filler depends only on i, so every run sends the same damaged bytes.
    for (int i = 0; i < 30000; ++i) damaged += static_cast<char>(i * 13 + i / 7);
    for (bool chunked : {false, true}) {
        for (bool intact : {true, false}) {
            const std::string name =
                std::string(chunked ? "chunked" : "with length") + (intact ? ", sound" : ", damaged");
            // Each of the four cases rewrites image 1300 and clears the home so no earlier store
            // is reused. It then restarts the server, passing --chunked for the cases without a
            // Content-Length.
            UpdateServerRepository(repoDir / "repo").addImage("1300", intact ? sound : damaged);
            std::filesystem::remove_all(repoDir / "home");
            // The old server object is destroyed before the new one is created.
            server.reset();
            server = std::make_unique<UpdateServerProcess>(
                repoDir / "repo", true,
                chunked ? std::vector<std::string>{"--chunked"} : std::vector<std::string>{});

            ProcessResult run = updater({"-G", "-d", kDeviceText, "-b", "1300", "-OVERRIDE"});
            // Read whether or not the run wrote the file; a missing file reads as empty, so the
            // LATEST_DOWNLOAD check still works.
            const std::string settings = readFile(deviceDir() + "/.settings");
            if (intact) {
                EXPECT_EQ(run.status, 0) << name << run.err;
                EXPECT_EQ(readFile(deviceDir() + "/1300.bird"), sound) << name;
                EXPECT_NE(settings.find("LATEST_DOWNLOAD=1300.bird\n"), std::string::npos)
                    << name << settings;
            } else {
                EXPECT_EQ(run.status, 1) << name;
                EXPECT_NE(run.err.find("Failed to retrieve a valid BIRD file\n"), std::string::npos)
                    << name << run.err;
                EXPECT_FALSE(std::filesystem::exists(deviceDir() + "/1300.bird")) << name;
                EXPECT_EQ(settings.find("LATEST_DOWNLOAD"), std::string::npos) << name << settings;
            }
            EXPECT_EQ(store_test::TemporaryLeftovers(deviceDir()), std::vector<std::string>{}) << name;
        }
    }
}

// With the server stopped, -B, -J and -G each fail on the op=hi request. None of them goes on to
// report an empty build list.
TEST_F(ServerCommands, ServerThatIsDownIsReported) {
    std::string url = server->url();
    server->stop();
    for (const char* command : {"-B", "-J", "-G"}) {
        ProcessResult run = updater({command, "-d", kDeviceText});
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_NE(run.err.find("Server request failed for " + url + "\nconnection refused: " + url + "?op=hi&rv=2&\n"),
                  std::string::npos)
            << command << run.err;
        EXPECT_EQ(run.out.find("No builds found"), std::string::npos) << command << run.out;
    }
}

}  // namespace
