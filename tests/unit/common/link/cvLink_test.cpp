// Link layer against a scripted device peer: table and sharing, packet
// exchange, synchronisation, heartbeats, stop and route packets, robustness
// against junk, packet log and logger thread.
// ctest-labels: threaded
#include "common/link/cvLink.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/link/internal/cvLinkTable.h"
#include "common/link/internal/cvLogger.h"
#include "common/packet/internal/cvPacketLog.h"
#include "common/base/cvTime.h"
#include "support/link_peer.h"
#include "support/loopback_listener.h"

using linkpeer::Bytes;
using linkpeer::LinkPeer;

namespace {

constexpr int kWaitMs = 3000;

// Waits (bounded) for the link to reach a status.
bool waitForStatus(cvLinkHandle handle, uint32_t status, int timeoutMs = kWaitMs) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (cvLink_GetStatus(handle) == status) return true;
        cvTime_MSSleep(5);
    }
    return cvLink_GetStatus(handle) == status;
}

auto is(Bytes expected) {
    return [expected](const Bytes& packet) { return packet == expected; };
}

Bytes wire(const cvPacket* packet) {
    Bytes bytes(size_t(packet->dataSize) + 2);
    bytes[0] = packet->address;
    bytes[1] = packet->dataSize;
    for (size_t i = 0; i < packet->dataSize; ++i) bytes[i + 2] = packet->data[i];
    return bytes;
}

cvPacket* makePacket(const Bytes& data, uint8_t address = 4) {
    return cvPacket_CreateWithData(address, uint8_t(data.size()), data.data());
}

bool sameData(const cvPacket* packet, void* reference) {
    return wire(packet) == *static_cast<const Bytes*>(reference);
}

bool acceptNothing(const cvPacket*, void*) { return false; }

// Sends data to the device and waits for the echo; a few tries, for a link
// that is still finding its framing again.
bool echoes(cvLinkHandle handle, const Bytes& data, int tries = 1) {
    Bytes expected(data.size() + 2);
    expected[0] = 4;
    expected[1] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), expected.begin() + 2);
    for (int i = 0; i < tries; ++i) {
        // A link still working through junk may leave status 2 for a while.
        if (i > 0) waitForStatus(handle, cvLinkStatusRunning);
        cvPacket* packet = makePacket(data);
        cvLink_PutPacket(handle, packet);
        cvPacket_Destroy(&packet);
        cvPacket* reply = cvLink_AwaitFirst(handle, sameData, &expected, 1000);
        if (reply != nullptr) {
            cvPacket_Destroy(&reply);
            return true;
        }
    }
    return false;
}

// A link over a socket pair to a scripted peer.
class PairLink : public ::testing::Test {
  protected:
    void start(LinkPeer::Options options = {}) {
        baseline_ = cvLink_TableSize();
        cvStream* stream = nullptr;
        peer_ = std::make_unique<LinkPeer>(options, &stream);
        ASSERT_NE(stream, nullptr);
        handle_ = cvLink_Create(stream);
        ASSERT_NE(handle_, 0u);
    }
    void SetUp() override { start(); }
    void TearDown() override {
        if (handle_ != 0) {
            EXPECT_EQ(cvLink_Destroy(&handle_), cvErrNone);
        }
        peer_.reset();
        EXPECT_EQ(cvLink_TableSize(), baseline_);
    }
    void restart(LinkPeer::Options options) {
        cvLink_Destroy(&handle_);
        peer_.reset();
        start(options);
    }

    std::unique_ptr<LinkPeer> peer_;
    cvLinkHandle handle_ = 0;
    uint32_t baseline_ = 0;
};

}  // namespace

TEST(LinkTable, UnknownHandlesAndRefusedCreations) {
    const uint32_t baseline = cvLink_TableSize();
    EXPECT_EQ(cvLink_GetStatus(0), uint32_t(cvLinkStatusNoStream));
    EXPECT_EQ(cvLink_GetStatus(0x7FFFFFF0), uint32_t(cvLinkStatusNoStream));
    cvLinkHandle unknown = 0x7FFFFFF0;
    EXPECT_EQ(cvLink_Destroy(&unknown), cvErrParam);
    EXPECT_EQ(unknown, 0u);
    EXPECT_EQ(cvLink_Destroy(nullptr), cvErrParam);
    cvPacket* packet = makePacket({1});
    EXPECT_EQ(cvLink_PutPacket(0, packet), cvErrParam);
    cvPacket_Destroy(&packet);
    EXPECT_EQ(cvLink_AwaitFirst(0, acceptNothing, nullptr, 10), nullptr);
    EXPECT_EQ(cvLink_ForceRoute(0, 1), cvErrNotFound);
    EXPECT_EQ(cvLink_Sync(0), cvErrParam);
    EXPECT_EQ(cvLink_Stop(0), cvErrParam);
    EXPECT_EQ(cvLink_PacketDebug_Enable(0), cvErrParam);

    EXPECT_EQ(cvLink_CreateSerial(0x40F5849A, "/dev/null", 1200), 0u);
    EXPECT_EQ(cvLink_Create(nullptr), 0u);
    {
        // A port nobody listens on: the peer's port once the peer is gone.
        uint16_t port;
        {
            LinkPeer closed(LinkPeer::Options{});
            port = closed.port();
        }
        EXPECT_EQ(cvLink_CreateTCPIP(LinkPeer::loopback(), port), 0u);
    }
    EXPECT_EQ(cvLink_TableSize(), baseline);
}

