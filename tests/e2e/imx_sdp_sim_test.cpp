// The serial download loader against the boot-ROM simulator over a pseudo-terminal,
// and the simulator against imx_uart, a client written by others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recovery/imx-sdp/SDPLoader.h"
#include "recovery/imx-sdp/Serial_SDPLoader.h"
#include "tests/support/imx_sdp_sim_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr unsigned kSettleMs = 20;  // a pseudo-terminal needs no settling time
constexpr uint32_t kLoadAddress = 0x20000000;

Bytes RandomImage(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes image(size);
    for (uint8_t& b : image) b = static_cast<uint8_t>(random());
    return image;
}

// A loader on the simulator's line; the path string lives as long as the simulator.
struct Client {
    explicit Client(const ImxSdpSimProcess& sim) {
        loader.setLoader(new Serial_SDPLoader(sim.ptyPath().c_str(), kSettleMs));
    }
    SDPLoader loader;
};

TEST(ImxSdpSim, LoadsImageByteExactAndJumps) {
    struct Case {
        const char* hab;
        uint32_t mode;
    } cases[] = {{"--hab=open", SDPLoader::kHabOpen}, {"--hab=closed", SDPLoader::kHabClosed}};
    for (const Case& c : cases) {
        ImxSdpSimProcess sim({c.hab});
        Client client(sim);
        ASSERT_EQ(client.loader.init(), SDPLoader::kOk);
        const Bytes image = RandomImage(2500, 1);
        EXPECT_EQ(client.loader.writeLoader(image, kLoadAddress), SDPLoader::kOk) << c.hab;
        EXPECT_EQ(client.loader.securityMode(), c.mode) << c.hab;
        EXPECT_EQ(sim.ram(kLoadAddress, 2500), image);
        EXPECT_EQ(sim.ram(kLoadAddress + 2500, 4), Bytes(4, 0));  // nothing beyond the image
        EXPECT_FALSE(sim.jumpAddress().has_value());
        client.loader.startLoader(0x20000400);
        EXPECT_EQ(sim.jumpAddress(), 0x20000400u);
    }
}

TEST(ImxSdpSim, ReadsTheFingerprintRegisters) {
    ImxSdpSimProcess sim;
    Client client(sim);
    ASSERT_EQ(client.loader.init(), SDPLoader::kOk);
    uint64_t value = 0;
    ASSERT_EQ(client.loader.getFingerprint(value), SDPLoader::kOk);
    const Bytes low = sim.ram(SDPLoader::kFingerprintLow, 4), high = sim.ram(SDPLoader::kFingerprintHigh, 4);
    uint64_t expected = 0;
    for (int i = 3; i >= 0; --i) expected = expected << 8 | high[i];
    for (int i = 3; i >= 0; --i) expected = expected << 8 | low[i];
    EXPECT_EQ(value, expected);
    EXPECT_NE(value, 0u);
}

// On a line that takes bytes at 115200 bit/s the last packets are still in flight when the
// writes return; the final status must be read only once they have gone.
TEST(ImxSdpSim, PacedLineIsDrainedBeforeTheFinalStatus) {
    ImxSdpSimProcess sim({"--pace=115200"});
    Client client(sim);
    ASSERT_EQ(client.loader.init(), SDPLoader::kOk);
    const Bytes image = RandomImage(8 * 1024, 2);
    EXPECT_EQ(client.loader.writeLoader(image, kLoadAddress), SDPLoader::kOk);
    EXPECT_EQ(sim.ram(kLoadAddress, image.size()), image);
}

TEST(ImxSdpSim, FaultsFailWithTheirCode) {
    struct Case {
        const char* fault;
        size_t imageSize;
        unsigned expected;
    } cases[] = {
        {"silent", 100, SDPLoader::kNotAlive},
        {"short-answer", 100, SDPLoader::kNotAlive},
        {"garbage", 100, SDPLoader::kTransferFailed},
        {"bad-status", 100, SDPLoader::kTransferFailed},
        // Larger than a pseudo-terminal holds, so the client is still sending when the byte comes.
        {"stray-byte", 64 * 1024, SDPLoader::kDataInterrupted},
    };
    for (const Case& c : cases) {
        ImxSdpSimProcess sim({std::string("--fault=") + c.fault});
        Client client(sim);
        ASSERT_EQ(client.loader.init(), SDPLoader::kOk);
        EXPECT_EQ(client.loader.writeLoader(RandomImage(c.imageSize, 3), kLoadAddress), c.expected)
            << c.fault;
    }
}

