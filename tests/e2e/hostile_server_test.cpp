// The built tool against an update server that misbehaves: every request ends within its bound with a
// cause line that names the bound, memory stays small, nothing from the server reaches the terminal
// raw, and a bad image never reaches the store.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>

#include "tests/support/app_process.h"
#include "tests/support/store_fixtures.h"
#include "tests/support/update_server_process.h"

namespace {

constexpr const char* kDeviceText = "40F5849A";
constexpr uint32_t kDevice = 0x40F5849A;
// Short bounds for the tool in these tests: small requests 2 s in total, downloads cut when they
// average under 512 bytes/s over 3 s.
constexpr const char* kTestBounds = "UPDATER_TEST_HTTP_BOUNDS=small=2,window=3,rate=512";
// A run that outlives this is stuck; the bounds above end every row far sooner.
constexpr int kRunLimitSeconds = 60;
// Generous for the tool with a capped 64 MiB answer in memory, sanitizer overhead included.
constexpr long kPeakMemoryKiB = 400 * 1024;

long ChildrenPeakKiB() {
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

class HostileServer : public ::testing::Test {
  protected:
    void SetUp() override {
        UpdateServerRepository repo(dir / "repo");
        repo.addDevice(kDevice, {"1234", "fw-abc", "aaa.bbb.ccc", {{"1234", "2.15.3"}}});
    }

    ProcessResult Run(UpdateServerProcess& server, std::vector<std::string> args) {
        args.insert(args.begin(), {"-u", server.url(), "-i", dir / "home"});
        return RunProcess({.program = std::string(UPDATER_BIN_DIR) + "/updater",
                           .arguments = args,
                           .environment = {kTestBounds},
                           .out = childproc::Stream::Pipe,
                           .err = childproc::Stream::Pipe},
                          kRunLimitSeconds);
    }
    std::string DeviceDir() const { return dir / ("home/updater/" + std::string(kDeviceText)); }

    store_test::ScratchDir dir;
};

TEST_F(HostileServer, EveryRequestEndsWithinItsBound) {
    struct Row {
        const char* what;
        const char* mode;
        const char* command;
        const char* cause;
    } rows[] = {
        {"trickle, 2 bytes a second", "trickle", "-B", "no complete answer within 2 s: "},
        {"headers, then silence", "silence", "-B", "no complete answer within 2 s: "},
        {"line bomb of 255 MiB", "line-bomb", "-B", "answer larger than 65536 bytes: "},
        {"line bomb as the token", "line-bomb:ent_jwt", "-J", "answer larger than 65536 bytes: "},
        {"trickled image", "trickle:bird", "-G", "download slower than 512 bytes/s on average over 3 s: "},
        {"image headers, then silence", "silence:bird", "-G",
         "download slower than 512 bytes/s on average over 3 s: "},
        {"image of 1 GiB", "huge:bird", "-G", "answer larger than 67108864 bytes: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        UpdateServerProcess server(dir / "repo", false, {"--hostile", row.mode});
        ProcessResult run = Run(server, {row.command, "-d", kDeviceText});
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(row.cause + server.url()), std::string::npos) << run.err;
        // A failed request is not an empty list.
        EXPECT_EQ(run.out.find("No builds found"), std::string::npos) << run.out;
        EXPECT_FALSE(std::filesystem::exists(DeviceDir() + "/1234.bird"));
        EXPECT_LT(ChildrenPeakKiB(), kPeakMemoryKiB);
    }
}

TEST_F(HostileServer, ServerTextReachesTheTerminalPrintable) {
    UpdateServerRepository repo(dir / "repo");
    // Clear the screen, write the clipboard (OSC 52), and an 8-bit control introducer.
    repo.addDevice(kDevice, {"1234", "fw", "aa\x1b[2J.bb\x1b]52;c;aGk=\x07.cc\x9b" "1m",
                             {{"1234", "2.15.3\x1b[2J"}, {"12\x1b]0;x\x07", "1.0.0"}}});
    UpdateServerProcess server(dir / "repo", false);
    for (const char* command : {"-B", "-J"}) {
        ProcessResult run = Run(server, {command, "-d", kDeviceText});
        EXPECT_EQ(run.status, 0) << command << run.err;
        for (char c : run.out) EXPECT_TRUE(c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) << command << run.out;
    }
    EXPECT_NE(Run(server, {"-B", "-d", kDeviceText}).out.find("1234           \t2.15.3?[2J"), std::string::npos);
    EXPECT_NE(Run(server, {"-J", "-d", kDeviceText}).out.find("aa?[2J.bb?]52;c;aGk=?.cc?1m"), std::string::npos);
}

// An image whose payload scans as millions of empty blocks (stored, so within the expansion limit) is
// refused at download: it never reaches the store, so later runs never meet it.
TEST_F(HostileServer, BadImageIsRefusedBeforeItIsStored) {
    std::vector<uint8_t> payload;
    constexpr uint32_t kEmptyBlocks = 1'000'000;
    store_test::PutBE32(payload, kEmptyBlocks);
    for (uint32_t i = 0; i < kEmptyBlocks; ++i) store_test::PutBlock(payload, 3, {});
    store_test::PutBE32(payload, 0);
    UpdateServerRepository repo(dir / "repo");
    const std::vector<uint8_t> image = store_test::BirdBytes(payload, 1, 1, 0);
    repo.addImage("1234", std::string(image.begin(), image.end()));
    UpdateServerProcess server(dir / "repo", false);

    ProcessResult run = Run(server, {"-G", "-d", kDeviceText});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Failed to retrieve a valid BIRD file\nbuild 1234 from the server: "), std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(DeviceDir() + "/1234.bird"));
    EXPECT_EQ(store_test::ReadText(DeviceDir() + "/.settings").find("LATEST_DOWNLOAD"), std::string::npos);
    EXPECT_LT(ChildrenPeakKiB(), kPeakMemoryKiB);
}

}  // namespace