TEST(TcpLink, SharedByUseCountAndTornDownByLastDestroy) {
    LinkPeer peer(LinkPeer::Options{});
    const uint32_t baseline = cvLink_TableSize();
    cvLinkHandle first = cvLink_CreateTCPIP(LinkPeer::loopback(), peer.port());
    ASSERT_NE(first, 0u);
    cvLinkHandle second = cvLink_CreateTCPIP(LinkPeer::loopback(), peer.port());
    EXPECT_EQ(second, first);
    EXPECT_EQ(cvLink_TableSize(), baseline + 1);
    EXPECT_EQ(peer.waitForPacket(is({0xAF, 1, 1}), kWaitMs), 0);

    EXPECT_EQ(cvLink_Destroy(&first), cvErrNone);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(cvLink_GetStatus(second), uint32_t(cvLinkStatusRunning));
    EXPECT_TRUE(echoes(second, {0x10, 0x20}));

    EXPECT_EQ(cvLink_Destroy(&second), cvErrNone);
    EXPECT_EQ(cvLink_GetStatus(second), uint32_t(cvLinkStatusNoStream));
    EXPECT_EQ(cvLink_TableSize(), baseline);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_GE(peer.waitForPacket(is({0xAF, 1, 0}), kWaitMs), 0);
}

// Two devices behind one address (port forwarding, simulators on one host) are
// two links: the port is part of what names a TCP device.
TEST(TcpLink, SameAddressOtherPortIsAnotherDevice) {
    LinkPeer one(LinkPeer::Options{});
    LinkPeer::Options secondDevice;
    secondDevice.address = 6;
    LinkPeer two(secondDevice);
    const uint32_t baseline = cvLink_TableSize();
    cvLinkHandle a = cvLink_CreateTCPIP(LinkPeer::loopback(), one.port());
    cvLinkHandle b = cvLink_CreateTCPIP(LinkPeer::loopback(), two.port());
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(cvLink_TableSize(), baseline + 2);
    // The route packet shows that each peer has taken its connection.
    EXPECT_GE(one.waitForPacket(is({0xAF, 1, 1}), kWaitMs), 0);
    EXPECT_GE(two.waitForPacket(is({0xAF, 1, 1}), kWaitMs), 0);
    EXPECT_EQ(one.connections(), 1);
    EXPECT_EQ(two.connections(), 1);
    // Each link reaches its own device: the echo comes from that device alone.
    EXPECT_TRUE(echoes(a, {0x11}));
    EXPECT_EQ(two.waitForPacket(is({4, 1, 0x11}), 100), -1);
    cvLink_Destroy(&a);
    // The other device's link is untouched by the first one's end.
    EXPECT_EQ(cvLink_GetStatus(b), uint32_t(cvLinkStatusRunning));
    cvPacket* packet = makePacket({0x22}, 6);
    EXPECT_EQ(cvLink_PutPacket(b, packet), cvErrNone);
    cvPacket_Destroy(&packet);
    EXPECT_GE(two.waitForPacket(is({6, 1, 0x22}), kWaitMs), 0);
    cvLink_Destroy(&b);
    EXPECT_EQ(cvLink_TableSize(), baseline);
}

// Creators racing for one device: a handle is only ever given out for a
// started link, all get the same one, and a failed start leaves nothing.
TEST(TcpLink, ConcurrentCreatorsShareOnlyAStartedLink) {
    const uint32_t baseline = cvLink_TableSize();
    for (bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "device listening" : "nobody listening");
        auto peer = std::make_unique<LinkPeer>(LinkPeer::Options{});
        const uint16_t port = peer->port();
        if (!listening) peer.reset();
        constexpr int kCreators = 4;
        cvLinkHandle handles[kCreators] = {};
        uint32_t statuses[kCreators] = {};
        std::latch together(kCreators);
        std::vector<std::thread> creators;
        for (int i = 0; i < kCreators; ++i) {
            creators.emplace_back([&, i] {
                together.arrive_and_wait();
                handles[i] = cvLink_CreateTCPIP(LinkPeer::loopback(), port);
                statuses[i] = cvLink_GetStatus(handles[i]);
            });
        }
        for (std::thread& t : creators) t.join();
        for (int i = 0; i < kCreators; ++i) {
            if (listening) {
                EXPECT_NE(handles[i], 0u);
                EXPECT_EQ(handles[i], handles[0]);
                EXPECT_EQ(statuses[i], uint32_t(cvLinkStatusRunning)) << i;
            } else {
                EXPECT_EQ(handles[i], 0u);
            }
        }
        if (listening) {
            EXPECT_EQ(cvLink_TableSize(), baseline + 1);
            EXPECT_EQ(peer->connections(), 1);
            for (int i = 0; i + 1 < kCreators; ++i) EXPECT_EQ(cvLink_Destroy(&handles[i]), cvErrNone);
            EXPECT_TRUE(echoes(handles[kCreators - 1], {0x33}));
            EXPECT_EQ(cvLink_Destroy(&handles[kCreators - 1]), cvErrNone);
        }
        EXPECT_EQ(cvLink_TableSize(), baseline);
    }
}

