// --json: every command prints exactly one JSON document on standard output, with its results as
// data and, on failure, the error line and its cause; the human lines go to standard error.
// ctest-labels: slow
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/e2e/cli_scenario.h"
#include "tests/support/lpc_isp_sim_process.h"
#include "updater_version.h"

namespace {

using cli_scenario::kDevice;
using nlohmann::json;

// The whole of standard output must be one document: parsing it all fails on anything else.
json Document(const ProcessResult& run) {
    // Declared outside the try so that the parsed value can be checked and returned after the
    // parse succeeds.
    json document;
    try {
        // Parsing the whole of standard output at once fails on trailing text, such as a second
        // document or a stray human line, so either counts as a failure here.
        document = json::parse(run.out);
    } catch (const json::exception& e) {
        ADD_FAILURE() << "standard output is not one JSON document: " << e.what() << "\n" << run.out;
        // An empty object lets the caller's lookups find null values, so its own expectations fail
        // instead of the test stopping on an exception.
        return json::object();
    }
    EXPECT_TRUE(document.is_object());
    // The document's status must equal the exit status, and ok must be true exactly when that
    // status is 0; value() supplies -1 or false for a missing member, so a missing status fails
    // for any run that exited 0 or 1.
    EXPECT_EQ(document.value("status", -1), run.status);
    EXPECT_EQ(document.value("ok", false), run.status == 0);
    EXPECT_EQ(document.value("program", ""), "Updater");
    return document;
}

// Each test gets its own Scenario; its updater() runs the tool, and its dir holds the home
// directory that the expected paths below are built on.
class JsonOutput : public ::testing::Test {
  protected:
    cli_scenario::Scenario scenario;
};

TEST_F(JsonOutput, VersionAndUsage) {
    // Without --json the version is a single text line on standard output; with --json the same
    // text becomes the version member.
    ProcessResult plain = RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", {"--version"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, std::string("Updater ") + UPDATER_VERSION_TEXT + "\n");

    json version = Document(RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", {"--json", "--version"}));
    EXPECT_EQ(version["version"], UPDATER_VERSION_TEXT);

    // A usage error on a command line with a command: still one document, with the message.
    ProcessResult bad = scenario.updater({"--json", "-D", "-d", "zz"});
    EXPECT_EQ(bad.status, 1);
    json failed = Document(bad);
    EXPECT_EQ(failed["error"]["message"], "Invalid serial number obtained from argument [zz]");
    EXPECT_NE(bad.err.find("Application Usage:"), std::string::npos);
}

TEST_F(JsonOutput, DiscoverListsTheDeviceAtHost) {
    scenario.startDevice();
    ProcessResult run = scenario.updater({"--json", "-D", "--host", scenario.host()});
    ASSERT_EQ(run.status, 0) << run.err;
    json document = Document(run);
    EXPECT_EQ(document["commands"], json::array({"discover"}));
    // The count is asserted first, so a missing entry ends the test before any of its members are
    // read.
    ASSERT_EQ(document["devices"].size(), 1u) << document.dump(2);
    const json& device = document["devices"][0];
    EXPECT_EQ(device["serial"], kDevice);
    // Module 2 and router 0 are the "02" and "00" columns of the table line that is checked on
    // standard error below.
    EXPECT_EQ(device["module"], 2);
    EXPECT_EQ(device["router"], 0);
    EXPECT_EQ(device["model"], "Ginkgo");
    EXPECT_EQ(device["version"], "2.15.0");
    EXPECT_EQ(device["build"], 1234);
    EXPECT_EQ(device["link"], "TCP/IP");
    EXPECT_EQ(device["address"], scenario.host());
    EXPECT_EQ(device["error"], 0);
    // The table itself went to standard error.
    EXPECT_NE(run.err.find("    40F5849A  02       00      Ginkgo"), std::string::npos) << run.err;
}

TEST_F(JsonOutput, BuildListsTokenAndDownload) {
    // The list comes from the server in the order it serves it; the -L run below reports the local
    // store instead, and the source member tells the two apart.
    json builds = Document(scenario.updater({"--json", "-B", "-d", kDevice}));
    EXPECT_EQ(builds["builds"]["source"], "server");
    EXPECT_EQ(builds["builds"]["list"],
              json::parse(R"([{"build":"1300","version":"2.16.0"},{"build":"1234","version":"2.15.3"}])"));

    json token = Document(scenario.updater({"--json", "-J", "-d", kDevice}));
    EXPECT_EQ(token["token"]["token"], "aaa.bbb.ccc");

    ProcessResult get = scenario.updater({"--json", "-G", "-d", kDevice, "-b", "1234"});
    ASSERT_EQ(get.status, 0) << get.err;
    json download = Document(get);
    EXPECT_EQ(download["download"]["build"], 1234);
    // The reported path is <dir>/home/updater/<serial>/<build>.bird, here 40F5849A/1234.bird, and
    // the file must exist there.
    const std::string path = download["download"]["path"];
    EXPECT_EQ(path, scenario.dir / "home/updater/40F5849A/1234.bird");
    EXPECT_TRUE(std::filesystem::is_regular_file(path));

    json local = Document(scenario.updater({"--json", "-L", "-d", kDevice}));
    EXPECT_EQ(local["builds"]["source"], "local");
    // The local store holds only the build downloaded above, so the local list has just that one
    // entry.
    EXPECT_EQ(local["builds"]["list"], json::parse(R"([{"build":"1234","version":"2.15.3"}])"));
}

TEST_F(JsonOutput, ServerFailureIsAnErrorNotAnEmptyList) {
    // This scenario's server request fails, and the error must show as status 1 with a message
    // naming the URL; the builds list is still present but empty.
    cli_scenario::Scenario offline(false);
    ProcessResult run = offline.updater({"--json", "-B", "-d", kDevice});
    EXPECT_EQ(run.status, 1);
    json document = Document(run);
    EXPECT_EQ(document["builds"]["list"], json::array());
    EXPECT_EQ(document["error"]["message"], "Server request failed for " + offline.url());

    ProcessResult text = offline.updater({"-B", "-d", kDevice});
    EXPECT_EQ(text.status, 1);
    // In text mode a failed request must not print the empty-list line, so a failure never looks
    // like a server that has no builds.
    EXPECT_EQ(text.out.find("No builds found"), std::string::npos) << text.out;
}

TEST_F(JsonOutput, UpdateReportsWhatItDid) {
    scenario.startDevice();
    ProcessResult run = scenario.updater(
        {"--json", "-U", "-d", kDevice, "--host", scenario.host(), "-f", scenario.imageFile()});
    ASSERT_EQ(run.status, 0) << run.err;
    json document = Document(run);
    const json& update = document["update"];
    EXPECT_EQ(update["serial"], kDevice);
    EXPECT_EQ(update["succeeded"], true);
    EXPECT_EQ(update["buildSent"], 1300);
    EXPECT_TRUE(update["seconds"].is_number());
    // Only the presence of these members is checked, not their values.
    for (const char* member :
         {"link", "address", "buildBefore", "versionBefore", "buildAfter", "versionAfter"})
        EXPECT_TRUE(update.contains(member)) << member;
    EXPECT_TRUE(update["verified"].is_boolean());
    // On success the error member is present but null.
    EXPECT_TRUE(document["error"].is_null());
}

TEST_F(JsonOutput, FailedUpdateCarriesTheErrorLine) {
    ProcessResult run =
        scenario.updater({"--json", "-U", "-d", kDevice, "-f", scenario.dir / "missing.bird"});
    EXPECT_EQ(run.status, 1);
    json document = Document(run);
    EXPECT_EQ(document["update"]["succeeded"], false);
    EXPECT_EQ(document["error"]["message"], "Failed to load bird file");
    EXPECT_TRUE(document["error"].contains("cause"));
}

TEST_F(JsonOutput, FingerprintWordsAndChip) {
    LpcIspSimProcess chip({"--serial", "287454020,1,2,3"});
    ProcessResult run = scenario.updater({"--json", "-N", "-s", chip.ptyPath()});
    ASSERT_EQ(run.status, 0) << run.err;
    json document = Document(run);
    EXPECT_EQ(document["fingerprint"]["chip"], "lpc");
    ASSERT_EQ(document["fingerprint"]["words"].size(), 4u);
    // In --json mode the human fingerprint line, which holds "[ ", still goes to standard error.
    EXPECT_NE(run.err.find("[ "), std::string::npos) << "the fingerprint line goes to standard error";
}

// --host with -r names the router: its bus is scanned, and a device behind it is updated through it.
TEST_F(JsonOutput, RouterAtHost) {
    // A second connection is served while the scan's is still closing.
    DeviceSimProcess router({"--serial", "D272031D", "--routed", "4:12345678", "--routed", "8:0A0B0C0D",
                             "--max-links", "2", "--load-delay-ms", "100", "--reboot-delay-ms", "100"});
    const std::string host = "127.0.0.1:" + std::to_string(router.port());
    // With -r the router's bus is scanned through --host, and the two --routed devices are
    // expected in the order they were given to the simulator, each carrying the router's serial.
    ProcessResult run = scenario.updater({"--json", "-D", "-r", "D272031D", "--host", host});
    ASSERT_EQ(run.status, 0) << run.err;
    json document = Document(run);
    ASSERT_EQ(document["devices"].size(), 2u) << document.dump(2);
    EXPECT_EQ(document["devices"][0]["serial"], "12345678");
    EXPECT_EQ(document["devices"][0]["routerSerial"], "D272031D");
    EXPECT_EQ(document["devices"][1]["serial"], "0A0B0C0D");

    const std::string image = scenario.dir / "routed.bird";
    // Each spec line is one part of the image: the loader and firmware areas with their addresses,
    // sizes and fill patterns, then the version record.
    store_test::MakeBirdImage(
        "loader address=0x20000000 size=300 pattern=7\nfirmware address=0x00010000 size=3000 pattern=8\n"
        // The routed simulator keeps its build 1000 across the reboot, so that is what the image carries.
        "version build=1000 text=2.16.0 serial=12345678 model=Ginkgo\n",
        image);
    ProcessResult update =
        scenario.updater({"--json", "-U", "-d", "12345678", "-r", "D272031D", "--host", host, "-f", image});
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_EQ(Document(update)["update"]["succeeded"], true);
    // A write counted on the routed device shows that the update reached it through the router.
    EXPECT_GE(router.counters("12345678")["write"], 1u);
}

}  // namespace
