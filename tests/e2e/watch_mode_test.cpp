// -U --watch of the built updater on the emulated USB bus: devices are plugged in while it runs
// (libusb hotplug), each one is updated once, and Ctrl-C ends the watch.
// ctest-labels: slow
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "store/BirdFile.h"
#include "support/app_process.h"
#include "support/child_process.h"
#include "support/device_sim_process.h"
#include "support/store_fixtures.h"
#include "support/usb_emulator.h"

namespace {

std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);

using Clock = std::chrono::steady_clock;
constexpr auto kLineBound = std::chrono::seconds(60);

std::string image_description(const std::string& serial, uint8_t pattern) {
    return "loader address=0x20000000 size=300 pattern=7\n"
           "firmware address=0x00010000 size=700 pattern=" +
           std::to_string(pattern) +
           "\n"
           "version build=1300 text=2.16.0 serial=" +
           serial + " model=Ginkgo\n";
}

// A simulated device that appears on the bus only once it is served, and re-enumerates (leaves and
// arrives anew) when it drops off for its loader and its reboot, as a real one does.
struct PluggedDevice {
    std::unique_ptr<DeviceSimProcess> sim;
    usbemu::EmulatedDevice* bus = nullptr;

    void plugIn(const std::string& serial) {
        sim = std::make_unique<DeviceSimProcess>(
            std::vector<std::string>{"--serial", serial, "--build", "1234", "--new-build", "1300",
                                     "--load-delay-ms", "100", "--reboot-delay-ms", "100"});
        bus = &usbemu::UsbEmulator::instance().make(
            {.serialNumber = static_cast<uint32_t>(std::stoul(serial, nullptr, 16))});
        bus->announceReplugs(true);
        bus->follow("127.0.0.1", sim->port(), sim->controlPort());
        for (int i = 0; i < 500 && sim->controlOk("status").find(" links=1") == std::string::npos; ++i)
            usleep(10000);
        ASSERT_NE(sim->controlOk("status").find(" links=1"), std::string::npos)
            << "bus never took " << serial;
        usbemu::UsbEmulator::instance().plugIn(*bus);
    }
    ~PluggedDevice() {
        if (bus != nullptr) bus->follow("", 0, 0);
    }
};

class WatchMode : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
        usbemu::UsbEmulator::instance();  // the testbed the watch will look at, empty for now
        std::filesystem::create_directories(scratch / "dev");
        setenv("CORVEL_DEVICE_DIR", (scratch / "dev").c_str(), 1);
    }
    void TearDown() override {
        if (watcher.pid > 0) childproc::terminate(watcher.pid, std::chrono::seconds(5));
        if (watcher.out >= 0) close(watcher.out);
    }

    std::string storeImage(const std::string& serial, uint8_t pattern) {
        const std::filesystem::path dir = scratch / ("home/updater/" + serial);
        std::filesystem::create_directories(dir);
        const std::string path = dir / "1300.bird";
        store_test::MakeBirdImage(image_description(serial, pattern), path);
        return path;
    }

    void startWatch(std::vector<std::string> extra) {
        std::vector<std::string> args = {"-u", "http://127.0.0.1:1", "-i", scratch / "home", "-U", "--watch"};
        args.insert(args.end(), extra.begin(), extra.end());
        watcher = childproc::launch({.program = std::string(UPDATER_BIN_DIR) + "/updater",
                                     .arguments = args,
                                     .out = childproc::Stream::Pipe,
                                     .errPath = scratch / "watch.err"});
        // With --json every line but the results goes to the error stream.
        const std::string ready = "Watching USB for Corvel devices (Ctrl-C stops)";
        if (std::find(extra.begin(), extra.end(), "--json") == extra.end()) {
            waitFor(ready);
            return;
        }
        ASSERT_TRUE(errorStreamShows(ready)) << errText();
    }

    // Waits (bounded) until the watch's error stream holds `text`.
    bool errorStreamShows(const std::string& text) {
        const auto deadline = Clock::now() + kLineBound;
        while (errText().find(text) == std::string::npos && Clock::now() < deadline) usleep(20000);
        return errText().find(text) != std::string::npos;
    }

    // Reads standard output up to the first line starting with `start`; returns that line.
    std::string waitFor(const std::string& start) {
        const auto deadline = Clock::now() + kLineBound;
        for (;;) {
            std::string line;
            try {
                line = childproc::readLine(watcher.out, deadline, "updater --watch");
            } catch (const std::runtime_error& e) {
                ADD_FAILURE() << e.what() << "\nstdout so far:\n" << out << "\nstderr:\n" << errText();
                return {};
            }
            out += line + "\n";
            if (line.rfind(start, 0) == 0) return line;
        }
    }

    // Ctrl-C, then the rest of standard output and the exit status.
    int interrupt() {
        kill(watcher.pid, SIGINT);
        const auto deadline = Clock::now() + kLineBound;
        try {
            for (;;) out += childproc::readLine(watcher.out, deadline, "updater --watch") + "\n";
        } catch (const std::runtime_error&) {
            // end of output
        }
        const int status = childproc::reap(watcher.pid, std::chrono::seconds(10));
        watcher.pid = -1;
        return status;
    }

    std::string errText() const { return store_test::ReadText(scratch / "watch.err"); }

    static void expectFlashHolds(DeviceSimProcess& sim, const std::string& imagePath) {
        BirdFile image(imagePath.c_str());
        for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE)) {
            const std::vector<uint8_t> bytes(block.data + 4, block.data + block.length);
            EXPECT_EQ(sim.flash(block.address, static_cast<uint32_t>(bytes.size())), bytes);
        }
    }

    store_test::ScratchDir scratch;
    childproc::Child watcher;
    std::string out;
};

