// -N and -U -t RECOVER of the built updater on an i.MX chip: the serial-download simulator on a
// pseudo-terminal takes the live loader and jumps; only then does the emulated USB bus present the
// loader (a simulated device under the default serial number), which gives the fingerprint and
// takes the firmware.
// ctest-labels: slow
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "store/BirdFile.h"
#include "support/app_process.h"
#include "support/device_sim_process.h"
#include "support/imx_sdp_sim_process.h"
#include "support/store_fixtures.h"
#include "support/update_server_process.h"
#include "support/usb_emulator.h"

namespace {

std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);

constexpr uint32_t kDevice = 0x40F5849A;
constexpr uint32_t kDefaultSerial = 0xFCFCBAFB;
constexpr uint32_t kLoaderAddress = 0x20000000;
// The simulated loader's option 39 at subindexes 0-3, shown in reverse.
constexpr const char* kRecoveryIds = "0x11,0x22,0x33,0x44";
constexpr const char* kFingerprintLine = "[ 00000044 00000033 00000022 00000011 ]";

// The live loader's place on the bus, added before any updater run learns the bus; unplugged until
// a test lets it follow a simulated device.
usbemu::EmulatedDevice& loader_on_bus() {
    static usbemu::EmulatedDevice* device = [] {
        usbemu::DeviceSpec spec;
        spec.serialNumber = kDefaultSerial;
        auto* made = &usbemu::UsbEmulator::instance().add(spec);
        made->follow("", 0, 0);
        return made;
    }();
    return *device;
}

class ImxRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
        loader_on_bus();
        std::filesystem::create_directories(scratch / "dev");
        setenv("CORVEL_DEVICE_DIR", (scratch / "dev").c_str(), 1);

        // The default recovery image carries the live loader; the device's own image the firmware.
        UpdateServerRepository repo(scratch / "repo");
        repo.addDevice(kDefaultSerial, {"1000", "fw-default", "", {{"1000", "1.0.0"}}});
        repo.addDevice(kDevice, {"1234", "fw-abc", "", {{"1234", "2.15.3"}}});
        repo.addRecovery({0x44, 0x33, 0x22, 0x11}, kDevice, "1234");
        std::filesystem::create_directories(scratch / "repo/images");
        store_test::MakeBirdImage(
            "loader address=0x20000000 size=3000 pattern=1\n"
            "loader-start address=0x20000000\n"
            "version build=1000 text=1.0.0 serial=FCFCBAFB model=Ginkgo\n",
            scratch / "repo/images/1000.bird");
        store_test::MakeBirdImage(
            "loader address=0x20000000 size=500 pattern=3\n"
            "firmware address=0x00010000 size=700 pattern=8\n"
            "firmware address=0x00010400 size=333 pattern=9\n"
            "version build=1234 text=2.15.3 serial=40F5849A model=Ginkgo\n",
            scratch / "repo/images/1234.bird");
        server = std::make_unique<UpdateServerProcess>(scratch / "repo");
        loader = std::make_unique<DeviceSimProcess>(std::vector<std::string>{
            "--serial", "FCFCBAFB", "--recovery-ids", kRecoveryIds, "--reboot-delay-ms", "100"});
    }

    void TearDown() override {
        stopWatching();
        if (kEmulated) loader_on_bus().follow("", 0, 0);
    }

    // Puts the loader on the bus once the ROM has jumped to it (bounded wait).
    void presentLoaderAfterJump(ImxSdpSimProcess& rom) {
        watcher = std::thread([this, &rom] {
            for (int i = 0; i < 1200 && !stop; ++i) {
                if (rom.jumpAddress()) {
                    jumped = *rom.jumpAddress();
                    loader_on_bus().follow("127.0.0.1", loader->port(), loader->controlPort());
                    return;
                }
                usleep(50000);
            }
        });
    }
    void stopWatching() {
        stop = true;
        if (watcher.joinable()) watcher.join();
    }

    ProcessResult updater(std::vector<std::string> args) {
        args.insert(args.begin(), {"-u", server->url(), "-i", scratch / "home"});
        ProcessResult run = RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", args, 120);
        stopWatching();
        return run;
    }

    std::vector<uint8_t> imageBytes(const std::string& build, BirdFile::BLOCK_TYPE type, size_t index) {
        BirdFile image((scratch / ("repo/images/" + build + ".bird")).c_str());
        BirdBlock block = image.FindBlocks(type).at(index);
        return std::vector<uint8_t>(block.data + 4, block.data + block.length);
    }

    store_test::ScratchDir scratch;
    std::unique_ptr<UpdateServerProcess> server;
    std::unique_ptr<DeviceSimProcess> loader;
    std::thread watcher;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> jumped{0};
};