// A bare TCP listener on 127.0.0.1 whose connections the test ends itself.
using RawListener = LoopbackListener;

bool waitForPeerCloses(cvLinkHandle handle, uint32_t count) {
    for (int waited = 0; waited < kWaitMs && cvLink_PeerClosedCount(handle) < count; waited += 5) {
        cvTime_MSSleep(5);
    }
    return cvLink_PeerClosedCount(handle) == count;
}

// A device that closes its end and takes the new connection at once (as on a
// reboot) leaves the link running: only the link's own peer-closed count shows
// it, and another link's count does not move. The count outlives cvLink_Reset.
TEST(TcpLink, PeerCloseIsCountedPerLink) {
    RawListener device;
    RawListener bystander;
    cvLinkHandle link = cvLink_CreateTCPIP(LinkPeer::loopback(), device.port());
    cvLinkHandle other = cvLink_CreateTCPIP(LinkPeer::loopback(), bystander.port());
    ASSERT_NE(link, 0u);
    ASSERT_NE(other, 0u);
    int connection = device.accept();
    int otherConnection = bystander.accept();
    ASSERT_GE(connection, 0);
    ASSERT_GE(otherConnection, 0);
    EXPECT_EQ(cvLink_PeerClosedCount(link), 0u);

    for (uint32_t closes = 1; closes <= 2; ++closes) {
        SCOPED_TRACE(closes);
        if (closes == 1) {
            close(connection);  // orderly: the reader's receive gives 0
        } else {
            linger lg{1, 0};    // a reset
            setsockopt(connection, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close(connection);
        }
        connection = device.accept();
        ASSERT_GE(connection, 0) << "the link did not connect again";
        EXPECT_TRUE(waitForPeerCloses(link, closes));
        EXPECT_EQ(cvLink_GetStatus(link), uint32_t(cvLinkStatusRunning));
    }
    EXPECT_EQ(cvLink_PeerClosedCount(other), 0u);

    EXPECT_EQ(cvLink_Reset(link), cvErrNone);
    close(connection);
    connection = device.accept();  // the reset's own connection
    ASSERT_GE(connection, 0);
    // The link's own reset is not the device's doing.
    EXPECT_EQ(cvLink_PeerClosedCount(link), 2u);
    close(connection);
    connection = device.accept();
    ASSERT_GE(connection, 0);
    EXPECT_TRUE(waitForPeerCloses(link, 3));

    cvLink_Destroy(&link);
    cvLink_Destroy(&other);
    close(connection);
    close(otherConnection);
    EXPECT_EQ(cvLink_PeerClosedCount(0), 0u);
}

TEST(TcpLink, ResetMakesANewConnection) {
    LinkPeer peer(LinkPeer::Options{});
    cvLinkHandle handle = cvLink_CreateTCPIP(LinkPeer::loopback(), peer.port());
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(echoes(handle, {0x01}));
    EXPECT_EQ(cvLink_Reset(handle), cvErrNone);
    EXPECT_EQ(cvLink_GetStatus(handle), uint32_t(cvLinkStatusRunning));
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_TRUE(echoes(handle, {0x02}, 3));
    cvLink_Destroy(&handle);
}

TEST(TcpStream, ReadGivesAllBytesOrNone) {
    LinkPeer::Options options;
    options.echo = false;
    LinkPeer peer(options);
    cvStream* stream = nullptr;
    ASSERT_EQ(cvStream_CreateSocket(LinkPeer::loopback(), peer.port(), &stream), cvErrNone);
    for (int i = 0; i < 200 && peer.connections() == 0; ++i) cvTime_MSSleep(5);
    peer.send({1, 2});
    uint8_t buffer[4] = {9, 9, 9, 9};
    EXPECT_EQ(cvStream_Read(stream, buffer, 4), cvErrNotReady);
    EXPECT_EQ(buffer[0], 9);  // untouched
    peer.send({3, 4});
    cvErr rc = cvErrNotReady;
    for (int i = 0; i < 400 && rc == cvErrNotReady; ++i) rc = cvStream_Read(stream, buffer, 4);
    ASSERT_EQ(rc, cvErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 4}));
    cvStream_Destroy(&stream);
}

TEST_F(PairLink, StartsWithRouteOnAndEchoes) {
    EXPECT_EQ(peer_->waitForPacket(is({0xAF, 1, 1}), kWaitMs), 0);
    EXPECT_EQ(cvLink_GetStatus(handle_), uint32_t(cvLinkStatusRunning));
    cvPacket* packet = makePacket({0x03, 0x07, 0x01});
    ASSERT_EQ(cvLink_PutPacket(handle_, packet), cvErrNone);
    cvPacket* reply = cvLink_AwaitPacket(handle_, kWaitMs);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(wire(reply), wire(packet));
    cvPacket_Destroy(&reply);
    cvPacket_Destroy(&packet);
    EXPECT_EQ(cvLink_GetPacket(handle_), nullptr);
}

