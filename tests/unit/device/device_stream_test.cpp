// Streamed values: sample decoding, the cache's fresh and stale answers, and
// callbacks that run on the link's worker thread with a bounded queue, against
// a scripted device and the device simulator.
// ctest-labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/packet/cvPacket.h"
#include "device/Entity.h"
#include "device/Link.h"
#include "device/Module.h"
#include "support/device_module.h"
#include "support/link_peer.h"
#include "support/scripted_module.h"
#include "tests/support/device_sim_process.h"

using namespace Tessaro::Corvel;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kSystem = 3;
constexpr uint8_t kUptime = 22;
constexpr uint8_t kTemperature = 27;

// Builds a stream sample as it arrives on the wire: address, a length byte, then data made of
// kSystem, the option, 0x40, the type, an optional subindex, an 8-byte timestamp, the value and a
// closing 0. For example, sample(4, 27, 1, 0x2A) gives 14 data bytes, so the wire packet starts
// {4, 14, 3, 27, 0x40, 1, ...}.
Bytes sample(uint8_t address, uint8_t option, uint8_t type, uint32_t value, int subindex = -1,
             uint64_t timestamp = 0x0102030405060708ull) {
    Bytes data = {kSystem, option, 0x40, type};
    if (subindex >= 0) data.push_back(uint8_t(subindex));
    // The timestamp goes most significant byte first, so the default value appears on the wire as
    // 01 02 ... 08.
    for (int shift = 56; shift >= 0; shift -= 8) data.push_back(uint8_t(timestamp >> shift));
    // Value width comes from the type: types 1 and 5 take one byte, 2 and 6 take two, and every
    // other type takes four. Types 5 to 7 are the ones the decode table pairs with a subindex.
    const int width = (type == 1 || type == 5) ? 1 : (type == 2 || type == 6) ? 2 : 4;
    // The value is written big-endian in exactly `width` bytes, so any higher bits of `value`
    // beyond that width are dropped.
    for (int i = width - 1; i >= 0; --i) data.push_back(uint8_t(value >> (8 * i)));
    data.push_back(0);
    Bytes wire(data.size() + 2);
    wire[0] = address;
    // The length byte counts only the data bytes, not the address and length bytes in front of
    // them.
    wire[1] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), wire.begin() + 2);
    return wire;
}

// Splits a wire vector back into address, length and data for the packet constructor; each caller
// destroys the packet it gets.
cvPacket* packetOf(const Bytes& wire) { return cvPacket_CreateWithData(wire[0], wire[1], wire.data() + 2); }

// Each row is decoded and its result code is checked. The rows written by hand corrupt one field
// at a time: the type byte, the length left for the value, or the 0x40 flag byte.
TEST(StreamPackets, SamplesDecodeByType) {
    struct Case {
        Bytes wire;
        cvErr expected;
        uint32_t value;
        uint8_t subindex;
    } cases[] = {
        {sample(4, 1, 1, 0xAB), cvErrNone, 0xAB, 0},
        {sample(4, 1, 2, 0xABCD), cvErrNone, 0xABCD, 0},
        {sample(4, 1, 3, 0xA1B2C3D4), cvErrNone, 0xA1B2C3D4, 0},
        {sample(4, 1, 5, 0x12, 3), cvErrNone, 0x12, 3},
        {sample(4, 1, 6, 0x1234, 4), cvErrNone, 0x1234, 4},
        {sample(4, 1, 7, 0x12345678, 5), cvErrNone, 0x12345678, 5},
        {{4, 6, 3, 1, 0x40, 0xAA, 0xBB, 0x81}, cvErrSize, 0, 0},  // a bytes packet
        {{4, 6, 3, 1, 0x40, 9, 0xBB, 0x00}, cvErrUnknown, 0, 0},  // no such type
        {{4, 6, 3, 1, 0x40, 3, 0xBB, 0x00}, cvErrPacket, 0, 0},   // too short for its type
        {{4, 6, 3, 1, 0x20, 1, 0xBB, 0x00}, cvErrPacket, 0, 0},   // no stream flag
    };
    for (const Case& c : cases) {
        cvPacket* packet = packetOf(c.wire);
        uint64_t timestamp = 0;
        uint32_t value = 0;
        uint8_t subindex = 0;
        // wire[5] is the type byte in every row, so a failing row identifies itself by its type.
        EXPECT_EQ(Link::getStreamSample(packet, &timestamp, &value, &subindex), c.expected) << int(c.wire[5]);
        if (c.expected == cvErrNone) {
            // isStreamSample is asserted only for rows that decode, because the rejected rows need
            // not count as samples.
            EXPECT_TRUE(Link::isStreamSample(packet));
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(subindex, c.subindex);
            EXPECT_EQ(timestamp, 0x0102030405060708ull);
        }
        cvPacket_Destroy(&packet);
    }
    uint32_t high = 0, low = 0;
    // Splits the 64-bit timestamp into its upper and lower 32 bits, which the test expects as
    // 0x01020304 and 0x05060708.
    Link::getTimestampParts(0x0102030405060708ull, &high, &low);
    EXPECT_EQ(high, 0x01020304u);
    EXPECT_EQ(low, 0x05060708u);

    // Traced from the expected key: the fifth argument (6) lands in bits 32 to 39, and the first
    // four fill the low 32 bits from most to least significant, giving 0x06_02030405.
    // getStreamKeyElement(key, e) returns the e-th argument back.
    const uint64_t key = Link::createStreamKey(2, 3, 4, 5, 6);
    EXPECT_EQ(key, 0x0602030405ull);
    const uint8_t elements[] = {2, 3, 4, 5, 6};
    for (int e = 0; e < 5; ++e) EXPECT_EQ(Link::getStreamKeyElement(key, e), elements[e]);
}

