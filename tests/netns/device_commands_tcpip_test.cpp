// -D -t TCPIP and -U of the built updater against a simulated device found by TCP/IP discovery,
// inside a private namespace pair: the simulator on the peer side, the updater on the host side.
// ctest-labels: slow
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "store/BirdFile.h"
#include "support/app_process.h"
#include "support/device_sim_process.h"
#include "support/netns.h"
#include "support/store_fixtures.h"

namespace {

using netns::Side;

class TcpipCommands : public ::testing::Test {
  protected:
    ProcessResult updater(netns::NamespacePair& net, std::vector<std::string> args) {
        args.insert(args.begin(), {"-u", "http://127.0.0.1:1", "-i", scratch / "home"});
        ProcessResult result;
        net.run(Side::Host,
                [&] { result = RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", args, 120); });
        return result;
    }

    store_test::ScratchDir scratch;
};

TEST_F(TcpipCommands, DiscoverListsDevicesWithTheirAddress) {
    NETNS_PAIR_OR_SKIP(net);
    DeviceSimProcess::Options options;
    options.netnsFd = net->fd(Side::Peer);
    DeviceSimProcess sim({"--discovery", netns::kPeerAddress, "--serial", "40F5849A", "--module", "6",
                          "--version", "3.1.4", "--build", "2718"},
                         options);

    ProcessResult run = updater(*net, {"-D", "-t", "TCPIP"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(
        run.out.find("Discovered Devices: (TCPIP)\n"
                     "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]\n"
                     "    40F5849A  06       00      Ginkgo         3.1.4 (2718) [10.77.0.2]\n"),
        std::string::npos)
        << run.out;
}

TEST_F(TcpipCommands, UpdateOverTcpipWhenNoUsbDeviceIsFound) {
    NETNS_PAIR_OR_SKIP(net);
    DeviceSimProcess::Options options;
    options.netnsFd = net->fd(Side::Peer);
    DeviceSimProcess sim(
        {"--discovery", netns::kPeerAddress, "--serial", "40F5849A", "--load-delay-ms", "100",
         "--reboot-delay-ms", "100", "--new-build", "1300", "--fault", "data-wrong-count 2"},
        options);
    const std::string dir = scratch / "home/updater/40F5849A";
    std::filesystem::create_directories(dir);
    store_test::MakeBirdImage(
        "loader address=0x20000000 size=300 pattern=3\n"
        "firmware address=0x00020000 size=1500 pattern=4\n"
        "version build=1300 text=2.16.0 serial=40F5849A model=Ginkgo\n",
        dir + "/1300.bird");

    ProcessResult run = updater(*net, {"-U", "-d", "40F5849A", "-b", "1300"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Connected to 40F5849A over TCP/IP (10.77.0.2)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Device 40F5849A now runs firmware 2.15.0 (1300)\n"), std::string::npos)
        << run.out;
    BirdFile image((dir + "/1300.bird").c_str());
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE))
        EXPECT_EQ(sim.flash(block.address, block.length - 4),
                  std::vector<uint8_t>(block.data + 4, block.data + block.length));
    EXPECT_NE(store_test::ReadText(dir + "/.settings").find("LATEST_TRANSFER=1300.bird"), std::string::npos);

    // A device that keeps its connection open after REBOOT has not restarted: a bounded wait, then
    // a failure that says so, and the record of the last transfer stays as it was.
    const std::string before = store_test::ReadText(dir + "/.settings");
    for (int i = 0; i < 300 && sim.controlOk("status").find(" present=1") == std::string::npos; ++i)
        usleep(10000);  // back from the reboot
    sim.controlOk("fault reboot-stays yes");
    run = updater(*net, {"-U", "-d", "40F5849A", "-b", "1300"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error rebooting device [18, cvErrTimeout]"), std::string::npos) << run.err;
    EXPECT_EQ(store_test::ReadText(dir + "/.settings"), before);
}

// A device that closes its connection on REBOOT and takes a new one at once (its listener never
// went away): the drop of the connection the update ran on is what counts, not a later reconnect.
TEST_F(TcpipCommands, UpdateOverTcpipEndsWhenTheRebootClosesTheConnection) {
    NETNS_PAIR_OR_SKIP(net);
    DeviceSimProcess::Options options;
    options.netnsFd = net->fd(Side::Peer);
    DeviceSimProcess sim({"--discovery", netns::kPeerAddress, "--serial", "40F5849A", "--load-delay-ms", "1",
                          "--reboot-delay-ms", "1", "--new-build", "1300"},
                         options);
    const std::string dir = scratch / "home/updater/40F5849A";
    std::filesystem::create_directories(dir);
    store_test::MakeBirdImage(
        "loader address=0x20000000 size=30 pattern=3\n"
        "firmware address=0x00020000 size=300 pattern=4\n"
        "version build=1300 text=2.16.0 serial=40F5849A model=Ginkgo\n",
        dir + "/1300.bird");

    ProcessResult run = updater(*net, {"-U", "-d", "40F5849A", "-b", "1300"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(sim.counters()["reboot"], 1u);
    EXPECT_NE(store_test::ReadText(dir + "/.settings").find("LATEST_TRANSFER=1300.bird"), std::string::npos);
}

}  // namespace