namespace {
std::atomic<int> heartbeatUps{0};
std::atomic<int> heartbeatDowns{0};
void countHeartbeat(bool down) { (down ? heartbeatDowns : heartbeatUps)++; }
}  // namespace

TEST_F(PairLink, HeartbeatsAreAnsweredAndNeverQueued) {
    ASSERT_EQ(cvLink_InstallHeartbeatNotification(handle_, countHeartbeat), cvErrNone);
    peer_->setEcho(false);
    // Any second byte is a heartbeat; odd ones are "down", and the answer wraps at 8 bits.
    const struct { uint8_t beat, answer; } cases[] = {{0, 2}, {1, 3}, {2, 4}, {0x41, 0x43}, {0xFF, 0x01}};
    int ups = 0, downs = 0;
    for (const auto& c : cases) {
        ((c.beat & 1) != 0 ? downs : ups)++;
        SCOPED_TRACE(int(c.beat));
        peer_->send({4, 2, 0, c.beat});
        EXPECT_GE(peer_->waitForPacket(is({4, 2, 0, c.answer}), kWaitMs), 0);
    }
    // An ordinary packet sent after the heartbeats is the first one queued.
    peer_->send({4, 1, 0x42});
    cvPacket* packet = cvLink_AwaitPacket(handle_, kWaitMs);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(wire(packet), (Bytes{4, 1, 0x42}));
    cvPacket_Destroy(&packet);
    EXPECT_EQ(cvLink_GetPacket(handle_), nullptr);
    EXPECT_EQ(heartbeatUps.load(), ups);
    EXPECT_EQ(heartbeatDowns.load(), downs);
}

// A sharing server attached to a link is destroyed with it; its request
// worker, blocked on the link's inbound queue, must be woken first so that
// destroying the server (which joins the worker) does not wait out the worker's
// time-out.
namespace {
struct FakeServer {
    std::thread worker;
};
void destroyFakeServer(void** server) {
    auto* fake = static_cast<FakeServer*>(*server);
    fake->worker.join();
    delete fake;
    *server = nullptr;
}
}  // namespace

TEST_F(PairLink, DestroyWakesAServersWorkerBeforeDestroyingTheServer) {
    ASSERT_GE(peer_->waitForPacket(is({0xAF, 1, 1}), kWaitMs), 0);
    peer_->setEcho(false);
    auto* server = new FakeServer;
    std::atomic<bool> waiting{false};
    const cvLinkHandle handle = handle_;
    server->worker = std::thread([handle, &waiting] {
        waiting = true;
        cvPacket* packet = cvLink_AwaitPacket(handle, 60000);
        EXPECT_EQ(packet, nullptr);
        cvPacket_Destroy(&packet);
    });
    ASSERT_EQ(cvLink_AttachServer(handle_, server, destroyFakeServer), cvErrNone);
    for (int i = 0; i < 1000 && !waiting; ++i) cvTime_MSSleep(1);
    cvTime_MSSleep(20);  // into its wait

    auto destroyed = std::async(std::launch::async, [this] { return cvLink_Destroy(&handle_); });
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "cvLink_Destroy waited for the worker's time-out";
    EXPECT_EQ(destroyed.get(), cvErrNone);
}

TEST_F(PairLink, UserFilterConsumesPackets) {
    struct Seen {
        std::atomic<int> count{0};
    } seen;
    auto filter = [](const cvPacket* packet, void* reference) {
        static_cast<Seen*>(reference)->count++;
        return packet->dataSize > 0 && packet->data[0] == 0x77;
    };
    ASSERT_EQ(cvLink_InstallUserPacketFilter(handle_, filter, &seen), cvErrNone);
    peer_->send({4, 1, 0x77, 4, 1, 0x78});
    cvPacket* packet = cvLink_AwaitPacket(handle_, kWaitMs);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->data[0], 0x78);
    cvPacket_Destroy(&packet);
    EXPECT_EQ(seen.count.load(), 2);
    ASSERT_EQ(cvLink_InstallUserPacketFilter(handle_, nullptr, nullptr), cvErrNone);
}

TEST_F(PairLink, SyncSequences) {
    struct Case {
        const char* name;
        std::function<Bytes(int)> answer;  // answer to sync request n
        cvErr result;
    };
    const Case cases[] = {
        {"device answers A 00", nullptr, cvErrNone},
        // 04 00 06 00: the second address differs, so a new burst is needed.
        {"mismatched addresses first",
         [](int n) {
             return n == 0 ? Bytes{4, 0, 6, 0} : n < 6 ? Bytes{} : Bytes{4, 0};
         },
         cvErrNone},
        {"odd address first",
         [](int n) {
             return n < 6 ? Bytes{5, 0} : Bytes{4, 0};
         },
         cvErrNone},
        {"zero address first",
         [](int n) {
             return n < 6 ? Bytes{0, 0} : Bytes{4, 0};
         },
         cvErrNone},
        {"silent device", [](int) { return Bytes{}; }, cvErrNotReady},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart(LinkPeer::Options{});
        if (c.answer) peer_->setSyncAnswer(c.answer);
        EXPECT_EQ(cvLink_Sync(handle_), c.result);
        if (c.result == cvErrNone) {
            EXPECT_EQ(cvLink_GetStatus(handle_), uint32_t(cvLinkStatusRunning));
            EXPECT_EQ(cvLink_GetPacket(handle_), nullptr);  // leftover answers were emptied
            EXPECT_TRUE(echoes(handle_, {0x11}));
        } else {
            EXPECT_EQ(cvLink_GetStatus(handle_), uint32_t(cvLinkStatusSyncing));
            // Unanswered bursts are repeated, but paced: far fewer than one per idle read.
            EXPECT_GE(peer_->syncRequests(), size_t(12));
            EXPECT_LE(peer_->syncRequests(), size_t(6 * 40));
        }
        if (c.answer && std::string(c.name).find("first") != std::string::npos) {
            EXPECT_GE(peer_->syncRequests(), size_t(12));
        }
    }
}