TEST_F(WatchMode, UpdatesEachDeviceThatAppearsOnceUntilCtrlC) {
    const std::string firstImage = storeImage("40F5849A", 8);
    const std::string secondImage = storeImage("2181F0EE", 9);
    startWatch({"-b", "1300", "-X", "1"});

    PluggedDevice first, second;
    first.plugIn("40F5849A");
    EXPECT_EQ(waitFor("40F5849A: ").rfind("40F5849A: updated to build 1300 (", 0), 0u) << out << errText();
    second.plugIn("2181F0EE");
    EXPECT_EQ(waitFor("2181F0EE: ").rfind("2181F0EE: updated to build 1300 (", 0), 0u) << out << errText();

    // Each came back on the bus for its loader and after its reboot, and was passed over then.
    for (const char* serial : {"40F5849A", "2181F0EE"})
        EXPECT_TRUE(errorStreamShows(std::string("Watch: ") + serial + " was already updated in this watch"))
            << errText();

    EXPECT_EQ(interrupt(), 0) << out << errText();
    EXPECT_NE(out.find("Watch stopped: 2 updated, 0 failed\n"), std::string::npos) << out;
    for (PluggedDevice* device : {&first, &second}) {
        EXPECT_EQ(device->sim->counters()["reboot"], 1u);
        EXPECT_EQ(device->sim->counters()["load"], 1u);
    }
    expectFlashHolds(*first.sim, firstImage);
    expectFlashHolds(*second.sim, secondImage);
    for (const char* result : {"\n40F5849A: ", "\n2181F0EE: "})
        EXPECT_EQ(out.find(result, out.find(result) + 1), std::string::npos) << out;
}

// With --json, one JSON object per device on standard output and nothing else there; a device
// whose build is not in the store fails without being touched, and the watch then ends with 1.
TEST_F(WatchMode, JsonLinePerDeviceAndFailureGivesStatusOne) {
    startWatch({"-b", "1300", "--json"});
    usbemu::UsbEmulator::instance().add({.serialNumber = 0x0A0B0C0D});
    const std::string line = waitFor("{");
    const nlohmann::json result = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(result.is_object()) << line;
    EXPECT_EQ(result["serial"], "0A0B0C0D");
    EXPECT_EQ(result["succeeded"], false);
    EXPECT_EQ(result["buildSent"], nullptr);
    EXPECT_EQ(result["error"]["message"], "Failed to load bird file") << line;
    EXPECT_EQ(interrupt(), 1) << out << errText();
    // The banner and the lines of the update went to the error stream; no document at the end.
    EXPECT_EQ(out, line + "\n") << out;
    EXPECT_NE(errText().find("0A0B0C0D: FAILED: Failed to load bird file"), std::string::npos) << errText();
}

// A watch updates whatever appears on USB: a line that names one device or another way to reach
// it is refused before anything is watched.
TEST_F(WatchMode, RefusesOptionsThatNameADeviceOrAnotherTransport) {
    const std::vector<std::vector<std::string>> lines = {
        {"-N", "-s", "/dev/null", "--watch"},     {"-U", "--watch", "-d", "40F5849A"},
        {"-U", "--watch", "-t", "TCPIP"},         {"-U", "--watch", "-r", "D272031D"},
        {"-U", "--watch", "--host", "127.0.0.1"}, {"-D", "-U", "--watch"},
    };
    for (const std::vector<std::string>& line : lines) {
        std::vector<std::string> args = {"-u", "http://127.0.0.1:1", "-i", scratch / "home"};
        args.insert(args.end(), line.begin(), line.end());
        ProcessResult run = RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", args, 30);
        EXPECT_EQ(run.status, 1) << line.back() << run.out << run.err;
        EXPECT_NE(run.err.find("Cannot watch for devices\n--watch "), std::string::npos) << run.err;
    }
}

}  // namespace