TEST_F(ImxRecovery, FingerprintComesFromTheLiveLoader) {
    ImxSdpSimProcess rom;
    presentLoaderAfterJump(rom);
    ProcessResult run = updater({"-N", "-s", rom.ptyPath()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string(kFingerprintLine) + "\n"), std::string::npos) << run.out;
    // The default recovery image's loader went into RAM at its address and was started there.
    EXPECT_EQ(jumped.load(), kLoaderAddress);
    EXPECT_EQ(rom.ram(kLoaderAddress, 3000), imageBytes("1000", BirdFile::BLOCK_TYPE_LOADER, 0));
    EXPECT_GE(loader->counters()["resets"], 1u) << "-N leaves the chip reset";
}

TEST_F(ImxRecovery, RecoverySendsTheFirmwareThroughTheLiveLoader) {
    ImxSdpSimProcess rom;
    presentLoaderAfterJump(rom);
    ProcessResult run = updater({"-U", "-t", "RECOVER", "-s", rom.ptyPath()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(loader->flash(0x10000, 700), imageBytes("1234", BirdFile::BLOCK_TYPE_FIRMWARE, 0));
    EXPECT_EQ(loader->flash(0x10400, 333), imageBytes("1234", BirdFile::BLOCK_TYPE_FIRMWARE, 1));
    EXPECT_EQ(loader->counters()["reboot"], 1u);
    EXPECT_NE(run.out.find("Update time: "), std::string::npos) << run.out;
}

// The store's record of the last download names a file in the device's folder; one that leads out of
// it is passed over with a warning and the latest image is fetched as for a device never seen.
TEST_F(ImxRecovery, StoreRecordOutsideTheDeviceFolderIsNotUsed) {
    std::filesystem::create_directories(scratch / "home/updater/FCFCBAFB");
    store_test::MakeBirdImage(
        "loader address=0x20000000 size=3000 pattern=7\n"
        "firmware address=0 size=64 pattern=7\n",
        scratch / "home/updater/elsewhere.bird");
    store_test::WriteText(scratch / "home/updater/FCFCBAFB/.settings", "LATEST_DOWNLOAD=../elsewhere.bird\n");
    ImxSdpSimProcess rom;
    presentLoaderAfterJump(rom);
    ProcessResult run = updater({"-N", "-s", rom.ptyPath()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("Ignoring LATEST_DOWNLOAD \"../elsewhere.bird\" of device FCFCBAFB"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("Chip: i.MX (serial download)\n"), std::string::npos) << run.out;
    EXPECT_EQ(rom.ram(kLoaderAddress, 3000), imageBytes("1000", BirdFile::BLOCK_TYPE_LOADER, 0));
}

TEST_F(ImxRecovery, SilentRomGivesNoFingerprintWithinItsBound) {
    ImxSdpSimProcess rom({"--fault=silent"});
    ProcessResult run = updater({"-N", "-s", rom.ptyPath()});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.timedOut);
    EXPECT_NE(run.err.find("Got no response from chip\n"), std::string::npos) << run.err;
    EXPECT_FALSE(rom.jumpAddress());
}

TEST_F(ImxRecovery, LoaderThatNeverComesUpIsAnError) {
    ImxSdpSimProcess rom;  // jumps, but nothing appears on the bus
    ProcessResult run = updater({"-N", "-s", rom.ptyPath(), "-X", "0x10000"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(rom.jumpAddress(), kLoaderAddress);
    EXPECT_NE(run.err.find("Could not connect to device.\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Got no response from chip\n"), std::string::npos) << run.err;
}

}  // namespace