// Synchronisations asked for at once from several threads each end in step,
// and none leaves a burst behind that would take the link out of step again.
TEST_F(PairLink, ConcurrentSyncsEachEndInStep) {
    ASSERT_GE(peer_->waitForPacket(is({0xAF, 1, 1}), kWaitMs), 0);
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> callers;
        for (int i = 0; i < 3; ++i)
            callers.emplace_back([this] { EXPECT_EQ(cvLink_Sync(handle_), cvErrNone); });
        for (std::thread& t : callers) t.join();
        EXPECT_EQ(cvLink_GetStatus(handle_), uint32_t(cvLinkStatusRunning));
        EXPECT_TRUE(echoes(handle_, {uint8_t(0x20 + round)}));
    }
}

TEST_F(PairLink, OddFirstByteStartsSynchronisation) {
    ASSERT_GE(peer_->waitForPacket(is({0xAF, 1, 1}), kWaitMs), 0);
    const size_t before = peer_->packets().size();
    peer_->send({0x05});
    ASSERT_TRUE(peer_->waitForPacketCount(before + 6, kWaitMs));
    const auto packets = peer_->packets();
    for (size_t i = before; i < before + 6; ++i) EXPECT_EQ(packets[i], (Bytes{0xAD, 0})) << i;
    EXPECT_TRUE(waitForStatus(handle_, cvLinkStatusRunning));
    EXPECT_TRUE(echoes(handle_, {0x12}, 3));
}

TEST_F(PairLink, RecoversFromJunkAndOverlongLengths) {
    peer_->send({4, 29});  // length above 28
    uint32_t seed = 12345;
    Bytes junk(3000);
    for (uint8_t& b : junk) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    peer_->send(junk);
    peer_->send({4, 28, 1, 2});  // a packet cut short
    EXPECT_GE(peer_->waitForPacket(is({0xAD, 0}), kWaitMs), 0);
    EXPECT_TRUE(echoes(handle_, {0x13, 0x14}, 20));
}

TEST_F(PairLink, AwaitFirstGivesUpWhenTheLinkLeavesRunning) {
    restart(LinkPeer::Options{.address = 4, .answerSync = false, .echo = true});
    std::atomic<bool> returned{false};
    cvPacket* result = reinterpret_cast<cvPacket*>(1);
    std::thread waiter([&] {
        result = cvLink_AwaitFirst(handle_, acceptNothing, nullptr, 60000);
        returned = true;
    });
    cvTime_MSSleep(50);
    // Nobody answers, so the link stays in status 4 well past the wait's end.
    std::thread syncer([&] { cvLink_Sync(handle_); });
    waiter.join();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(cvLink_GetStatus(handle_), uint32_t(cvLinkStatusSyncing));
    syncer.join();
    // Not in status 2: gives up without waiting.
    EXPECT_EQ(cvLink_AwaitFirst(handle_, acceptNothing, nullptr, 60000), nullptr);
}

namespace {

// A stream whose reads start failing when told to.
struct BreakableStream {
    std::atomic<bool> broken{false};
};

cvErr breakableGet(void* reference, uint8_t*) {
    auto* s = static_cast<BreakableStream*>(reference);
    if (s->broken) return cvErrIO;
    cvTime_MSSleep(5);
    return cvErrNotReady;
}
cvErr acceptWrite(void*, const uint8_t*, uint32_t) { return cvErrNone; }
cvErr deleteBreakable(void* reference) {
    delete static_cast<BreakableStream*>(reference);
    return cvErrNone;
}

}  // namespace

TEST(LinkStatus, ReadFailureGivesStatus6AndAwaitFirstReturnsAtOnce) {
    auto* state = new BreakableStream;
    cvStream* stream = cvStream_Create(breakableGet, nullptr, acceptWrite, deleteBreakable, state);
    cvLinkHandle handle = cvLink_Create(stream);
    ASSERT_NE(handle, 0u);
    state->broken = true;
    EXPECT_TRUE(waitForStatus(handle, cvLinkStatusReadError));
    EXPECT_EQ(cvLink_AwaitFirst(handle, acceptNothing, nullptr, 60000), nullptr);
    EXPECT_EQ(cvLink_Destroy(&handle), cvErrNone);
}

