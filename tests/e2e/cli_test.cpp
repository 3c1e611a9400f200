// The built updater on a table of command lines: standard output, standard error and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "updater_version.h"

namespace fs = std::filesystem;

namespace {

const std::string kUpdater = std::string(UPDATER_BIN_DIR) + "/updater";
// Nothing listens there: server requests fail at once.
const std::string kNoServer = "http://127.0.0.1:1/cgi/u";
const std::string kNotice = "Firmware maintenance for Corvel devices (Tessaro)\n";

std::string Fixture(const std::string& name) {
    std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/tests/e2e/data/cli/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string kShort = Fixture("usage_short.txt");
const std::string kParameters = Fixture("usage_parameters.txt");
const std::string kExtended = Fixture("usage_extended.txt");
// The samples and, right after them, the text on several devices.
const std::string kSamples = Fixture("usage_samples.txt") + Fixture("usage_many.txt");

// The banner's first line, then the rest of standard output.
void SplitBanner(const std::string& out, std::string& banner, std::string& rest) {
    size_t end = out.find('\n');
    banner = out.substr(0, end == std::string::npos ? out.size() : end + 1);
    rest = end == std::string::npos ? "" : out.substr(end + 1);
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/cli_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(Fixture("usage_short.txt").empty(), false) << "usage fixtures missing";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Replaces "@DIR@" with the test's store base so no case writes into the real home.
    ProcessResult Run(std::vector<std::string> args) {
        for (std::string& arg : args)
            if (arg == "@DIR@") arg = dir;
        return RunProcess(kUpdater, args);
    }
    std::string dir;
};

TEST_F(CliTest, BannerNamesProgramVersionAndBuildDate) {
    ProcessResult r = Run({});
    std::string banner, rest;
    SplitBanner(r.out, banner, rest);
    const std::regex form("Updater \\(Version: " +
                          std::regex_replace(std::string(UPDATER_VERSION_TEXT), std::regex("\\."), "\\.") +
                          " (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}\\)\n");
    EXPECT_TRUE(std::regex_match(banner, form)) << banner;
}

struct CliCase {
    std::vector<std::string> args;
    std::string out;  // standard output after the banner line
    std::string err;
    int status;
};

// Lines the command line decides alone, whatever the engine has built.
TEST_F(CliTest, TableOfCommandLines) {
    const std::string file = dir + "/plain-file";
    std::ofstream(file) << "x";
    const std::vector<CliCase> cases = {
        {{}, kNotice, kShort, 0},
        {{"-h"}, kNotice, kShort + kParameters + kSamples, 0},
        {{"-H"}, kNotice, kShort + kParameters + kSamples, 0},
        {{"--he"}, kNotice, kShort + kParameters + kSamples, 0},
        // Parsing stops at -h, so the -X to its right does not ask for the extended text.
        {{"-h", "-X", "0x10"}, kNotice, kShort + kParameters + kSamples, 0},
        {{"-X", "0x10", "--help"}, kNotice, kShort + kParameters + kExtended + kSamples, 0},
        {{"-X", "0x10"}, kNotice, kShort, 0},
        // Command-free lines: the override alone, words that match nothing.
        {{"-O"}, kNotice, kShort, 0},
        {{"-B=1", "-help", "stray"}, kNotice, kShort, 0},
        // Rejected arguments: every message, then the short usage.
        {{"-d", "40F5849G", "-t", "usb", "-Y", "-D"},
         kNotice,
         "Invalid serial number obtained from argument [40F5849G]\n"
         "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER\n"
         "Unhandled command: [-Y]\n" +
             kShort,
         1},
        {{"-d", "0", "-U"}, kNotice, "Invalid serial number obtained from argument [0]\n" + kShort, 1},
        // Accepted commands without an action.
        {{"-I", "-d", "1234", "-i", "@DIR@"}, "", "", 0},
        {{"-C", "-f", "x.bird", "-i", "@DIR@"}, "", "", 0},
        {{"-Z", "1", "-i", "@DIR@"}, "", "", 0},
        // Commands missing what they need.
        {{"-B", "-i", "@DIR@"},
         "",
         "Error must supply a serial number for the List Builds command\n" + kShort,
         1},
        {{"-L", "-i", "@DIR@"},
         "",
         "Error must supply a serial number for the List Local Builds command\n" + kShort,
         1},
        {{"-J", "-i", "@DIR@"},
         "",
         "Error must supply a serial number for the Get JWT command\n" + kShort,
         1},
        {{"-G", "-i", "@DIR@"},
         "",
         "-G must specify a specific device via -d\n--help for usage information\n",
         1},
        {{"-U", "-i", "@DIR@"}, "", "Must specify the specific device to be updated\n", 1},
        {{"-N", "-U", "-d", "1", "-i", "@DIR@"}, "", "Must specify the serial port used for connecting\n", 1},
        // A store that cannot be created ends the run before any command.
        {{"-I", "-i", file},
         "",
         "Could not find updater directory at " + file + "/updater\n" + file + "/updater: Not a directory\n",
         1},
    };
    for (const CliCase& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        SCOPED_TRACE(line);
        ProcessResult r = Run(c.args);
        std::string banner, rest;
        SplitBanner(r.out, banner, rest);
        EXPECT_EQ(banner.rfind("Updater (Version: ", 0), 0u) << banner;
        EXPECT_EQ(rest, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST_F(CliTest, StoreIsCreatedUnderTheGivenBase) {
    const std::string base = dir + "/a/b";
    for (int run = 0; run < 2; ++run) {  // the second run finds it there
        ProcessResult r = Run({"-I", "-i", base});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
    struct stat info;
    ASSERT_EQ(stat((base + "/updater").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// Engine commands that cannot succeed here (no server, no device, no port) must say so and fail,
// whether or not their operation is built yet.
TEST_F(CliTest, EngineCommandsThatCannotSucceedFail) {
    struct Case {
        std::vector<std::string> args;
        std::string outStart;  // what main shows before the engine runs
    };
    const std::vector<Case> cases = {
        {{"-G", "-d", "1234"},
         "Retrieving firmware for device with serial number 00001234\nNo build specified\nUsing Latest "
         "build\n"},
        {{"-G", "-d", "1234", "-b", "0042"},
         "Retrieving firmware for device with serial number 00001234\nRetrieving firmware build 42\n"},
        {{"-B", "-d", "1234"}, ""},
        {{"-J", "-d", "1234"}, ""},
        {{"-U", "-d", "1234"}, ""},
        {{"-U", "-t", "RECOVER", "-s", "/nonexistent/tty"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-i", "@DIR@", "-u", kNoServer});
        std::string line;
        for (const std::string& arg : args) line += arg + " ";
        SCOPED_TRACE(line);
        ProcessResult r = Run(args);
        std::string banner, rest;
        SplitBanner(r.out, banner, rest);
        EXPECT_EQ(rest.rfind(c.outStart, 0), 0u) << rest;
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(CliTest, FailedFingerprintReadIsReportedAndLaterCommandsStillRun) {
    ProcessResult r =
        Run({"-N", "-s", "/nonexistent/tty", "-L", "-d", "1234", "-i", "@DIR@", "-u", kNoServer});
    // A port that does not exist is named with its cause, not blamed on the chip.
    EXPECT_NE(r.err.find("Cannot use the serial port /nonexistent/tty\n"
                         "cannot open /nonexistent/tty: No such file or directory\n"),
              std::string::npos)
        << r.err;
    // -L runs after the failed -N and decides the status; the store is empty.
    EXPECT_NE(r.out.find("No builds found for device [00001234]\n"), std::string::npos) << r.out;
}

TEST_F(CliTest, DiscoveryIsExclusive) {
    ProcessResult r = Run({"-D", "-U", "-B", "-d", "1234", "-i", "@DIR@", "-u", kNoServer});
    std::string banner, rest;
    SplitBanner(r.out, banner, rest);
    // A plain -D looks at USB only, and neither the update nor the build list runs.
    EXPECT_EQ(rest.rfind("Searching for Corvel devices\nDiscovered Devices: (USB)\n", 0), 0u) << rest;
    EXPECT_EQ(rest.find("Build"), std::string::npos) << rest;
    EXPECT_EQ(r.err.find("Update"), std::string::npos) << r.err;
}

}  // namespace
