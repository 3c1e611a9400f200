// -D and -U of the built updater against simulated devices on an emulated USB bus: the bus lists
// the devices (libusb enumeration), the simulator serves each one behind the kernel driver's node.
// ctest-labels: slow
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "store/BirdFile.h"
#include "support/app_process.h"
#include "support/device_sim_process.h"
#include "support/store_fixtures.h"
#include "support/update_server_process.h"
#include "support/usb_emulator.h"
#include "updater_version.h"

namespace {

std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);

constexpr const char* kDevice = "40F5849A";
constexpr const char* kOther = "0BADBEEF";  // on the bus, held by another program
constexpr const char* kRouter = "D272031D";
constexpr uint32_t kFlashBase = 0x00010000;

// Every device a test here may present, added before any updater run learns the bus. Each one is
// unplugged until a test makes it follow a simulated device; 0BADBEEF is there but claimed by
// another program.
usbemu::EmulatedDevice& bus_device(uint32_t serial) {
    static const usbemu::Bus bus = [] {
        usbemu::Bus made{
            {.serialNumber = 0x40F5849A},
            {.serialNumber = 0x0BADBEEF, .claimErrno = EBUSY},
            {.serialNumber = 0xD272031D},
            {.serialNumber = 0xFCFCBAFB},
        };
        for (uint32_t each : {0x40F5849Au, 0xD272031Du, 0xFCFCBAFBu}) made[each].follow("", 0, 0);
        return made;
    }();
    return bus[serial];
}

struct Image {
    std::string description;
    std::string path;
};

// A loader block and two firmware blocks of deterministic bytes.
std::string image_description(const std::string& build, const std::string& serial, const std::string& model,
                              bool generic) {
    std::string text = "loader address=0x20000000 size=300 pattern=7\n";
    text += "firmware address=0x00010000 size=700 pattern=8\n";
    text += "firmware address=0x00010400 size=333 pattern=9";
    text += generic ? " at=0x00010410:00000000 at=0x00010420:0000000000000000000000000000000000\n" : "\n";
    if (generic) text += "serial-offset serial=0x00010410 descriptor=0x00010420\n";
    text += "version build=" + build + " text=2.16.0 serial=" + serial + " model=" + model + "\n";
    return text;
}

class DeviceCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
        bus_device(0x0BADBEEF);
        // No kernel-driver nodes: every device is reached over the emulated bus.
        std::filesystem::create_directories(scratch / "dev");
        setenv("CORVEL_DEVICE_DIR", (scratch / "dev").c_str(), 1);
    }
    void TearDown() override { stopSimulator(); }

    // A simulator whose top-level device the bus presents under each of these serial numbers while
    // the simulator reports that serial number (the loader may come back under the default one).
    void startSimulator(const std::vector<std::string>& args, std::vector<uint32_t> serials) {
        sim = std::make_unique<DeviceSimProcess>(args);
        for (uint32_t serial : serials)
            bus_device(serial).follow("127.0.0.1", sim->port(), sim->controlPort());
        following = serials;
        for (int i = 0; i < 500 && sim->controlOk("status").find(" links=1") == std::string::npos; ++i)
            usleep(10000);
        ASSERT_NE(sim->controlOk("status").find(" links=1"), std::string::npos)
            << "bus never took the device";
    }
    void stopSimulator() {
        for (uint32_t serial : following) bus_device(serial).follow("", 0, 0);
        following.clear();
        sim.reset();
    }

    // The simulated device 40F5849A (model 17, Ginkgo), with extra options.
    void startDevice(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--serial",          kDevice, "--build",         "1234",
                                         "--new-build",       "1300",  "--load-delay-ms", "100",
                                         "--reboot-delay-ms", "100"};
        args.insert(args.end(), extra.begin(), extra.end());
        startSimulator(args, {0x40F5849A, 0xFCFCBAFB});
    }

    ProcessResult updater(std::vector<std::string> args, const std::string& url = "http://127.0.0.1:1") {
        args.insert(args.begin(), {"-u", url, "-i", scratch / "home"});
        return RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", args, 120);
    }
    // As a user without root's privileges runs it: permission bits apply.
    ProcessResult updaterAsUser(std::vector<std::string> args) {
        args.insert(args.begin(), {"-u", "http://127.0.0.1:1", "-i", scratch / "home"});
        return RunProcess({.program = std::string(UPDATER_BIN_DIR) + "/updater",
                           .arguments = args,
                           .withoutCapabilities = true},
                          120);
    }

    std::string deviceDir(const char* serial = kDevice) const {
        return scratch / ("home/updater/" + std::string(serial));
    }
    std::string settings() const { return store_test::ReadText(deviceDir() + "/.settings"); }

    // Writes an image into the device's store directory (or elsewhere) and returns its path.
    std::string storeImage(const std::string& build, const std::string& serial = kDevice,
                           const std::string& model = "Ginkgo", bool generic = false) {
        std::filesystem::create_directories(deviceDir());
        std::string path = deviceDir() + "/" + build + ".bird";
        store_test::MakeBirdImage(image_description(build, serial, model, generic), path);
        return path;
    }

    // The firmware bytes an image puts at their addresses, patched with the serial number when generic.
    static std::vector<std::pair<uint32_t, std::vector<uint8_t>>> firmware(const std::string& path,
                                                                           uint32_t serial) {
        BirdFile image(path.c_str());
        if (image.hasSerialBlock) image.ReplaceSerialNumber(serial);
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blocks;
        for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE))
            blocks.push_back(
                {block.address, std::vector<uint8_t>(block.data + 4, block.data + block.length)});
        return blocks;
    }

    void expectFlashHolds(const std::string& imagePath, uint32_t serial = 0x40F5849A) {
        for (const auto& [address, bytes] : firmware(imagePath, serial))
            EXPECT_EQ(sim->flash(address, static_cast<uint32_t>(bytes.size())), bytes) << std::hex << address;
    }

    bool flashUntouched() { return sim->controlOk("flash-ranges").find("0x") == std::string::npos; }

    store_test::ScratchDir scratch;
    std::unique_ptr<DeviceSimProcess> sim;
    std::vector<uint32_t> following;
};