TEST_F(PairLink, StopSendsQueuedPacketsThenRouteOffAndRestarts) {
    ASSERT_GE(peer_->waitForPacket(is({0xAF, 1, 1}), kWaitMs), 0);
    peer_->setEcho(false);
    const size_t before = peer_->packets().size();
    for (uint8_t i = 0; i < 20; ++i) {
        cvPacket* packet = makePacket({i});
        cvLink_PutPacket(handle_, packet);
        cvPacket_Destroy(&packet);
    }
    EXPECT_EQ(cvLink_Stop(handle_), cvErrNone);
    EXPECT_EQ(cvLink_GetStatus(handle_), uint32_t(cvLinkStatusIdle));
    ASSERT_TRUE(peer_->waitForPacketCount(before + 21, kWaitMs));
    cvTime_MSSleep(20);
    const auto packets = peer_->packets();
    ASSERT_EQ(packets.size(), before + 21);
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(packets[before + i], (Bytes{4, 1, i}));
    EXPECT_EQ(packets.back(), (Bytes{0xAF, 1, 0}));
    EXPECT_EQ(cvLink_Stop(handle_), cvErrNone);  // already stopped

    peer_->setEcho(true);
    ASSERT_EQ(cvLink_Start(handle_), cvErrNone);
    EXPECT_TRUE(echoes(handle_, {0x15}));
}

TEST(PacketLogRing, RecordRules) {
    const uint8_t bytes[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    uint8_t buffer[32];
    uint8_t direction = 0;
    uint32_t length = 0;

    cv::PacketLog small(16);
    EXPECT_EQ(small.write(1, 14, bytes), cvErrOverrun);
    EXPECT_EQ(small.write(1, 13, bytes), cvErrNone);

    struct Case {
        uint32_t size;
        int survivors;  // of the two 4-byte records, after a 10-byte one
    };
    for (const Case c : {Case{24, 1}, Case{16, 0}}) {
        SCOPED_TRACE(c.size);
        cv::PacketLog log(c.size);
        ASSERT_EQ(log.write(1, 4, bytes), cvErrNone);
        ASSERT_EQ(log.write(2, 4, bytes + 4), cvErrNone);
        ASSERT_EQ(log.write(3, 10, bytes), cvErrNone);
        if (c.survivors == 1) {
            length = sizeof buffer;
            ASSERT_EQ(log.read(&direction, &length, buffer), cvErrNone);
            EXPECT_EQ(direction, 2);
            EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(bytes + 4, bytes + 8));
        }
        length = 9;  // too small: the record stays
        EXPECT_EQ(log.read(&direction, &length, buffer), cvErrOverrun);
        length = sizeof buffer;
        ASSERT_EQ(log.read(&direction, &length, buffer), cvErrNone);
        EXPECT_EQ(direction, 3);
        EXPECT_EQ(length, 10u);
        EXPECT_EQ(log.read(&direction, &length, buffer), cvErrNotFound);
    }

    // Records keep their bytes and order across many wrap-arounds.
    cv::PacketLog ring(21);
    for (uint8_t round = 0; round < 50; ++round) {
        const uint8_t record[3] = {round, uint8_t(round + 1), uint8_t(round + 2)};
        ASSERT_EQ(ring.write(1, 3, record), cvErrNone);
        if (round % 2 == 1) {
            length = sizeof buffer;
            ASSERT_EQ(ring.read(&direction, &length, buffer), cvErrNone);
            EXPECT_EQ(length, 3u);
            EXPECT_EQ(buffer[1], uint8_t(buffer[0] + 1));
        }
    }
}

TEST_F(PairLink, PacketLogRecordsTrafficWhileEnabled) {
    uint8_t buffer[64];
    uint8_t direction = 0;
    uint32_t length = sizeof buffer;
    ASSERT_EQ(peer_->waitForPacket(is({0xAF, 1, 1}), kWaitMs), 0);  // sent before the log exists
    EXPECT_EQ(cvLink_PacketDebug_Read(handle_, &direction, &length, buffer), cvErrNotReady);
    EXPECT_EQ(cvLink_PacketDebug_Disable(handle_), cvErrNotReady);
    EXPECT_EQ(cvLink_PacketDebug_SetLogSize(handle_, 0x4000001), cvErrParam);
    EXPECT_EQ(cvLink_PacketDebug_SetLogSize(handle_, -5), cvErrNone);
    ASSERT_EQ(cvLink_PacketDebug_Enable(handle_), cvErrNone);
    EXPECT_EQ(cvLink_PacketDebug_SetLogSize(handle_, 1024), cvErrBusy);
    const uint8_t start[] = "START";
    ASSERT_EQ(cvLink_PacketDebug_Write(handle_, CV_LINK_LOG_MARKER, sizeof start, start), cvErrNone);
    ASSERT_TRUE(echoes(handle_, {0x21, 0x22}));

    const struct {
        uint8_t direction;
        Bytes bytes;
    } expected[] = {
        {CV_LINK_LOG_MARKER, Bytes(start, start + sizeof start)},
        {CV_LINK_LOG_SENT, {4, 2, 0x21, 0x22}},
        {CV_LINK_LOG_RECEIVED, {4, 2, 0x21, 0x22}},
    };
    for (const auto& record : expected) {
        length = sizeof buffer;
        ASSERT_EQ(cvLink_PacketDebug_Read(handle_, &direction, &length, buffer), cvErrNone);
        EXPECT_EQ(direction, record.direction);
        EXPECT_EQ(Bytes(buffer, buffer + length), record.bytes);
    }
    ASSERT_EQ(cvLink_PacketDebug_Disable(handle_), cvErrNone);
    ASSERT_TRUE(echoes(handle_, {0x23}));
    length = sizeof buffer;
    EXPECT_EQ(cvLink_PacketDebug_Read(handle_, &direction, &length, buffer), cvErrNotFound);
}

