// The device simulator driven first through raw bytes (so the simulator is
// checked against the wire format itself), then through the product's link layer.
// ctest-labels: threaded
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <thread>

#include "common/link/cvLink.h"
#include "common/packet/cvPacket.h"
#include "tests/support/app_process.h"
#include "tests/support/device_sim_process.h"
#include "tests/support/raw_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using rawhost::Bytes;
using rawhost::connectTcp;
using rawhost::Frame;
using rawhost::RawHost;

// Polls a condition on the simulator's counters for up to two seconds.
bool eventually(const std::function<bool()>& condition) {
    // Checks the condition every 20 ms until two seconds have passed and returns true as soon as
    // it holds.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return condition();
}

// Splits the value most significant byte first, e.g. 0x00020000 gives {0x00, 0x02, 0x00, 0x00},
// the byte order the device uses for addresses and sums.
Bytes be32(uint32_t value) {
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// The process id in the name keeps concurrent runs apart, and removing the directory first means
// no node or file from an earlier run can satisfy a check.
std::filesystem::path freshDir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Sync (AD 00) is answered with an empty frame from the configured module address, then one
// heartbeat is answered correctly and the next one wrongly.
TEST(DeviceSimRaw, AnswersSyncWithItsAddressAndRecordsHeartbeatAnswers) {
    DeviceSimProcess sim({"--module", "6", "--heartbeat-ms", "200"});
    RawHost host(connectTcp(sim.port()));
    ASSERT_TRUE(host.valid());

    host.send({0xAD, 0x00});
    EXPECT_EQ(host.next(), (Frame{6, {}}));

    // Heartbeats alternate 0 and 1; the host answers b + 2.
    auto beat = host.next(1000, false);
    ASSERT_TRUE(beat);
    ASSERT_EQ(beat->address, 6);
    ASSERT_EQ(beat->data.size(), 2u);
    ASSERT_EQ(beat->data[0], 0);
    // The heartbeat's value is at data[1]; answering with any other value would be counted as
    // wrong.
    host.sendPacket(6, {0x00, uint8_t(beat->data[1] + 2)});
    auto second = host.next(1000, false);
    ASSERT_TRUE(second);
    // The second heartbeat carries the other value (low bit flipped), showing the alternation.
    EXPECT_EQ(second->data[1], beat->data[1] ^ 1);
    host.sendPacket(6, {0x00, 0x09});  // not the answer it waits for
    // Exactly one right answer: the second heartbeat got 0x09 instead of its expected value, so it
    // counts as wrong rather than answered.
    EXPECT_TRUE(eventually([&] {
        auto c = sim.counters();
        return c["hb-answers"] == 1 && c["hb-wrong"] == 1 && c["syncs"] == 1;
    })) << sim.controlOk("counters");
}

// In every reply below the second byte is the request's with bit 0x40 flipped, and the third byte
// carries 0x80 plus an error code when the request is refused; requests carry 0x20 in their third
// byte to ask for a reply.
TEST(DeviceSimRaw, SystemEntityAndModuleQueriesAnswerInTheirWidths) {
    // These values are what the table reads back, e.g. build 1234 is 0x04D2 in the build query and
    // serial 40F5849A comes back as the bytes 40 F5 84 9A.
    DeviceSimProcess sim({"--serial", "40F5849A", "--model", "17", "--version", "2.15.0", "--build", "1234",
                          "--recovery-ids", "0x11,0x22,0x33,0x44"});
    RawHost host(connectTcp(sim.port()));
    ASSERT_TRUE(host.valid());
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // Cases run in order on one device, so "router kept" depends on "set router" before it.
    const Case cases[] = {
        {"model (get8)", {0x03, 0x48, 0x20}, {0x03, 0x08, 0x00, 17}},
        {"serial (get32)", {0x03, 0x49, 0x20}, {0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}},
        {"version word", {0x03, 0x47, 0x20}, {0x03, 0x07, 0x00, 0x2F, 0x02, 0x0F, 0x00}},
        {"module", {0x03, 0x41, 0x20}, {0x03, 0x01, 0x00, 0x02}},
        {"recovery id, subindex 2", {0x03, 0x67, 0x20, 0x02}, {0x03, 0x27, 0x00, 0, 0, 0, 0x33}},
        {"recovery id, subindex 4", {0x03, 0x67, 0x20, 0x04}, {0x03, 0x27, 0x80, 26}},
        {"unknown option", {0x03, 0x45, 0x20}, {0x03, 0x05, 0x80, 29}},
        {"set of a read-only option", {0x03, 0x88, 0x20, 0x05}, {0x03, 0xC8, 0x80, 12}},
        {"set router", {0x03, 0x82, 0x20, 0x04}, {0x03, 0xC2, 0x00, 0x04}},
        {"router kept", {0x03, 0x42, 0x20}, {0x03, 0x02, 0x00, 0x04}},
        {"LED normalised", {0x03, 0x84, 0x20, 0x07}, {0x03, 0xC4, 0x00, 0x01}},
        {"power limit (set32)", {0x03, 0xA2, 0x20, 0, 0, 0x30, 0x39}, {0x03, 0xE2, 0x00, 0, 0, 0x30, 0x39}},
        {"save (call)", {0x03, 0x8A, 0x20}, {0x03, 0xCA, 0x00}},
        {"index 1 does not exist", {0x03, 0x48, 0x21}, {0x03, 0x08, 0x81, 26}},
        {"unknown entity", {0x07, 0x41, 0x20}, {0x07, 0x01, 0x80, 28}},
        {"build query", {0x49, 0xFF}, {0x49, 0xFF, 0x00, 0x00, 0x04, 0xD2}},
        {"hasUEI model get", {0x49, 0x01, 0x03, 0x08, 0x00, 0x40}, {0x49, 0x01, 0x03, 0x08, 0x00, 0x00}},
        {"hasUEI model set", {0x49, 0x01, 0x03, 0x08, 0x00, 0x80}, {0x49, 0x01, 0x03, 0x08, 0x00, 29}},
        {"class quantity", {0x49, 0x04, 0x03}, {0x49, 0x04, 0x03, 0x01}},
        {"debug echo", {0x17, 0x01, 0x02, 0x03}, {0x17, 0x01, 0x02, 0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is a request and reply at address 2; SCOPED_TRACE names the failing case.
        EXPECT_EQ(host.request(2, c.request), (Frame{2, c.reply}));
    }

    // A 30-byte name travels as two sequenced packets each way.
    Bytes name(30);
    std::iota(name.begin(), name.end(), uint8_t{'A'});
    // The first packet carries bytes 0 to 23 and a trailing 0x80 marking more to come; only the
    // last packet, with the trailing 0x01, is answered.
    Bytes first{0x03, 0xA0, 0x20};
    first.insert(first.end(), name.begin(), name.begin() + 24);
    first.push_back(0x80);
    Bytes last{0x03, 0xA0, 0x20};
    last.insert(last.end(), name.begin() + 24, name.end());
    last.push_back(0x01);
    host.sendPacket(2, first);
    EXPECT_EQ(host.request(2, last), (Frame{2, {0x03, 0xE0, 0x00}}));
    // The read-back arrives as two packets: the first is 28 bytes, 3 header bytes, 24 name bytes
    // and the 0x80 marker.
    host.sendPacket(2, {0x03, 0x60, 0x20});
    auto part1 = host.next();
    auto part2 = host.next();
    ASSERT_TRUE(part1 && part2);
    ASSERT_EQ(part1->data.size(), 28u);
    EXPECT_EQ(part1->data.back(), 0x80);
    EXPECT_EQ(part2->data.back(), 0x01);
    // Strips the 3-byte header and the trailing marker from each part and joins them, which must
    // give the 30 name bytes back.
    Bytes echoed(part1->data.begin() + 3, part1->data.end() - 1);
    echoed.insert(echoed.end(), part2->data.begin() + 3, part2->data.end() - 1);
    EXPECT_EQ(echoed, name);
    // Without the reply-requested bit the device stays silent.
    host.sendPacket(2, {0x03, 0x48, 0x00});
    EXPECT_FALSE(host.next(200));
}

TEST(DeviceSimRaw, UpgradeWritesTheExactImageAndRebootsIntoTheNewFirmware) {
    // The simulator writes its state to this file when it stops; it is checked at the end.
    const auto dump = freshDir("device-sim-dump") / "state.txt";
    DeviceSimProcess sim(
        {"--block-size", "64", "--new-build", "2000", "--reboot-delay-ms", "100", "--dump", dump.string()});
    RawHost host(connectTcp(sim.port()));
    ASSERT_TRUE(host.valid());
    constexpr uint32_t kAddress = 0x00020000;
    // A 150-byte image with a varying pattern (i * 7 + 3), so a shifted or misplaced byte changes
    // the flash contents.
    Bytes image(150);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);

    // The first exchange is compared byte for byte before any prepare.
    EXPECT_EQ(host.request(2, {0x5F, 0x00}), (Frame{2, {0x5F, 0x00, 0x10, 0x00, 0x00, 0x00}}));
    // Prepare sends the target address big-endian; the reply's last two bytes give the block size,
    // 64 from --block-size.
    Bytes prepare{0x5F, 0x03, 0x01};
    for (auto b : be32(kAddress)) prepare.push_back(b);
    EXPECT_EQ(host.request(2, prepare), (Frame{2, {0x5F, 0x07, 0x00, 0x00, 64}}));
    // 150 bytes make blocks of 64, 64 and 22, hence the three writes counted below.
    for (size_t block = 0; block < image.size(); block += 64) {
        const size_t blockLength = std::min<size_t>(64, image.size() - block);
        uint32_t sum = 0;
        // Within a block data goes in chunks of at most 26 bytes (64 = 26 + 26 + 12), each
        // acknowledged with its length.
        for (size_t at = block; at < block + blockLength; at += 26) {
            const size_t chunk = std::min<size_t>(26, block + blockLength - at);
            Bytes data{0x5F, 0x01};
            data.insert(data.end(), image.begin() + at, image.begin() + at + chunk);
            ASSERT_EQ(host.request(2, data), (Frame{2, {0x5F, 0x01, uint8_t(chunk)}}));
            // The expected sum is the plain byte sum of the block, restarted for every block.
            sum = std::accumulate(image.begin() + at, image.begin() + at + chunk, sum);
        }
        Bytes sumReply{0x5F, 0x07, 0x00};
        for (auto b : be32(sum)) sumReply.push_back(b);
        // The sum query answers status 0 then the 32-bit sum big-endian; the commit with the block
        // length must answer status 0.
        ASSERT_EQ(host.request(2, {0x5F, 0x04}), (Frame{2, sumReply}));
        ASSERT_EQ(host.request(2, {0x5F, 0x05, 0x00, uint8_t(blockLength)}), (Frame{2, {0x5F, 0x07, 0x00}}));
    }
    // The image lands exactly at the prepared address, and the bytes just before and after stay
    // 0xFF, so nothing was written outside it.
    EXPECT_EQ(sim.flash(kAddress, image.size()), image);
    EXPECT_EQ(sim.flash(kAddress - 1, 1), Bytes{0xFF});
    EXPECT_EQ(sim.flash(kAddress + image.size(), 1), Bytes{0xFF});
    auto counters = sim.counters();
    EXPECT_EQ(counters["write"], 3u);
    EXPECT_EQ(counters["write-bytes"], image.size());

    // The reboot request must drop the connection within two seconds; a new connection then
    // reports build 2000 (0x07D0) from --new-build.
    host.sendPacket(2, {0x5F, 0x06});
    EXPECT_TRUE(host.hangsUpWithin(2000));
    RawHost again(connectTcp(sim.port()));
    ASSERT_TRUE(again.valid());
    EXPECT_EQ(again.request(2, {0x49, 0xFF}), (Frame{2, {0x49, 0xFF, 0x00, 0x00, 0x07, 0xD0}}));
    EXPECT_EQ(sim.flash(kAddress, image.size()), image);  // the flash survives the reboot

    // Stopping must exit with status 0; the dump must hold the flash contents as uppercase hex at
    // the address and a count of one boot.
    EXPECT_EQ(sim.stop(), 0);
    std::ifstream written(dump);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    std::string hex;
    for (auto b : image) {
        // Two hex digits plus the terminating NUL.
        char digits[3];
        snprintf(digits, sizeof digits, "%02X", b);
        hex += digits;
    }
    EXPECT_NE(text.find("flash 0x00020000 " + hex + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("boots=1"), std::string::npos);
}

TEST(DeviceSimRaw, InjectedFaultsAreSeenByTheHost) {
    DeviceSimProcess sim({});
    RawHost host(connectTcp(sim.port()));
    ASSERT_TRUE(host.valid());
    const Frame syncAnswer{2, {}};

    // Drops only the next reply: the first sync goes unanswered, the second is answered.
    sim.controlOk("fault drop-replies 1");
    host.send({0xAD, 0x00});
    EXPECT_FALSE(host.next(200)) << "the first reply is dropped";
    host.send({0xAD, 0x00});
    EXPECT_EQ(host.next(), syncAnswer);

    // One frame from address 5 is sent ahead of the real sync answer.
    sim.controlOk("fault garbage-next 1");
    host.send({0xAD, 0x00});
    EXPECT_EQ(host.next(), (Frame{0x05, {}})) << "an odd-address frame comes first";
    EXPECT_EQ(host.next(), syncAnswer);

    EXPECT_EQ(host.request(2, {0x5F, 0x03, 0x00, 0, 0, 0x10, 0}), (Frame{2, {0x5F, 0x07, 0x00, 0x01, 0x00}}));
    sim.controlOk("fault data-wrong-count 1");
    // With the fault, a 3-byte chunk is answered with count 2 and not kept; the retry is accepted
    // with 3.
    EXPECT_EQ(host.request(2, {0x5F, 0x01, 1, 2, 3}), (Frame{2, {0x5F, 0x01, 2}}));
    EXPECT_EQ(host.request(2, {0x5F, 0x01, 1, 2, 3}), (Frame{2, {0x5F, 0x01, 3}}));
    // A sum of 6 (1 + 2 + 3) shows that only the accepted chunk was added.
    EXPECT_EQ(host.request(2, {0x5F, 0x04}), (Frame{2, {0x5F, 0x07, 0x00, 0, 0, 0, 6}}))
        << "refused chunk not kept";
    // wrong-sum reports 7 once, fail-sum puts status 9 in front of the true sum 6, and each fault
    // lasts for one answer.
    sim.controlOk("fault wrong-sum 1");
    EXPECT_EQ(host.request(2, {0x5F, 0x04}), (Frame{2, {0x5F, 0x07, 0x00, 0, 0, 0, 7}}));
    sim.controlOk("fault fail-sum 1 9");
    EXPECT_EQ(host.request(2, {0x5F, 0x04}), (Frame{2, {0x5F, 0x07, 9, 0, 0, 0, 6}}));
    // The first commit fails with a non-zero status; the repeated one answers status 0.
    sim.controlOk("fault fail-write 1");
    EXPECT_EQ(host.request(2, {0x5F, 0x05, 0x00, 0x03}), (Frame{2, {0x5F, 0x07, 6}}));
    EXPECT_EQ(host.request(2, {0x5F, 0x05, 0x00, 0x03}), (Frame{2, {0x5F, 0x07, 0}}));
    sim.controlOk("fault fail-prepare 1 13");
    EXPECT_EQ(host.request(2, {0x5F, 0x03, 0x00, 0, 0, 0x10, 0}), (Frame{2, {0x5F, 0x07, 13, 0x01, 0x00}}));

    // A stall of 800 ms: nothing arrives within 200 ms, but the answer does come within 3000 ms.
    sim.controlOk("fault stall 800");
    host.send({0xAD, 0x00});
    EXPECT_FALSE(host.next(200)) << "a stalled device reads nothing";
    EXPECT_EQ(host.next(3000), syncAnswer) << "and answers once the stall ends";

    // With reboot-stays the reboot is counted but the connection is not dropped, and the device
    // still answers the 6-byte build query.
    sim.controlOk("fault reboot-stays yes");
    host.sendPacket(2, {0x5F, 0x06});
    EXPECT_FALSE(host.hangsUpWithin(600));
    EXPECT_EQ(host.request(2, {0x49, 0xFF}).value_or(Frame{}).data.size(), 6u);
    EXPECT_EQ(sim.counters()["reboot"], 1u);
    // An unknown fault is answered with a line starting with ERR; rfind at position 0 tests the
    // prefix.
    EXPECT_EQ(sim.control("fault no-such-thing").rfind("ERR", 0), 0u);
}

TEST(DeviceSimRaw, LoaderStartDropsTheNodeAndComesBackUnderTheDefaultSerial) {
    const auto dir = freshDir("device-sim-node");
    DeviceSimProcess::Options options;
    // The simulator creates its node in this directory, named after the device serial.
    options.environment.push_back("CORVEL_DEVICE_DIR=" + dir.string());
    DeviceSimProcess sim({"--pty", "--serial", "40F5849A", "--load-default-serial", "--load-delay-ms", "150"},
                         options);
    ASSERT_EQ(sim.ptyPath(), (dir / "corvel.40F5849A").string());
    {
        // Opened non-blocking and without making it the controlling terminal.
        RawHost host(open(sim.ptyPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(host.valid());
        host.send({0xAD, 0x00});
        EXPECT_EQ(host.next(), (Frame{2, {}}));
        // A loader block: prepared and sent, never written; it lands in RAM.
        EXPECT_EQ(host.request(2, {0x5F, 0x03, 0x00, 0x20, 0x00, 0x00, 0x00}).value_or(Frame{}).data.at(2),
                  0);
        EXPECT_EQ(host.request(2, {0x5F, 0x01, 0xAA, 0xBB}), (Frame{2, {0x5F, 0x01, 2}}));
        // Starting the loader (5F 02) gets no answer; the node must close within two seconds.
        host.sendPacket(2, {0x5F, 0x02});
        EXPECT_TRUE(host.hangsUpWithin(2000)) << "the link drops without an answer";
    }
    // The scope has closed the old descriptor; the loader reappears under another node name, and
    // the old node is gone.
    const auto loaderNode = dir / "corvel.FCFCBAFB";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(loaderNode); }));
    EXPECT_FALSE(std::filesystem::exists(dir / "corvel.40F5849A"));
    RawHost loader(open(loaderNode.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(loader.valid());
    loader.send({0xAD, 0x00});
    EXPECT_EQ(loader.next(), (Frame{2, {}}));
    // After the sync answer the loader sends an unsolicited 5F 02 00 frame.
    EXPECT_EQ(loader.next(), (Frame{2, {0x5F, 0x02, 0x00}})) << "the loader announces itself on the new link";
    EXPECT_EQ(loader.request(2, {0x03, 0x49, 0x20}), (Frame{2, {0x03, 0x09, 0x00, 0xFC, 0xFC, 0xBA, 0xFB}}));
    // The two bytes sent before the loader start are in RAM at 0x20000000, though no write step
    // was done.
    EXPECT_EQ(sim.controlOk("ram 0x20000000 2"), "AABB");
    EXPECT_NE(sim.controlOk("status").find("mode=loader"), std::string::npos);
}

TEST(DeviceSimRaw, RouterForwardsToDevicesBehindItOnlyWhileRouting) {
    // Two devices behind the router: I2C address 4 with module 5, and I2C address 8.
    DeviceSimProcess sim({"--routed", "4:12345678:5", "--routed", "8:0A0B0C0D"});
    RawHost host(connectTcp(sim.port()));
    ASSERT_TRUE(host.valid());

    // I2C probe: a write of two zero bytes (8, index, address, length, speed, bytes).
    const std::pair<uint8_t, uint8_t> probes[] = {{4, 0x00}, {6, 0x86}, {8, 0x00}, {2, 0x86}, {252, 0x86}};
    for (const auto& [address, status] : probes) {
        SCOPED_TRACE(int(address));
        EXPECT_EQ(host.request(2, {0x08, 0x00, address, 0x02, 0x03, 0x00, 0x00}),
                  (Frame{2, {0x08, 0x00, address, 0x00, status}}));
    }

    const Bytes getSerial{0x03, 0x49, 0x20};
    // Before routing is on, address 4 gets no reply within 200 ms.
    EXPECT_FALSE(host.request(4, getSerial, 200)) << "not routed yet";
    // Setting this option to 1 turns routing on and to 0 turns it off; after the off, address 4 is
    // silent again.
    EXPECT_EQ(host.request(2, {0x03, 0x94, 0x20, 0x01}), (Frame{2, {0x03, 0xD4, 0x00, 0x01}}));
    EXPECT_EQ(host.request(4, getSerial), (Frame{4, {0x03, 0x09, 0x00, 0x12, 0x34, 0x56, 0x78}}));
    EXPECT_EQ(host.request(8, getSerial), (Frame{8, {0x03, 0x09, 0x00, 0x0A, 0x0B, 0x0C, 0x0D}}));
    // A routed device reports the router's module address 2 as its router.
    EXPECT_EQ(host.request(4, {0x03, 0x42, 0x20}), (Frame{4, {0x03, 0x02, 0x00, 0x02}})) << "its router";
    EXPECT_EQ(host.request(2, {0x03, 0x94, 0x20, 0x00}), (Frame{2, {0x03, 0xD4, 0x00, 0x00}}));
    EXPECT_FALSE(host.request(4, getSerial, 200));
    // Sent raw with no answer awaited; address 8 answers afterwards.
    host.send({0xAF, 0x01, 0x01});  // forced routing works as well
    EXPECT_EQ(host.request(8, {0x03, 0x48, 0x20}), (Frame{8, {0x03, 0x08, 0x00, 17}}));

    // A routed device that reboots leaves the bus for a while; the router's link stays.
    auto acknowledges = [&](uint8_t address) {
        auto reply = host.request(2, {0x08, 0x00, address, 0x02, 0x03, 0x00, 0x00});
        return reply && reply->data.size() == 5 && reply->data[4] == 0;
    };
    // Device 8 reboots: its I2C acknowledgement must go away and then return, while the router's
    // TCP link stays up.
    host.sendPacket(8, {0x5F, 0x06});
    EXPECT_TRUE(eventually([&] { return !acknowledges(8); }));
    EXPECT_TRUE(eventually([&] { return acknowledges(8); }));
    EXPECT_EQ(host.request(8, {0x03, 0x48, 0x20}), (Frame{8, {0x03, 0x08, 0x00, 17}}));
    // Counters are selected by the routed device's serial; one boot is counted.
    EXPECT_EQ(sim.counters("0A0B0C0D")["boots"], 1u);
}

TEST(DeviceSimRaw, StreamsSamplesInTheSampleLayout) {
    DeviceSimProcess sim({"--stream-ms", "20", "--build", "77"});
    RawHost host(connectTcp(sim.port()));
    ASSERT_TRUE(host.valid());
    // Enable option 43 (build) of entity 3 index 0 at module 2: key 02 03 2B 00.
    EXPECT_EQ(host.request(2, {0x5D, 0x81, 0x20, 0x02, 0x03, 0x2B, 0x00}),
              (Frame{2, {0x5D, 0xC1, 0x00, 0x02, 0x03, 0x2B, 0x00}}));
    // With a 20 ms period a sample arrives without being requested.
    auto sample = host.next();
    ASSERT_TRUE(sample);
    // A u32 sample is 17 bytes; bytes 12 to 16 hold build 77 big-endian and a trailing 0.
    ASSERT_EQ(sample->data.size(), 17u);  // type 3 (u32)
    EXPECT_EQ(Bytes(sample->data.begin(), sample->data.begin() + 4), (Bytes{0x03, 0x2B, 0x40, 0x03}));
    EXPECT_EQ(Bytes(sample->data.begin() + 12, sample->data.end()), (Bytes{0, 0, 0, 77, 0}));
    // Disabling (0x82) answers 0xC2 at data[1].
    EXPECT_EQ(host.request(2, {0x5D, 0x82, 0x20, 0x02, 0x03, 0x2B, 0x00}).value_or(Frame{}).data.at(1), 0xC2);
    while (auto late = host.next(100)) EXPECT_EQ(late->data.at(2), 0x40) << "only samples still in flight";
    EXPECT_EQ(host.request(2, {0x5D, 0x41, 0x20}), (Frame{2, {0x5D, 0x01, 0x00, 0x00}}));
}

TEST(DeviceSimRaw, StoreSlotAndFactoryDataExchanges) {
    DeviceSimProcess sim({});
    RawHost host(connectTcp(sim.port()));
    ASSERT_TRUE(host.valid());
    struct Step {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // Steps share state and run in order: the write opens handle 1, the write reply is the 8-bit
    // sum 0x68 + 0x69 = 0xD1, and the size afterwards is 2.
    const Step steps[] = {
        {"slot capacity", {0x04, 0x01, 0x00, 0x03}, {0x04, 0x01, 0x00, 0x03, 0x04, 0x00}},
        {"open for writing", {0x04, 0x04, 0x00, 0x03}, {0x04, 0x04, 0x00, 0x03, 0x01}},
        {"same slot busy", {0x04, 0x03, 0x00, 0x03}, {0x04, 0x83, 0x00, 0x03, 5}},
        {"write answers the 8-bit sum", {0x04, 0x07, 0x01, 0x68, 0x69}, {0x04, 0x07, 0x01, 0xD1}},
        {"close commits", {0x04, 0x08, 0x01}, {0x04, 0x08, 0x01, 0x00}},
        {"size", {0x04, 0x02, 0x00, 0x03}, {0x04, 0x02, 0x00, 0x03, 0x00, 0x02}},
        {"open for reading", {0x04, 0x03, 0x00, 0x03}, {0x04, 0x03, 0x00, 0x03, 0x01}},
        {"read", {0x04, 0x06, 0x01}, {0x04, 0x06, 0x01, 0x68, 0x69}},
        {"read past the end", {0x04, 0x06, 0x01}, {0x04, 0x86, 0x01, 10}},
        {"close", {0x04, 0x08, 0x01}, {0x04, 0x08, 0x01, 0x00}},
        {"unknown handle", {0x04, 0x08, 0x01}, {0x04, 0x88, 0x01, 3}},
        {"slot out of range", {0x04, 0x01, 0x00, 0x09}, {0x04, 0x81, 0x00, 0x09, 26}},
        {"factory write, first", {0x5E, 0x51, 'a', 'b', 'c'}, {0x5E, 0x01}},
        {"factory write, next", {0x5E, 0x11, 'd'}, {0x5E, 0x01}},
        {"factory close", {0x5E, 0x20, 0x00, 0x04}, {0x5E, 0x00}},
        {"factory read, first", {0x5E, 0x41}, {0x5E, 0x01, 'a', 'b', 'c', 'd'}},
        {"factory close with a wrong count", {0x5E, 0x20, 0x00, 0x09}, {0x5E, 0x80, 14}},
        {"factory store out of range", {0x5E, 0x49}, {0x5E, 0x89, 26}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(host.request(2, step.request), (Frame{2, step.reply}));
    }
    // Control commands read the stored data back as hex: the slot holds "hi" and the factory store
    // holds "abcd".
    EXPECT_EQ(sim.controlOk("slot 0 3"), "6869");
    EXPECT_EQ(sim.controlOk("factory 1"), "61626364");
}

// Each bad command line must fail with nothing on stdout and name the offending argument on
// stderr.
TEST(DeviceSimSetup, RefusesBadCommandLinesWithTheArgumentNamed) {
    const std::string binary = std::string(UPDATER_BIN_DIR) + "/device-sim";
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    const Case cases[] = {
        {{"--module", "3"}, "module"},
        {{"--serial", "123456789"}, "serial"},
        {{"--version", "2.15"}, "version"},
        {{"--routed", "2:12345678"}, "router's own address"},
        {{"--routed", "4:1", "--routed", "4:2"}, "same I2C address"},
        {{"--fault", "explode 1"}, "explode"},
        {{"--no-such-option", "1"}, "no-such-option"},
        {{"--pty", "--device-dir", "/nonexistent/dir"}, "/nonexistent/dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        // Runs the simulator binary directly with a time limit of 10.
        const auto result = RunProcess(binary, c.args, 10);
        EXPECT_NE(result.status, 0);
        EXPECT_TRUE(result.out.empty()) << "no ready line";
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    }
}

// [routed] sections attach to the [device] before them, as the list line's router=D272031D shows.
TEST(DeviceSimSetup, DescriptionFileDescribesSeveralDevices) {
    const auto dir = freshDir("device-sim-config");
    const auto path = dir / "devices.ini";
    std::ofstream(path) << "stream-ms = 50\n"
                           "[device]\nserial = D272031D\nmodule = 2\n"
                           "[routed]\ni2c = 6\nserial = 0A0B0C0D\nfault = drop-replies 1\n"
                           "[device]\nserial = 11223344\nmodule = 10\n";
    DeviceSimProcess sim({"--config", path.string()});
    ASSERT_EQ(sim.devices().size(), 2u);
    EXPECT_EQ(sim.devices()[0].serial, 0xD272031Du);
    EXPECT_EQ(sim.devices()[1].serial, 0x11223344u);
    EXPECT_NE(sim.controlOk("list").find("0A0B0C0D:module=6:i2c=6:router=D272031D"), std::string::npos);

    // Each device gets its own TCP port; the second answers sync from module 10.
    RawHost second(connectTcp(sim.devices()[1].tcpPort));
    ASSERT_TRUE(second.valid());
    second.send({0xAD, 0x00});
    EXPECT_EQ(second.next(), (Frame{10, {}}));
    // After selecting the routed device, faults shows its fault from the file.
    sim.controlOk("select 0A0B0C0D");
    EXPECT_NE(sim.controlOk("faults").find("drop-replies=1"), std::string::npos);
    EXPECT_EQ(sim.stop(), 0) << "a clean exit on SIGTERM";
}

// ---- Through the product's link layer ---------------------------------------

struct LinkHandle {
    // Zero means no link; the destructor destroys only a non-zero handle.
    cvLinkHandle handle = 0;
    ~LinkHandle() {
        if (handle) cvLink_Destroy(&handle);
    }
};

// Matches only non-empty packets from the given address, skipping empty sync answers and other
// devices' traffic.
bool fromAddress(const cvPacket* packet, void* reference) {
    return packet->address == *static_cast<uint8_t*>(reference) && packet->dataSize > 0;
}

TEST(DeviceSimLink, ProductLinkSynchronisesAnswersHeartbeatsAndRoutes) {
    DeviceSimProcess sim({"--heartbeat-ms", "50", "--routed", "4:12345678"});
    LinkHandle link;
    link.handle = cvLink_CreateTCPIP(inet_addr("127.0.0.1"), sim.port());
    ASSERT_NE(link.handle, 0u);
    // Sync must succeed before the link reports running.
    ASSERT_EQ(cvLink_Sync(link.handle), cvErrNone);
    EXPECT_EQ(cvLink_GetStatus(link.handle), uint32_t(cvLinkStatusRunning));
    // With 50 ms heartbeats, three answers within two seconds show the link answers heartbeats
    // itself; route-on must be sent exactly once.
    EXPECT_TRUE(eventually([&] {
        auto c = sim.counters();
        return c["syncs"] >= 1 && c["route-on"] == 1 && c["hb-answers"] >= 3;
    })) << sim.controlOk("counters");
    // The product link must never give a wrong heartbeat answer.
    EXPECT_EQ(sim.counters()["hb-wrong"], 0u);

    // Route on was sent when the link started: the routed device answers on this link.
    const uint8_t request[] = {0x03, 0x49, 0x20};
    cvPacket* packet = cvPacket_CreateWithData(4, sizeof request, request);
    ASSERT_EQ(cvLink_PutPacket(link.handle, packet), cvErrNone);
    cvPacket_Destroy(&packet);
    uint8_t routed = 4;
    // Waits up to 1000 for the first packet from the routed address 4.
    cvPacket* reply = cvLink_AwaitFirst(link.handle, fromAddress, &routed, 1000);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Bytes(reply->data, reply->data + reply->dataSize),
              (Bytes{0x03, 0x09, 0x00, 0x12, 0x34, 0x56, 0x78}));
    cvPacket_Destroy(&reply);

    // Destroying the link must switch routing off, seen as one route-off.
    cvLink_Destroy(&link.handle);
    EXPECT_TRUE(eventually([&] { return sim.counters()["route-off"] == 1; }));
}

TEST(DeviceSimLink, KernelNodeServesAProductUsbLink) {
    const auto dir = freshDir("device-sim-usb");
    // Set before the simulator starts, so both the simulator and the USB link in this process use
    // the same node directory; unset at the end.
    setenv("CORVEL_DEVICE_DIR", dir.c_str(), 1);
    DeviceSimProcess sim({"--pty", "--serial", "0A0B0C0D", "--module", "8", "--heartbeat-ms", "30"});
    LinkHandle link;
    // The link is found by the serial given to --serial.
    link.handle = cvLink_CreateUSB(0x0A0B0C0D);
    ASSERT_NE(link.handle, 0u);
    EXPECT_EQ(cvLink_GetStatus(link.handle), uint32_t(cvLinkStatusRunning));
    const uint8_t request[] = {0x49, 0xFF};
    cvPacket* packet = cvPacket_CreateWithData(8, sizeof request, request);
    ASSERT_EQ(cvLink_PutPacket(link.handle, packet), cvErrNone);
    cvPacket_Destroy(&packet);
    uint8_t module = 8;
    cvPacket* reply = cvLink_AwaitFirst(link.handle, fromAddress, &module, 1000);
    ASSERT_NE(reply, nullptr);
    // The build query answer is 6 bytes.
    EXPECT_EQ(reply->dataSize, 6);
    cvPacket_Destroy(&reply);
    EXPECT_TRUE(eventually([&] { return sim.counters()["hb-answers"] >= 2; })) << sim.controlOk("counters");
    cvLink_Destroy(&link.handle);
    unsetenv("CORVEL_DEVICE_DIR");
}

}  // namespace