TEST_F(DeviceCommands, DiscoverListsUsbDevicesAndOneHeldElsewhere) {
    startDevice();
    ProcessResult run = updater({"-D"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Searching for Corvel devices\nDiscovered Devices: (USB)\n"
                           "    Device    Module   Router  Model          Firmware Version (Build)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("    40F5849A  02       00      Ginkgo         2.15.0 (1234)\n"),
              std::string::npos)
        << run.out;
    const std::string heldRow = std::string("    ") + kOther + "  [Error (";
    const size_t held = run.out.find(heldRow);
    ASSERT_NE(held, std::string::npos) << run.out;
    const std::string rest = run.out.substr(held + heldRow.size());
    EXPECT_NE(rest.substr(0, 1), "0") << run.out;
    const std::string tail = "): Is someone else connected to this device?]\n";
    EXPECT_EQ(rest.substr(rest.find(')'), tail.size()), tail) << run.out;

    // A router that cannot be opened: the error is shown, the (empty) table is the result, status 0.
    run = updater({"-D", "-r", kOther});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(" on connectFromSpec\n"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("Discovered Devices: (Unknown)\n    No devices found.\n"), std::string::npos)
        << run.out;
}

// A device whose node the user may not open is reported as a permission problem naming the udev
// rule; with the node open to the user the same run succeeds.
class DeviceTheUserMayNotOpen : public DeviceCommands {
  protected:
    // Runs the command as a user twice, first with the device's node closed to them, then open;
    // `first` is the error line the refused run shows before the hint, `status` its exit status.
    void expectHintThenSuccess(const std::vector<std::string>& args, const std::string& first, int status) {
        const std::string hint =
            std::string("Insufficient permissions to open the device: install the udev rule ") +
            UPDATER_UDEV_RULE + " (see 'man updater')";
        usbemu::EmulatedDevice& device = bus_device(0x40F5849A);
        ASSERT_TRUE(device.setNodeMode(0));
        struct Restore {
            usbemu::EmulatedDevice& device;
            ~Restore() { device.setNodeMode(0664); }
        } restore{device};

        ProcessResult refused = updaterAsUser(args);
        if (refused.status == childproc::kKeepsCapabilities)
            GTEST_SKIP() << "cannot run updater without root's capabilities here";
        EXPECT_EQ(refused.status, status) << refused.out << refused.err;
        const size_t at = refused.err.find(first);
        ASSERT_NE(at, std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(hint, at), std::string::npos) << refused.err;
        EXPECT_TRUE(flashUntouched());

        ASSERT_TRUE(device.setNodeMode(0664));
        ProcessResult allowed = updaterAsUser(args);
        EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
        EXPECT_EQ(allowed.err.find("udev"), std::string::npos) << allowed.err;
    }
};

TEST_F(DeviceTheUserMayNotOpen, Discover) {
    startDevice();
    // The listing is -D's result: it exits 0 and says on the error stream what it could not open.
    expectHintThenSuccess({"-D"}, "1 Corvel USB device could not be opened\n", 0);
}

// USB discovery skips a device it may not open, so the connect ends as "not found": the update
// still tells the user why, from the discovery's count of refused devices.
TEST_F(DeviceTheUserMayNotOpen, Update) {
    startDevice();
    storeImage("1300");
    expectHintThenSuccess({"-U", "-d", kDevice, "-b", "1300"}, "Failed to connect to module [40F5849A]\n", 1);
    EXPECT_EQ(sim->counters()["reboot"], 1u);
}

TEST_F(DeviceCommands, DiscoverBehindRouterProbesEvenAddressesOnlyAndSkipsSilentDevices) {
    startSimulator({"--serial", kRouter, "--routed", "4:12345678:5:2.1.3:77", "--routed", "8:0A0B0C0D",
                    "--routed", "10:0C0C0C0C"},
                   {0xD272031D});
    sim->controlOk("select 0C0C0C0C");
    sim->controlOk("fault drop-replies 1000");  // answers the probe (the router does), then nothing

    ProcessResult run = updater({"-D", "-r", kRouter, "-X", "1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(
        run.out.find("Searching for Corvel Network devices connected to D272031D\n"
                     "Discovered Devices: (Unknown)\n"
                     "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]\n"
                     "    12345678  04       02      Birch          2.1.3 (77)\n"
                     "    0A0B0C0D  08       02      Ginkgo         2.15.0 (1000)\n"),
        std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("0C0C0C0C"), std::string::npos) << run.out;

    std::set<unsigned> probed;
    const std::string searching = "Searching Address 0x";
    for (size_t at = run.err.find(searching); at != std::string::npos; at = run.err.find(searching, at + 1))
        probed.insert(
            static_cast<unsigned>(std::stoul(run.err.substr(at + searching.size(), 2), nullptr, 16)));
    std::set<unsigned> expected;
    for (unsigned address = 4; address <= 252; address += 2) expected.insert(address);  // 2 is the router
    EXPECT_EQ(probed, expected);
    EXPECT_EQ(sim->controlOk("status").find("route-to-me=1"), std::string::npos);
}

TEST_F(DeviceCommands, UpdateWritesTheFirmwareAndRecordsTheTransfer) {
    startDevice();
    const std::string image = storeImage("1300");
    ProcessResult run = updater({"-U", "-d", kDevice, "-b", "1300"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Updating firmware with build: 1300\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Transferring loader block 1 of 1, 304 bytes\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Transferring firmware block 2 of 2, 337 bytes\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Connected to 40F5849A over USB\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Device 40F5849A now runs firmware 2.15.0 (1300)\nUpdate time: "),
              std::string::npos)
        << run.out;
    expectFlashHolds(image);
    EXPECT_EQ(sim->counters()["reboot"], 1u);
    EXPECT_NE(settings().find("LATEST_TRANSFER=1300.bird\n"), std::string::npos) << settings();
    EXPECT_NE(settings().find("LAST_TRANSFER_DATE="), std::string::npos);
}

TEST_F(DeviceCommands, LoaderComingBackUnderTheDefaultSerialNumberIsFollowed) {
    startDevice({"--load-default-serial"});
    const std::string image = storeImage("1300");
    ProcessResult run = updater({"-U", "-d", kDevice, "-b", "1300"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    expectFlashHolds(image);
}

TEST_F(DeviceCommands, GenericImageFromAFileIsPatchedAndItsPathRecordedAsTyped) {
    startDevice();
    const std::string elsewhere = scratch / "generic.bird";
    store_test::MakeBirdImage(image_description("1300", "00000000", "Ginkgo", true), elsewhere);
    ProcessResult run = updater({"-U", "-d", kDevice, "-f", elsewhere});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    expectFlashHolds(elsewhere);
    // The patch itself: little-endian serial number and the descriptor's UTF-16 digits.
    EXPECT_EQ(sim->flash(0x00010410, 4), (std::vector<uint8_t>{0x9A, 0x84, 0xF5, 0x40}));
    EXPECT_EQ(sim->flash(0x00010420, 4), (std::vector<uint8_t>{'4', 0, '0', 0}));
    // A device seen for the first time gets its directory; nothing lands in the working directory.
    EXPECT_NE(settings().find("LATEST_TRANSFER=" + elsewhere + "\n"), std::string::npos) << settings();
}

TEST_F(DeviceCommands, ImageForAnotherDeviceIsRefusedUnlessOverridden) {
    startDevice();
    const std::string foreign = scratch / "foreign.bird";
    store_test::MakeBirdImage(image_description("1300", "12345678", "Ginkgo", false), foreign);
    ProcessResult run = updater({"-U", "-d", kDevice, "-f", foreign});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Birdfile failed validation\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("(-OVERRIDE)"), std::string::npos) << run.err;
    EXPECT_TRUE(flashUntouched());
    EXPECT_FALSE(std::filesystem::exists(deviceDir() + "/.settings"));

    // Any unique prefix of -OVERRIDE acts as it (-O is one slip away from -o): the user is told.
    run = updater({"-U", "-d", kDevice, "-f", foreign, "-O"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("Image checks against the device are skipped (-OVERRIDE)\n"), std::string::npos)
        << run.err;
    expectFlashHolds(foreign);
}

// -G -U whose download fails still updates from the store, but says which build it installed and
// exits 1: what was asked for (the downloaded build) is not what the device runs.
TEST_F(DeviceCommands, UpdateAfterAFailedDownloadWarnsAndExitsOne) {
    startDevice();
    const std::string image = storeImage("1300");
    ProcessResult run = updater({"-G", "-U", "-d", kDevice, "-b", "1300"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("Download failed; updating with the stored build 1300 instead\n"),
              std::string::npos)
        << run.err;
    expectFlashHolds(image);
    EXPECT_NE(settings().find("LATEST_TRANSFER=1300.bird\n"), std::string::npos) << settings();
}

TEST_F(DeviceCommands, BuildComesFromServerThenLatestDownloadThenLatestTransfer) {
    UpdateServerRepository repo(scratch / "repo");
    repo.addDevice(0x40F5849A, {"1400", "fw", "", {{"1300", "2.16.0"}, {"1400", "2.17.0"}}});
    UpdateServerProcess server(scratch / "repo");
    const std::string image = storeImage("1300");
    store_test::WriteText(deviceDir() + "/.settings", "LATEST_DOWNLOAD=1300.bird\n");

    // Nothing to connect to: the build choice shows in the messages, then the connection fails.
    ProcessResult run = updater({"-U", "-d", kDevice}, server.url());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(
        run.out.find("New firmware is available.  Updater will proceed if valid firmware is found "
                     "locally.\nUpdating with the Latest Download\nUpdating firmware with build: 1300\n"),
        std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("Failed to connect to module [40F5849A]"), std::string::npos) << run.err;

    store_test::WriteText(deviceDir() + "/.settings", "LATEST_TRANSFER=1300.bird\n");
    run = updater({"-U", "-d", kDevice});
    EXPECT_NE(run.out.find("Updating with the Latest Transfer\n"), std::string::npos) << run.out;

    store_test::WriteText(deviceDir() + "/.settings", "");
    run = updater({"-U", "-d", kDevice});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Could not find valid build for this device.\n"), std::string::npos) << run.err;

    // The server's current build, when it is in the store, is installed.
    startDevice();
    repo.addDevice(0x40F5849A, {"1300", "fw", "", {{"1300", "2.16.0"}}});
    run = updater({"-U", "-d", kDevice}, server.url());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("Updating with the Latest"), std::string::npos) << run.out;
    expectFlashHolds(image);
}

TEST_F(DeviceCommands, UpdateThroughRouterWritesTheRoutedDevice) {
    const std::string config = scratch / "router.conf";
    store_test::WriteText(config,
                          "[device]\nserial = D272031D\nload-delay-ms = 100\nreboot-delay-ms = 100\n"
                          "[routed]\ni2c = 6\nserial = 12345678\nmodel = 17\nnew-build = 1300\n"
                          "load-delay-ms = 100\nreboot-delay-ms = 100\n");
    startSimulator({"--config", config}, {0xD272031D});
    std::filesystem::create_directories(deviceDir("12345678"));
    const std::string image = deviceDir("12345678") + "/1300.bird";
    store_test::MakeBirdImage(image_description("1300", "12345678", "Ginkgo", false), image);

    ProcessResult run = updater({"-U", "-d", "12345678", "-r", kRouter, "-b", "1300"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Connected to 12345678 through router D272031D\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Device 12345678 now runs firmware 2.15.0 (1300)\n"), std::string::npos)
        << run.out;
    sim->controlOk("select 12345678");
    expectFlashHolds(image, 0x12345678);
    EXPECT_NE(store_test::ReadText(deviceDir("12345678") + "/.settings").find("LATEST_TRANSFER=1300.bird"),
              std::string::npos);
    sim->controlOk("select " + std::string(kRouter));
    EXPECT_TRUE(flashUntouched());

    run = updater({"-U", "-d", "0C0C0C0C", "-r", kRouter, "-f", image});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Module address required for indirect firmware update, could not find serial "
                           "number [0x0C0C0C0C] on network"),
              std::string::npos)
        << run.err;
}

// Faults of the device during -U: each run succeeds with the flash exact, or fails with the settings
// untouched. A transfer error shows only as the status, except where a bound of ours ends the run.
TEST_F(DeviceCommands, FaultsEndInExactFlashOrAFailureWithSettingsUntouched) {
    struct Case {
        std::string fault;
        bool succeeds;
        std::string message;  // on failure: the one error line, or none
    };
    const std::vector<Case> cases = {
        {"drop-replies 1", true, ""},
        {"drop-data-replies 2", true, ""},  // the loader block sent three times
        {"drop-data-replies 5", false, "Error transferring loader block 1 of 1"},
        {"data-wrong-count 3", true, ""},
        {"wrong-sum 2", true, ""},  // the loader's block fails once, then a firmware block once
        {"fail-sum 1", true, ""},
        {"fail-write 2", true, ""},
        {"load-silent 1", true, ""},
        {"data-wrong-count 1000", false, "Error transferring loader block 1 of 1"},
        {"fail-prepare 1", false, ""},
        {"fail-write 5", false, ""},  // one firmware block, five tries
        {"wrong-sum 1000", false, "Error transferring loader block 1 of 1"},
        {"reboot-stays yes", false, "Error rebooting device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        startDevice({"--fault", c.fault});
        const std::string image = storeImage("1300");
        std::filesystem::remove(deviceDir() + "/.settings");
        ProcessResult run = updater({"-U", "-d", kDevice, "-b", "1300"});
        ASSERT_FALSE(run.timedOut);
        if (c.succeeds) {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            expectFlashHolds(image);
            EXPECT_NE(settings().find("LATEST_TRANSFER=1300.bird"), std::string::npos);
        } else {
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            // The error lines, without the debug log's always-on lines (blank or "NETWORK: ...").
            std::vector<std::string> errors;
            std::istringstream lines(run.err);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty() && line.rfind("NETWORK: ", 0) != 0) errors.push_back(line);
            if (c.message.empty()) {
                EXPECT_TRUE(errors.empty()) << run.err;
            } else {
                ASSERT_EQ(errors.size(), 1u) << run.err;
                EXPECT_EQ(errors[0].rfind(c.message, 0), 0u) << run.err;
            }
            EXPECT_EQ(store_test::ReadText(deviceDir() + "/.settings").find("LATEST_TRANSFER"),
                      std::string::npos);
        }
        stopSimulator();
    }
}

// -U claims only what it did: an image is checked in full before anything is sent, replies are
// paired with their own request, and a transfer counts (exit 0, settings written) only when the
// device comes back running the image's build. Every row asserts the status, the flash and the
// settings, and one line the user sees.
TEST_F(DeviceCommands, UpdateSucceedsOnlyWhenTheDeviceRunsTheImage) {
    enum class Flash { Exact, Untouched };
    struct Row {
        std::string name;
        std::vector<std::string> device;  // simulator options besides the usual ones
        std::string image;                // description of the -f image; empty: the stored build 1300
        int status;
        Flash flash;
        std::string line;           // on standard output for status 0, else on the error stream
        bool newBuild;              // the device comes back with the image's build
        std::string verifyBoundMs;  // UPDATER_VERIFY_TIMEOUT_MS for the run, when set
    };
    const std::string good = image_description("1300", kDevice, "Ginkgo", false);
    const std::string fifo = scratch / "fifo.bird";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // clang-format off
    const std::vector<Row> rows = {
        // PREPARE answered with block size 0: a failed reply, retried; never one WRITE of a cut count.
        {"block size 0 once", {"--fault", "zero-block-size 1"}, "", 0, Flash::Exact,
         "Device 40F5849A now runs firmware 2.15.0 (1300)\n", true, ""},
        {"block size 0 always", {"--fault", "zero-block-size 1000"}, "", 1, Flash::Untouched,
         "Error transferring loader block 1 of 1", true, ""},
        // One stalled answer costs one attempt of the block; it never pairs with a later request.
        {"a late reply", {"--fault", "stall-after 20 1500"}, "", 0, Flash::Exact,
         "Device 40F5849A now runs firmware 2.15.0 (1300)\n", true, ""},
        {"replies of another module", {"--fault", "foreign-next 1000"}, "", 0, Flash::Exact,
         "Device 40F5849A now runs firmware 2.15.0 (1300)\n", true, ""},
        // Images that must not be sent, even with -OVERRIDE (the -f rows run with it).
        {"block running past the payload", {},
         "loader address=0x20000000 size=30 pattern=7\nfirmware address=0x00010000 size=70 pattern=8 "
         "length=5000\nversion build=1300 text=2.16.0 serial=40F5849A model=Ginkgo\n",
         1, Flash::Untouched, "runs past the end of the payload", true, ""},
        {"block count mismatch", {}, "count 7\n" + good, 1, Flash::Untouched, "announces 7 blocks", true, ""},
        {"no firmware block", {},
         "loader address=0x20000000 size=30 pattern=7\nversion build=1300 text=2.16.0 serial=40F5849A "
         "model=Ginkgo\n",
         1, Flash::Untouched, "no firmware block", true, ""},
        {"serial number outside every firmware block", {},
         "firmware address=0x00010000 size=70 pattern=8\nserial-offset serial=0x00090000 descriptor=0\n"
         "version build=1300 text=2.16.0 serial=00000000 model=Ginkgo\n",
         1, Flash::Untouched, "lies outside every firmware block", true, ""},
        {"not an image header", {}, "magic JUNK\n" + good, 1, Flash::Untouched, "not a firmware image", true, ""},
        {"a FIFO", {}, "FIFO", 1, Flash::Untouched, "not a regular file", true, ""},
        // The verification after the reboot.
        {"back with the old build", {}, "", 1, Flash::Exact,
         "Device 40F5849A runs build 1234 after the update, 1300 expected\n", false, ""},
        {"never back", {"--fault", "reboot-away yes"}, "", 1, Flash::Exact,
         "Could not confirm the new firmware on device 40F5849A: no answer over USB within 3 s", true,
         "3000"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> device = {"--serial",        kDevice, "--build",           "1234",
                                           "--load-delay-ms", "100",   "--reboot-delay-ms", "100"};
        if (row.newBuild) device.insert(device.end(), {"--new-build", "1300"});
        device.insert(device.end(), row.device.begin(), row.device.end());
        startSimulator(device, {0x40F5849A, 0xFCFCBAFB});
        std::filesystem::remove(deviceDir() + "/.settings");
        std::string imagePath = storeImage("1300");
        std::vector<std::string> args = {"-U", "-d", kDevice, "-b", "1300"};
        if (row.image == "FIFO") {
            imagePath = fifo;
            args.insert(args.end(), {"-f", fifo, "-OVERRIDE"});
        } else if (!row.image.empty()) {
            imagePath = scratch / "given.bird";
            store_test::MakeBirdImage(row.image, imagePath);
            args.insert(args.end(), {"-f", imagePath, "-OVERRIDE"});
        }
        if (!row.verifyBoundMs.empty()) setenv("UPDATER_VERIFY_TIMEOUT_MS", row.verifyBoundMs.c_str(), 1);
        ProcessResult run = updater(args);
        unsetenv("UPDATER_VERIFY_TIMEOUT_MS");
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, row.status) << run.out << run.err;
        EXPECT_NE((row.status == 0 ? run.out : run.err).find(row.line), std::string::npos)
            << run.out << run.err;
        if (row.flash == Flash::Exact)
            expectFlashHolds(imagePath);
        else
            EXPECT_TRUE(flashUntouched());
        const bool recorded =
            store_test::ReadText(deviceDir() + "/.settings").find("LATEST_TRANSFER") != std::string::npos;
        EXPECT_EQ(recorded, row.status == 0);
        if (!row.image.empty() && row.status != 0) {  // the cause names the file
            EXPECT_NE(run.err.find(imagePath + ": "), std::string::npos) << run.err;
        }
        stopSimulator();
    }
}

}  // namespace
