// `updater -L`: the builds stored for a device, listed from a temporary store.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/app_process.h"
#include "support/store_fixtures.h"

using namespace store_test;
namespace fs = std::filesystem;

namespace {

// Every test runs the built binary directly, giving it only -i and never a server URL.
const std::string kUpdater = std::string(UPDATER_BIN_DIR) + "/updater";

// Minimal image text for MakeBirdImage: a version line from which -L reads the version, plus one
// firmware entry.
std::string Image(const char* build, const char* version) {
    return std::string("version build=") + build + " text=" + version +
           " serial=00000000 model=Nutmeg\nfirmware address=0 size=64\n";
}

// Versions are compared part by part as numbers, not as text, so 2.10.1 sorts before 2.9.12, which
// sorts before 2.9.0. The text file 1400.bird is no readable image, so it is still listed but
// last, with an empty version.
TEST(LocalBuildList, ListsStoredImagesNewestVersionFirst) {
    ScratchDir base;
    std::string device = base / "updater/0000ABCD";
    fs::create_directories(device);
    MakeBirdImage(Image("1200", "2.9.0"), device + "/1200.bird");
    MakeBirdImage(Image("1300", "2.10.1"), device + "/1300.bird");
    MakeBirdImage(Image("1100", "2.9.12"), device + "/1100.bird");
    WriteText(device + "/1400.bird", "half a download");
    WriteText(device + "/.settings", "LATEST_DOWNLOAD=1300.bird\n");

    ProcessResult run = RunProcess(kUpdater, {"-L", "-d", "0000ABCD", "-i", base.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Build List for device [0000ABCD]:\n\n"
                           "Build          \tVersion        \n"
                           "1300           \t2.10.1         \n"
                           "1100           \t2.9.12         \n"
                           "1200           \t2.9.0          \n"
                           "1400           \t               \n"),
              std::string::npos)
        << run.out;
    // Listing writes nothing into the store.
    EXPECT_EQ(ListNames(device),
              (std::vector<std::string>{".settings", "1100.bird", "1200.bird", "1300.bird", "1400.bird"}));
}

// The -i path does not exist yet. -L on an unknown device must still succeed, report that no
// builds were found and leave an empty store root behind.
TEST(LocalBuildList, UnknownDeviceAndFreshStore) {
    ScratchDir base;
    std::string fresh = base / "new/base";
    ProcessResult run = RunProcess(kUpdater, {"-L", "-d", "40F5849A", "-i", fresh});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("No builds found for device [40F5849A]"), std::string::npos) << run.out;
    // The store root is made under the -i directory, missing parents included.
    EXPECT_TRUE(fs::is_directory(fresh + "/updater"));
    EXPECT_TRUE(ListNames(fresh + "/updater").empty());

    // A second run finds the root in place and says nothing about it.
    ProcessResult again = RunProcess(kUpdater, {"-L", "-d", "40F5849A", "-i", fresh});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
}

// When a plain file named updater occupies the store root's place, -L must fail with status 1 and
// name that path.
TEST(LocalBuildList, StoreRootBlockedByAFile) {
    ScratchDir base;
    WriteText(base / "updater", "in the way");
    ProcessResult run = RunProcess(kUpdater, {"-L", "-d", "0000ABCD", "-i", base.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Could not find updater directory at " + (base / "updater")), std::string::npos)
        << run.err;
}

}  // namespace
