// Packet queues: order, filters, capacity rule, waits and destruction.
// ctest-labels: threaded
#include "common/packet/packetfifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Each test gets a new queue; TearDown skips destruction when a test already destroyed it, because
// Destroy sets the id to 0.
class PacketFifoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        id_ = cvPacketFifo_Create();
        ASSERT_NE(id_, 0u);
    }
    void TearDown() override {
        if (id_ != 0) cvPacketFifo_Destroy(&id_);
    }

    // Puts a one-byte packet carrying tag.
    void put(uint8_t tag) {
        // Put stores its own copy of the packet, so the local one is freed at once.
        cvPacket* packet = cvPacket_CreateWithData(4, 1, &tag);
        ASSERT_EQ(cvPacketFifo_Put(id_, packet), cvErrNone);
        cvPacket_Destroy(&packet);
    }

    // Takes a packet through take() and returns its tag, or -1 for none.
    static int tagOf(cvPacket* packet) {
        if (packet == nullptr) return -1;
        const int tag = packet->data[0];
        cvPacket_Destroy(&packet);
        return tag;
    }

    uint64_t id_ = 0;
};

bool isEven(const cvPacket* packet, void*) { return packet->data[0] % 2 == 0; }
bool acceptNothing(const cvPacket*, void*) { return false; }
// ref must point to a uint8_t holding the wanted tag.
bool matchesTag(const cvPacket* packet, void* ref) { return packet->data[0] == *static_cast<uint8_t*>(ref); }

// calls is atomic because the filter runs on the waiting thread while the test thread reads the
// count.
struct CountingFilter {
    std::atomic<int> calls{0};
    uint8_t wanted = 0;
};

bool countAndMatch(const cvPacket* packet, void* ref) {
    auto* filter = static_cast<CountingFilter*>(ref);
    filter->calls++;
    return packet->data[0] == filter->wanted;
}

}  // namespace

TEST_F(PacketFifoTest, OrderFiltersAndDrain) {
    for (uint8_t tag = 1; tag <= 5; ++tag) put(tag);
    EXPECT_EQ(cvPacketFifo_GetLength(id_), 5u);

    // A filter that matches nothing returns null and removes nothing.
    EXPECT_EQ(cvPacketFifo_GetFirst(id_, acceptNothing, nullptr), nullptr);
    EXPECT_EQ(cvPacketFifo_GetLength(id_), 5u);

    // GetFirst removes the first match (2) from the middle; Get then takes the head (1).
    EXPECT_EQ(tagOf(cvPacketFifo_GetFirst(id_, isEven, nullptr)), 2);
    EXPECT_EQ(tagOf(cvPacketFifo_Get(id_)), 1);
    put(6);
    put(7);
    // Left: 3 4 5 6 7; dropping the odd ones keeps 4 then 6.
    EXPECT_EQ(cvPacketFifo_DrainPackets(
                  id_, [](const cvPacket* p, void*) { return p->data[0] % 2 == 1; }, nullptr),
              3u);
    EXPECT_EQ(tagOf(cvPacketFifo_Get(id_)), 4);
    EXPECT_EQ(tagOf(cvPacketFifo_Get(id_)), 6);
    EXPECT_EQ(cvPacketFifo_Get(id_), nullptr);
}

// The queue keeps a copy: the caller's packet stays valid and Get returns a different pointer.
TEST_F(PacketFifoTest, PutKeepsCallersPacketAndRefusesBadInput) {
    uint8_t tag = 9;
    cvPacket* packet = cvPacket_CreateWithData(4, 1, &tag);
    ASSERT_EQ(cvPacketFifo_Put(id_, packet), cvErrNone);
    EXPECT_TRUE(cvPacket_IsComplete(packet));  // still ours
    cvPacket* taken = cvPacketFifo_Get(id_);
    EXPECT_NE(taken, packet);
    cvPacket_Destroy(&taken);

    EXPECT_EQ(cvPacketFifo_Put(id_, nullptr), cvErrParam);
    // An id far above the fixture's id is not a live queue, so Put refuses it.
    EXPECT_EQ(cvPacketFifo_Put(id_ + 100000, packet), cvErrParam);
    packet->check = 0;
    EXPECT_EQ(cvPacketFifo_Put(id_, packet), cvErrParam);
    packet->check = CV_PACKET_MAGIC;
    cvPacket_Destroy(&packet);
}

TEST_F(PacketFifoTest, CapacityRuleEmptiesQueueAndIdsKeepIncreasing) {
    for (int i = 0; i < CV_PACKETFIFO_CAPACITY; ++i) put(uint8_t(i));
    EXPECT_EQ(cvPacketFifo_GetLength(id_), uint32_t(CV_PACKETFIFO_CAPACITY));
    // A put on a full queue empties it and does not keep the new packet either, so the length
    // drops to 0; the next put starts again at 1.
    put(1);  // the 1001st
    EXPECT_EQ(cvPacketFifo_GetLength(id_), 0u);
    put(2);
    EXPECT_EQ(cvPacketFifo_GetLength(id_), 1u);
    // The waiter's window starts at the surviving packet, so it is found.
    uint8_t wanted = 2;
    EXPECT_EQ(tagOf(cvPacketFifo_AwaitFirst(id_, matchesTag, &wanted, 0)), 2);
}

