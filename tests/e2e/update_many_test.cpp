// Several devices in one -G -U run, each a simulated device on 127.0.0.1 at its own port. One of
// them refuses every block write: it must be the only one that fails, and nothing may be recorded
// for it; the others end up with the image byte for byte, and the common image is fetched once.
// ctest-labels: slow threaded
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/BirdFile.h"
#include "tests/e2e/cli_scenario.h"

namespace {

using nlohmann::json;

const std::vector<std::string> kSerials = {"40F5849A", "40F5849B", "40F5849C", "40F5849D"};
constexpr size_t kFaulty = 2;

// A generic image: each device's serial number is patched in when it is loaded.
const char kGenericImage[] =
    "loader address=0x20000000 size=300 pattern=7\n"
    "firmware address=0x00010000 size=700 pattern=8\n"
    "firmware address=0x00010400 size=333 pattern=9 at=0x00010410:00000000 "
    "at=0x00010420:0000000000000000000000000000000000\n"
    "serial-offset serial=0x00010410 descriptor=0x00010420\n"
    "version build=1300 text=2.16.0 serial=00000000 model=Ginkgo\n";

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(UpdateMany, FourDevicesOneFaultyTheOthersByteExact) {
    cli_scenario::Scenario scenario(false);
    const std::string repoDir = scenario.dir / "repo";
    UpdateServerRepository repo(repoDir);
    for (const std::string& serial : kSerials)
        repo.addDevice(std::stoul(serial, nullptr, 16),
                       {"1300", "fw-2.16.0", "aaa.bbb.ccc", {{"1300", "2.16.0"}}});
    std::filesystem::create_directories(repoDir + "/images");
    const std::string imagePath = repoDir + "/images/1300.bird";
    store_test::MakeBirdImage(kGenericImage, imagePath);
    scenario.server = std::make_unique<UpdateServerProcess>(repoDir);

    std::vector<std::unique_ptr<DeviceSimProcess>> devices;
    std::string hosts;
    for (const std::string& serial : kSerials) {
        devices.push_back(std::make_unique<DeviceSimProcess>(std::vector<std::string>{
            "--serial", serial, "--build", "1234", "--new-build", "1300", "--new-version", "2.16.0",
            "--load-delay-ms", "100", "--reboot-delay-ms", "100"}));
        hosts +=
            (hosts.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(devices.back()->port());
    }
    devices[kFaulty]->controlOk("fault fail-write 100 31");
    const std::string faultyDir = scenario.dir / ("home/updater/" + kSerials[kFaulty]);
    std::filesystem::create_directories(faultyDir);
    store_test::WriteText(faultyDir + "/.settings", "LATEST_TRANSFER=1234.bird\n");

    const std::string list = kSerials[0] + "," + kSerials[1] + "," + kSerials[2] + "," + kSerials[3];
    ProcessResult run = scenario.updater({"--json", "-G", "-U", "-d", list, "--host", hosts});
    ASSERT_EQ(run.status, 1) << run.out << run.err;

    json document = json::parse(run.out);
    ASSERT_EQ(document["devices"].size(), kSerials.size()) << document.dump(2);
    for (size_t i = 0; i < kSerials.size(); ++i) {
        SCOPED_TRACE(kSerials[i]);
        const json& device = document["devices"][i];
        EXPECT_EQ(device["serial"], kSerials[i]);
        // Every line of a device carries its serial number.
        EXPECT_NE(run.err.find(kSerials[i] + ": Connected to " + kSerials[i] + " over TCP/IP (127.0.0.1)"),
                  std::string::npos)
            << run.err;
        if (i == kFaulty) {
            EXPECT_EQ(device["result"], "failed");
            EXPECT_EQ(device["buildAfter"], nullptr);
            EXPECT_EQ(devices[i]->counters()["reboot"], 0u);
            continue;
        }
        EXPECT_EQ(device["result"], "updated") << device.dump(2);
        EXPECT_EQ(device["buildAfter"], 1300);
        BirdFile image(imagePath.c_str());
        image.ReplaceSerialNumber(std::stoul(kSerials[i], nullptr, 16));
        for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE)) {
            const std::vector<uint8_t> bytes(block.data + 4, block.data + block.length);
            EXPECT_EQ(devices[i]->flash(block.address, static_cast<uint32_t>(bytes.size())), bytes)
                << std::hex << block.address;
        }
        const std::string settings =
            store_test::ReadText(scenario.dir / ("home/updater/" + kSerials[i] + "/.settings"));
        EXPECT_NE(settings.find("LATEST_TRANSFER=1300.bird"), std::string::npos) << settings;
    }
    // The failed device keeps the record of its last good transfer; only its download is new.
    const std::string faultySettings = store_test::ReadText(faultyDir + "/.settings");
    EXPECT_NE(faultySettings.find("LATEST_TRANSFER=1234.bird"), std::string::npos) << faultySettings;
    EXPECT_EQ(faultySettings.find("LAST_TRANSFER_DATE"), std::string::npos) << faultySettings;

    // The summary names the faulty device's result; the one generic image was downloaded once.
    EXPECT_NE(
        run.err.find(kSerials[kFaulty] + "  TCP/IP 127.0.0.1:" + std::to_string(devices[kFaulty]->port())),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("3 of 4 devices updated"), std::string::npos) << run.err;
    size_t imageRequests = 0;
    for (const std::string& request : scenario.server->requests()) imageRequests += Count(request, "op=bird");
    EXPECT_EQ(imageRequests, 1u);
}

// Command lines a list cannot go with are refused before any device is touched.
TEST(UpdateMany, ListsThatCannotRunAreRefused) {
    cli_scenario::Scenario scenario(false);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"-B", "-d", "40F5849A,40F5849B"}, "A list of devices is taken only by -U and -G -U"},
        {{"-U", "-d", "40F5849A,40F5849B", "-r", "D272031D"},
         "A list of devices is taken only by -U and -G -U"},
        {{"-U", "-d", "40F5849A,40F5849B", "--host", "127.0.0.1:1"},
         "Invalid host obtained from argument [127.0.0.1:1]"},
        {{"-U", "-d", "40F5849A", "--host", "127.0.0.1:1,127.0.0.1:2"},
         "Invalid host obtained from argument [127.0.0.1:1,127.0.0.1:2]"},
        {{"-U", "-d", "40F5849A,40f5849a"},
         "Invalid serial number obtained from argument [40F5849A,40f5849a]"},
    };
    for (const Case& c : cases) {
        ProcessResult run = scenario.updater(c.args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.error + "\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("devices updated"), std::string::npos) << run.out;
    }
}

}  // namespace