namespace {

struct LoggerArgs {
    cvLinkHandle handle;
};

// Moves one log record into the file, or naps when there is none.
void logOneRecord(cvFile* file, void* argument) {
    auto* args = static_cast<LoggerArgs*>(argument);
    uint8_t buffer[256];
    uint8_t direction = 0;
    uint32_t length = sizeof buffer;
    if (cvLink_PacketDebug_Read(args->handle, &direction, &length, buffer) != cvErrNone) {
        cvTime_MSSleep(5);
        return;
    }
    cvFile_Printf(file, "%u", unsigned(direction));
    for (uint32_t i = 0; i < length; ++i) cvFile_Printf(file, " %02X", buffer[i]);
    cvFile_Printf(file, "\n");
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST_F(PairLink, LoggerThreadWritesTheLogToAFile) {
    const std::string path = ::testing::TempDir() + "cvlink_logger_test.log";
    std::remove(path.c_str());
    EXPECT_EQ(cvLogger_Create(nullptr, logOneRecord, "/nonexistent/dir/x.log"), nullptr);

    LoggerArgs args{handle_};
    cvLogger* logger = cvLogger_Create(&args, logOneRecord, path.c_str());
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(cvLink_PacketDebug_Enable(handle_), cvErrNone);
    ASSERT_EQ(cvLogger_Enable(logger), cvErrNone);
    EXPECT_EQ(cvLogger_Enable(logger), cvErrNone);  // already running
    ASSERT_TRUE(echoes(handle_, {0x31}));

    std::string text;
    for (int i = 0; i < 600 && text.find("2 04 01 31") == std::string::npos; ++i) {
        cvTime_MSSleep(5);
        text = readFile(path);
    }
    EXPECT_NE(text.find("1 04 01 31\n"), std::string::npos) << text;
    EXPECT_NE(text.find("2 04 01 31\n"), std::string::npos) << text;
    EXPECT_EQ(cvLogger_Disable(logger), cvErrNone);
    EXPECT_EQ(cvLogger_Destroy(&logger), cvErrNone);
    EXPECT_EQ(logger, nullptr);
    std::remove(path.c_str());
}

// Senders on several threads: each one's packets reach the device complete
// and in its order, whether they went out directly or through the queue.
TEST_F(PairLink, PacketsKeepEachSendersOrder) {
    ASSERT_GE(peer_->waitForPacket(is({0xAF, 1, 1}), kWaitMs), 0);
    peer_->setEcho(false);
    constexpr int kSenders = 3;
    constexpr int kEach = 300;
    std::vector<std::thread> senders;
    for (uint8_t sender = 0; sender < kSenders; ++sender) {
        senders.emplace_back([this, sender] {
            for (int i = 0; i < kEach; ++i) {
                cvPacket* packet = makePacket({sender, uint8_t(i >> 8), uint8_t(i)});
                EXPECT_EQ(cvLink_PutPacket(handle_, packet), cvErrNone);
                cvPacket_Destroy(&packet);
            }
        });
    }
    for (std::thread& t : senders) t.join();
    const size_t before = 1;  // route on
    ASSERT_TRUE(peer_->waitForPacketCount(before + kSenders * kEach, 10000));
    int next[kSenders] = {};
    for (const Bytes& packet : peer_->packets()) {
        if (packet.size() != 5 || packet[0] != 4) continue;
        const int sender = packet[2];
        ASSERT_LT(sender, kSenders);
        EXPECT_EQ((packet[3] << 8) | packet[4], next[sender]) << "sender " << sender;
        next[sender] = ((packet[3] << 8) | packet[4]) + 1;
    }
    for (int sender = 0; sender < kSenders; ++sender) EXPECT_EQ(next[sender], kEach);
}

// A caller awaiting its reply over a socket reads the stream itself while the
// reader thread stands aside; whoever reads, every packet is treated alike:
// the user filter sees each one in order, heartbeats are answered and never
// queued, and packets nobody awaited stay queued in order. The device's
// packets come both before the caller waits and while it waits.
TEST(TcpLink, WhoeverReadsFiltersAnswersHeartbeatsAndKeepsOrder) {
    LinkPeer peer(LinkPeer::Options{});
    cvLinkHandle handle = cvLink_CreateTCPIP(LinkPeer::loopback(), peer.port());
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(echoes(handle, {0x01}));
    peer.setEcho(false);
    struct Seen {
        std::mutex mutex;
        std::vector<uint8_t> first;  // first data byte of every packet the filter saw
    } seen;
    auto filter = [](const cvPacket* packet, void* reference) {
        auto* s = static_cast<Seen*>(reference);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->first.push_back(packet->data[0]);
        return packet->data[0] == 0x77;  // consumed
    };
    ASSERT_EQ(cvLink_InstallUserPacketFilter(handle, filter, &seen), cvErrNone);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const uint8_t n = uint8_t(round);
        // Unsolicited 0x55, a heartbeat, a consumed 0x77, another 0x56, then the reply.
        const Bytes burst = {4, 2, 0x55, n, 4, 2, 0, uint8_t(2 * n), 4, 1, 0x77, 4, 2, 0x56, n, 4, 2, 0x11, n};
        const Bytes expected = {4, 2, 0x11, n};
        auto waiter = std::async(std::launch::async, [&] {
            return cvLink_AwaitFirst(handle, sameData, const_cast<Bytes*>(&expected), kWaitMs);
        });
        if (round % 2 == 1) cvTime_MSSleep(5);  // odd rounds: well into the wait
        peer.send(burst);
        cvPacket* got = waiter.get();
        ASSERT_NE(got, nullptr);
        cvPacket_Destroy(&got);
        EXPECT_GE(peer.waitForPacket(is({4, 2, 0, uint8_t(2 * n + 2)}), kWaitMs), 0) << "heartbeat unanswered";
        for (uint8_t queued : {0x55, 0x56}) {
            cvPacket* packet = cvLink_GetPacket(handle);
            ASSERT_NE(packet, nullptr);
            EXPECT_EQ(wire(packet), (Bytes{4, 2, queued, n}));
            cvPacket_Destroy(&packet);
        }
        EXPECT_EQ(cvLink_GetPacket(handle), nullptr);
    }
    cvLink_InstallUserPacketFilter(handle, nullptr, nullptr);
    cvLink_Destroy(&handle);
    ASSERT_EQ(seen.first.size(), 20u * 5);
    for (size_t i = 0; i < seen.first.size(); ++i) {
        EXPECT_EQ(seen.first[i], (Bytes{0x55, 0, 0x77, 0x56, 0x11}[i % 5])) << i;
    }
}

// Several callers awaiting replies on one link at once: one reads, the others
// are handed theirs through the queue, and nobody's reply is lost or taken.
TEST(TcpLink, ConcurrentCallersEachGetTheirOwnReplies) {
    LinkPeer peer(LinkPeer::Options{});
    cvLinkHandle handle = cvLink_CreateTCPIP(LinkPeer::loopback(), peer.port());
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(echoes(handle, {0x01}));
    constexpr int kCallers = 3;
    constexpr int kRounds = 200;
    std::vector<std::future<int>> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.push_back(std::async(std::launch::async, [handle, c] {
            int missing = 0;
            for (int i = 0; i < kRounds; ++i) {
                const Bytes data = {0x30, uint8_t(c), uint8_t(i)};
                if (!echoes(handle, data)) ++missing;
            }
            return missing;
        }));
    }
    for (auto& caller : callers) EXPECT_EQ(caller.get(), 0);
    EXPECT_EQ(cvLink_GetPacket(handle), nullptr);
    cvLink_Destroy(&handle);
}