TEST(ImxSdpSim, FaultSwitchedOnMidSessionAndOff) {
    ImxSdpSimProcess sim;
    Client client(sim);
    ASSERT_EQ(client.loader.init(), SDPLoader::kOk);
    sim.controlOk("fault bad-status");
    EXPECT_EQ(client.loader.writeLoader(RandomImage(300, 4), kLoadAddress), SDPLoader::kTransferFailed);
    sim.controlOk("fault none");
    const Bytes image = RandomImage(300, 5);
    EXPECT_EQ(client.loader.writeLoader(image, kLoadAddress), SDPLoader::kOk);
    EXPECT_EQ(sim.ram(kLoadAddress, 300), image);
}

TEST(ImxSdpSim, SerialTransportOpensOnlyTerminals) {
    for (const char* path : {"/dev/null", "/nonexistent/tty"}) {
        SDPLoader loader;
        loader.setLoader(new Serial_SDPLoader(path, kSettleMs));
        EXPECT_EQ(loader.init(), SDPLoader::kOpenFailed) << path;
    }
}

// Runs a program with its output in `log`; its exit status, or -1 when it had to be killed.
int RunBounded(const std::vector<std::string>& args, const std::string& log, std::chrono::seconds bound) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An i.MX image: image vector table at its start, boot data after it, then the payload.
// The table's own address is where it loads; the boot data's start lies 1 KiB before it.
Bytes ImxImage(uint32_t self, const Bytes& payload) {
    Bytes image;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    image = {0xD1, 0x00, 0x20, 0x40};
    for (uint32_t v : {self + 0x100, 0u, 0u, self + 0x20, self, 0u, 0u}) put32(v);
    put32(self - 0x400);
    put32(static_cast<uint32_t>(0x400 + 0x30 + payload.size()));
    put32(0);
    image.resize(0x30, 0);
    image.insert(image.end(), payload.begin(), payload.end());
    return image;
}

TEST(ImxSdpSim, AcceptsLoadAndJumpFromImxUart) {
    const char* kImxUart = "/usr/bin/imx_uart";
    if (access(kImxUart, X_OK) != 0)
        GTEST_SKIP() << "imx_uart (Debian package imx-usb-loader) is not installed";
    const auto dir = std::filesystem::temp_directory_path() / ("imx-sdp-sim-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    constexpr uint32_t kSelf = 0x80800000;
    const Bytes image = ImxImage(kSelf, RandomImage(3000, 6));
    {
        std::ofstream(dir / "loader.imx", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), image.size());
        // The package's configuration format: the chip's name, then transport, packet size,
        // DCD address and RAM areas.
        std::ofstream(dir / "board.conf") << "mx6ull\nhid,1024,0x910000,0x80000000,2G,0x00900000,0x20000\n";
    }
    // After a jump imx_uart waits for a status word, which a ROM sends only when the jump fails; on a
    // board the started program's console output ends that wait (imx_uart shows it as a status and
    // exits 0). The simulator's loader greets only with --banner.
    ImxSdpSimProcess sim({"--banner"});
    const int status = RunBounded(
        {kImxUart, "-n", sim.ptyPath(), (dir / "board.conf").string(), (dir / "loader.imx").string()},
        (dir / "imx_uart.log").string(), std::chrono::seconds(30));
    std::ifstream logFile(dir / "imx_uart.log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(sim.ram(kSelf, image.size()), image);
    EXPECT_EQ(sim.jumpAddress(), kSelf);
    EXPECT_EQ(sim.stats()["associations"], 1u);
    std::filesystem::remove_all(dir);
}

}  // namespace