TEST_F(PacketFifoTest, ZeroTimeoutAndUnknownQueue) {
    // A zero timeout returns at once: null while empty, the head packet once one is queued.
    EXPECT_EQ(cvPacketFifo_Await(id_, 0), nullptr);
    EXPECT_EQ(cvPacketFifo_AwaitFirst(id_, isEven, nullptr, 0), nullptr);
    put(3);
    EXPECT_EQ(tagOf(cvPacketFifo_Await(id_, 0)), 3);

    // Every call on an unknown id fails without side effects: null, zero length, nothing drained,
    // cvErrNotFound on Destroy.
    const uint64_t unknown = id_ + 100000;
    EXPECT_EQ(cvPacketFifo_Await(unknown, 10), nullptr);
    EXPECT_EQ(cvPacketFifo_GetLength(unknown), 0u);
    EXPECT_EQ(cvPacketFifo_DrainPackets(unknown, isEven, nullptr), 0u);
    uint64_t copy = unknown;
    EXPECT_EQ(cvPacketFifo_Destroy(&copy), cvErrNotFound);
    EXPECT_EQ(cvPacketFifo_Destroy(nullptr), cvErrParam);
}

TEST_F(PacketFifoTest, DestroyFreesPacketsAndForgetsId) {
    put(1);
    put(2);
    uint64_t id = id_;
    // Destroy frees the two queued packets and zeroes the caller's id; the saved copy of the id is
    // then unknown.
    EXPECT_EQ(cvPacketFifo_Destroy(&id_), cvErrNone);
    EXPECT_EQ(id_, 0u);
    EXPECT_EQ(cvPacketFifo_Get(id), nullptr);
    EXPECT_EQ(cvPacketFifo_Destroy(&id), cvErrNotFound);
}

TEST_F(PacketFifoTest, AwaitReceivesPacketFromAnotherThread) {
    std::thread producer([this] {
        // The delay lets Await start blocking before the packet arrives; 5000 ms only bounds a
        // hang.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        put(7);
    });
    EXPECT_EQ(tagOf(cvPacketFifo_Await(id_, 5000)), 7);
    producer.join();
}

// Each packet is offered to the filter once per wait, however many packets
// arrive and wake the waiter.
TEST_F(PacketFifoTest, AwaitFirstOffersEachPacketOnce) {
    put(100);  // before the wait: offered once, rejected, stays queued
    CountingFilter filter;
    filter.wanted = 50;
    std::thread producer([this] {
        for (uint8_t tag = 1; tag <= 50; ++tag) {
            put(tag);
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(tagOf(cvPacketFifo_AwaitFirst(id_, countAndMatch, &filter, 5000)), 50);
    producer.join();
    // 51 calls: the pre-queued 100 once, then tags 1 to 50 once each; 100 and 1 to 49 stay queued,
    // giving length 50.
    EXPECT_EQ(filter.calls.load(), 51);
    EXPECT_EQ(cvPacketFifo_GetLength(id_), 50u);
}

TEST_F(PacketFifoTest, DestructionWakesEveryWaiter) {
    std::atomic<int> returnedNull{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        // Waiter 0 uses Await and may take the packet; waiter 1 rejects everything, so at least
        // one returns null when the queue is destroyed.
        waiters.emplace_back([&, i] {
            // Far longer than the test may take: only destruction ends it.
            cvPacket* p = i == 0 ? cvPacketFifo_Await(id_, 600000)
                                 : cvPacketFifo_AwaitFirst(id_, acceptNothing, nullptr, 600000);
            if (p == nullptr) returnedNull++;
            // p may be null here; Destroy then returns cvErrParam and does nothing.
            cvPacket_Destroy(&p);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    put(1);  // rejected by one waiter, taken by the other or left
    ASSERT_EQ(cvPacketFifo_Destroy(&id_), cvErrNone);
    for (std::thread& t : waiters) t.join();
    EXPECT_GE(returnedNull.load(), 1);
}

namespace {
// Condition callback for the waits: they continue only while the shared flag reads true.
bool keepGoing(void* reference) { return static_cast<std::atomic<bool>*>(reference)->load(); }
}  // namespace

// The link's writer waits for work without taking it, and a stop (condition
// turned false, then Wake) ends that wait at once.
TEST_F(PacketFifoTest, AwaitNotEmptyLeavesThePacketAndHonoursItsCondition) {
    std::atomic<bool> keep{true};
    put(5);
    // With a zero timeout it returns true as soon as the queue holds a packet and leaves the
    // packet queued.
    EXPECT_TRUE(cvPacketFifo_AwaitNotEmpty(id_, 0, keepGoing, &keep));
    EXPECT_EQ(cvPacketFifo_GetLength(id_), 1u);
    EXPECT_EQ(tagOf(cvPacketFifo_Get(id_)), 5);

    std::thread waiter([&] { EXPECT_FALSE(cvPacketFifo_AwaitNotEmpty(id_, 600000, keepGoing, &keep)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The flag is cleared before Wake so the woken waiter sees the false condition and returns
    // instead of waiting again.
    keep = false;
    cvPacketFifo_Wake(id_);
    waiter.join();
}

TEST_F(PacketFifoTest, AwaitFirstWhileStopsWhenConditionTurnsFalse) {
    std::atomic<bool> keep{true};
    CountingFilter filter;
    // 99 matches neither packet, so only the condition turning false can end the wait, which then
    // returns null and leaves both packets queued.
    filter.wanted = 99;
    put(1);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        put(2);
        keep = false;
    });
    EXPECT_EQ(cvPacketFifo_AwaitFirstWhile(id_, countAndMatch, &filter, 600000, keepGoing, &keep, 5),
              nullptr);
    stopper.join();
    // Offered once each across all the polling steps.
    EXPECT_LE(filter.calls.load(), 2);
    EXPECT_EQ(cvPacketFifo_GetLength(id_), 2u);
}