// A caller waiting (and reading) for a reply that never comes is let go when
// the link leaves the running state (AwaitFirst) or is destroyed (AwaitPacket),
// without waiting out its time-out.
TEST(TcpLink, StopAndDestroyEndACallersWait) {
    LinkPeer peer(LinkPeer::Options{});
    cvLinkHandle handle = cvLink_CreateTCPIP(LinkPeer::loopback(), peer.port());
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(echoes(handle, {0x01}));
    peer.setEcho(false);
    auto await = [handle](bool first) {
        return std::async(std::launch::async, [handle, first] {
            cvPacket* packet = first ? cvLink_AwaitFirst(handle, acceptNothing, nullptr, 60000)
                                     : cvLink_AwaitPacket(handle, 60000);
            const bool none = packet == nullptr;
            cvPacket_Destroy(&packet);
            return none;
        });
    };
    auto first = await(true);
    cvTime_MSSleep(20);  // into its wait
    EXPECT_EQ(cvLink_Stop(handle), cvErrNone);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(first.get());

    ASSERT_EQ(cvLink_Start(handle), cvErrNone);
    auto any = await(false);
    cvTime_MSSleep(20);
    cvLink_Destroy(&handle);
    ASSERT_EQ(any.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(any.get());
}

// The device closing the connection while a caller reads for its reply is
// counted like any other close, and the link carries on.
TEST(TcpLink, PeerCloseMetByAWaitingCallerIsCounted) {
    RawListener device;
    cvLinkHandle link = cvLink_CreateTCPIP(LinkPeer::loopback(), device.port());
    ASSERT_NE(link, 0u);
    int connection = device.accept();
    ASSERT_GE(connection, 0);
    auto waiter = std::async(std::launch::async, [link] {
        cvPacket* packet = cvLink_AwaitPacket(link, 300);
        cvPacket_Destroy(&packet);
    });
    cvTime_MSSleep(20);  // into its wait
    close(connection);
    connection = device.accept();
    ASSERT_GE(connection, 0) << "the link did not connect again";
    EXPECT_TRUE(waitForPeerCloses(link, 1));
    waiter.get();
    EXPECT_EQ(cvLink_GetStatus(link), uint32_t(cvLinkStatusRunning));
    cvLink_Destroy(&link);
    close(connection);
}