// Adds a counting registration helper to the scripted module fixture, whose peer_ stands in for
// the device and only sends what a test queues.
class ScriptedStream : public devicetest::ScriptedModule {
  protected:
    // Registers a counting callback; the device's acknowledgement is queued first.
    cvErr registerCounting(uint8_t option, Bytes acknowledgement = {4, 3, 0x5D, 0xC1, 0}) {
        // The acknowledgement is queued before registering because registration waits for the
        // device's reply. Without it the call would time out, as
        // RefusedRegistrationLeavesNothingBehind shows.
        peer_->send(acknowledgement);
        return system_.registerOptionCallback(
            option, true,
            [this](const cvPacket*, void*) {
                // Runs on the link's worker thread, so the count is atomic.
                calls_.fetch_add(1);
                return uint8_t(0);
            },
            nullptr);
    }

    // Written by the worker and read by the test thread through eventually().
    std::atomic<int> calls_{0};
};

TEST_F(ScriptedStream, CachedValueIsFreshOnceThenStale) {
    ASSERT_EQ(registerCounting(kTemperature), cvErrNone);
    // The registration told the device: 5D 81 20 and the key's low 32 bits.
    const Bytes told = {4, 7, 0x5D, 0x81, 0x20, 4, 3, kTemperature, 0};
    // The registration's request to the device carries the stream key's low 32 bits, here address
    // 4, class 3, option 27 and subindex 0.
    EXPECT_GE(peer_->waitForPacket([&](const Bytes& p) { return p == told; }, 2000), 0);

    peer_->send(sample(4, kTemperature, 1, 0x2A));
    // Waiting for the callback ensures the sample has reached the cache before it is read.
    ASSERT_TRUE(devicetest::eventually([&] { return calls_.load() == 1; }));
    uint32_t value = 0;
    // The first read after a sample reports fresh; the repeated read reports stale but still fills
    // in the last value.
    EXPECT_EQ(link_->getStreamValue(4, kSystem, kTemperature, 0, 0, &value), cvErrNone);
    EXPECT_EQ(value, 0x2Au);
    value = 0;
    EXPECT_EQ(link_->getStreamValue(4, kSystem, kTemperature, 0, 0, &value), cvErrStreamStale);
    EXPECT_EQ(value, 0x2Au);
    // Uptime was never registered, so the cache has no entry for it at all.
    EXPECT_EQ(link_->getStreamValue(4, kSystem, kUptime, 0, 0, &value), cvErrNotFound);

    // The entity's getters answer from the cache without asking the device.
    const size_t sent = peer_->packets().size();
    // Type 3 carries a four-byte value, here 36500.
    peer_->send(sample(4, kTemperature, 3, 36500));
    ASSERT_TRUE(devicetest::eventually([&] { return calls_.load() == 2; }));
    int32_t temperature = 0;
    // Reaches the same cache through the entity, with the same fresh-then-stale sequence as the
    // link-level reads.
    EXPECT_EQ(system_.getTemperature(&temperature), cvErrNone);
    EXPECT_EQ(temperature, 36500);
    temperature = 0;
    EXPECT_EQ(system_.getTemperature(&temperature), cvErrStreamStale);
    EXPECT_EQ(temperature, 36500);
    // An unchanged count of sent packets shows the getters asked the device nothing.
    EXPECT_EQ(peer_->packets().size(), sent);

    StreamStatusEntry entries[4];
    size_t count = 0;
    // Two entries exist, so a capacity of 4 succeeds and a capacity of 1 fails with cvErrSize.
    EXPECT_EQ(system_.getStreamStatus(entries, 4, &count), cvErrNone);
    EXPECT_EQ(count, 2u);  // the registration and the value it brought in
    EXPECT_EQ(system_.getStreamStatus(entries, 1, &count), cvErrSize);

    // Samples never reach the packet queue; other packets still do.
    peer_->send({4, 4, 3, 0x08, 0, 17});
    uint8_t model = 0;
    // The model reply is an ordinary packet, so it still goes through the packet queue even though
    // samples take another path.
    EXPECT_EQ(system_.getModel(&model), cvErrNone);
    EXPECT_EQ(model, 17);

    // Disabling drops the entity's entries and tells the device.
    peer_->send({4, 3, 0x5D, 0xC2, 0});
    // The 0xC2 acknowledgement is queued before unregistering, just as 0xC1 was for registering.
    EXPECT_EQ(system_.registerOptionCallback(kTemperature, false, nullptr, nullptr), cvErrNone);
    EXPECT_EQ(link_->getStreamValue(4, kSystem, kTemperature, 0, 0, &value), cvErrNotFound);
    // After unregistering, a filter of all 0xFF with the final flag set finds no active keys left.
    EXPECT_TRUE(link_->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
}

TEST_F(ScriptedStream, RefusedRegistrationLeavesNothingBehind) {
    // An acknowledgement with 0x80 and code 0x1C comes back as cvErrInvalidEntity, and no key is
    // kept.
    EXPECT_EQ(registerCounting(kTemperature, {4, 4, 0x5D, 0xC1, 0x80, 0x1C}), cvErrInvalidEntity);
    EXPECT_TRUE(link_->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    // Stream callbacks are refused at addresses 3 and 0xFF.
    EXPECT_EQ(link_->registerStreamCallback(3, 3, 1, 0, true, nullptr, nullptr), cvErrParam);
    EXPECT_EQ(link_->registerStreamCallback(0xFF, 3, 1, 0, true, nullptr, nullptr), cvErrParam);
    // No acknowledgement at all.
    EXPECT_EQ(system_.registerOptionCallback(kUptime, true, nullptr, nullptr), cvErrTimeout);
    EXPECT_TRUE(link_->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
}

// Unregistering from inside the callback runs on the worker thread itself, and the call must
// return without blocking.
TEST_F(ScriptedStream, CallbackMayUnregisterItselfFromTheWorker) {
    std::atomic<int> calls{0};
    std::atomic<cvErr> fromCallback{cvErrUnknown};
    peer_->send({4, 3, 0x5D, 0xC1, 0});
    ASSERT_EQ(system_.registerOptionCallback(
                  kUptime, true,
                  [&](const cvPacket*, void*) {
                      // Only the first call unregisters, queuing its own 0xC2 acknowledgement
                      // first, so the device side has a reply to wait for.
                      if (calls.fetch_add(1) == 0) {
                          peer_->send({4, 3, 0x5D, 0xC2, 0});
                          fromCallback = system_.registerOptionCallback(kUptime, false, nullptr, nullptr);
                      }
                      return uint8_t(0);
                  },
                  nullptr),
              cvErrNone);
    peer_->send(sample(4, kUptime, 3, 1));
    // fromCallback starts as cvErrUnknown, so any other value means the callback's unregister call
    // has returned.
    ASSERT_TRUE(devicetest::eventually([&] { return fromCallback.load() != cvErrUnknown; }));
    EXPECT_EQ(fromCallback.load(), cvErrNone);

    // A new registration starts a new worker.
    ASSERT_EQ(registerCounting(kUptime), cvErrNone);
    peer_->send(sample(4, kUptime, 3, 2));
    EXPECT_TRUE(devicetest::eventually([&] { return calls_.load() == 1; }));
    // The first callback saw only its first sample, so unregistering took effect.
    EXPECT_EQ(calls.load(), 1);
}

// ---- Against the simulator ------------------------------------------------------------------

class SimStream : public ::testing::Test {
  protected:
    // Launches the simulator with a fixed serial and a sample period in milliseconds, then
    // connects over TCP. Later calls address the module as 2, and the system entity uses index 0.
    void start(const std::string& streamMs) {
        sim_ = std::make_unique<DeviceSimProcess>(
            std::vector<std::string>{"--serial", "40F5849A", "--stream-ms", streamMs});
        cvErr rc = cvErrUnknown;
        module_ = devicetest::connectTcp(sim_->port(), 2, &rc);
        ASSERT_EQ(rc, cvErrNone);
        link_ = module_->getLink();
        system_.init(module_.get(), 0);
    }

    std::unique_ptr<DeviceSimProcess> sim_;
    std::unique_ptr<Module> module_;
    Link* link_ = nullptr;
    SystemClass system_;
};

TEST_F(SimStream, CallbacksRunOnTheWorkerWhileTheLinkGoesOn) {
    start("20");
    // A shared_future lets the callback wait for the test's release without consuming the future.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    std::mutex idsLock;
    std::vector<std::thread::id> ids;
    ASSERT_EQ(system_.registerOptionCallback(
                  kUptime, true,
                  [&](const cvPacket* packet, void*) {
                      {
                          // The ids vector is filled on the worker and read by the test thread, so
                          // it is locked on both sides.
                          std::lock_guard<std::mutex> lock(idsLock);
                          ids.push_back(std::this_thread::get_id());
                      }
                      EXPECT_TRUE(Link::isStreamSample(packet));
                      // data[1] is the option byte of a sample; masking with 0x3F keeps only its
                      // low six bits.
                      EXPECT_EQ(packet->data[1] & 0x3F, kUptime);
                      // Only the first call blocks, for at most 5 seconds, which holds the worker
                      // while the test keeps using the link.
                      if (calls.fetch_add(1) == 0) released.wait_for(std::chrono::seconds(5));
                      return uint8_t(0);
                  },
                  nullptr),
              cvErrNone);
    uint8_t streaming = 0;
    // Registering turns on streaming for module 2.
    EXPECT_EQ(link_->isLinkStreaming(2, &streaming), cvErrNone);
    EXPECT_EQ(streaming, 1);

    // With the first callback held, the reader still delivers replies.
    ASSERT_TRUE(devicetest::eventually([&] { return calls.load() == 1; }));
    uint32_t serial = 0;
    // The serial reply arrives while the worker is held, so replies are read on a thread other
    // than the callback worker.
    EXPECT_EQ(system_.getSerialNumber(&serial), cvErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
    release.set_value();
    // Once released, later samples produce further calls on the same worker.
    ASSERT_TRUE(devicetest::eventually([&] { return calls.load() >= 3; }));

    // Removing the last registration turns streaming off again.
    EXPECT_EQ(system_.registerOptionCallback(kUptime, false, nullptr, nullptr), cvErrNone);
    EXPECT_EQ(link_->isLinkStreaming(2, &streaming), cvErrNone);
    EXPECT_EQ(streaming, 0);
    std::lock_guard<std::mutex> lock(idsLock);
    // Every recorded call ran on one thread, and that thread is not the test's.
    for (const auto& id : ids) {
        EXPECT_EQ(id, ids.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST_F(SimStream, FullCallbackQueueDropsCallsButKeepsValues) {
    start("10");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    // Registered with option 0xFF on the system class. The temperature read below succeeds under
    // this registration alone, so temperature values reach the cache through it.
    ASSERT_EQ(link_->registerStreamCallback(
                  2, kSystem, 0xFF, 0, true,
                  [&](const cvPacket*, void*) {
                      // The first call blocks the worker for up to 10 seconds so that the callback
                      // queue fills behind it.
                      if (calls.fetch_add(1) == 0) released.wait_for(std::chrono::seconds(10));
                      return uint8_t(0);
                  },
                  nullptr),
              cvErrNone);
    ASSERT_TRUE(devicetest::eventually([&] { return calls.load() == 1; }));
    // The simulator's own sample counter is the reference for how many samples were sent while the
    // worker was blocked.
    const uint64_t atBlock = sim_->counters()["samples"];
    // Far more samples than the queue's 500 slots arrive while the worker is held.
    ASSERT_TRUE(devicetest::eventually([&] { return sim_->counters()["samples"] > atBlock + 2000; }, 8000));
    // The cache keeps taking values meanwhile: a value read turns fresh again.
    uint32_t value = 0;
    // This read clears the fresh flag, so the later cvErrNone can only come from a newer sample
    // reaching the cache while the worker is held.
    link_->getStreamValue(2, kSystem, kTemperature, 0, 0, &value);
    EXPECT_TRUE(devicetest::eventually(
        [&] { return link_->getStreamValue(2, kSystem, kTemperature, 0, 0, &value) == cvErrNone; }));
    EXPECT_GT(value, 30000u);
    // Still one call: no queued callback ran while the worker was held.
    EXPECT_EQ(calls.load(), 1);

    // Released, the worker runs what the queue held (at most 499 calls).
    release.set_value();
    // The loop waits until at least 400 calls have run, which is below the at most 499 queued
    // calls the queue can hold.
    EXPECT_TRUE(devicetest::eventually([&] { return calls.load() >= 400; }));
    ASSERT_EQ(link_->registerStreamCallback(2, kSystem, 0xFF, 0, false, nullptr, nullptr), cvErrNone);
    const uint64_t total = sim_->counters()["samples"];
    // More than 2000 samples arrived while blocked, but a queue of 500 slots lets through far
    // fewer calls, so calls plus 1000 stays below the total.
    EXPECT_LT(uint64_t(calls.load()) + 1000, total) << "calls " << calls.load() << " samples " << total;
}

}  // namespace
