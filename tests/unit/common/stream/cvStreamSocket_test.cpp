// TCP socket streams against a listener on 127.0.0.1: exchange, all-or-nothing
// reads, a closing peer (counted per stream), reconnection after a reset, and a
// stalled peer.
// ctest-labels: threaded
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/stream/cvStream.h"
#include "support/loopback_listener.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(3);

using Listener = LoopbackListener;

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// Closes a connection so that the peer sees a reset, not an orderly end.
void Reset(int fd) {
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

std::string ReceiveSome(int fd, size_t n) {
    std::string got;
    auto until = Clock::now() + kPatience;
    while (got.size() < n && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        char buf[256];
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, r);
    }
    return got;
}

// Reads n bytes, retrying cvErrNotReady for a bounded time.
cvErr ReadPatiently(cvStream* s, std::string& out, uint32_t n) {
    out.assign(n, '\0');
    auto until = Clock::now() + kPatience;
    cvErr rc;
    while ((rc = cvStream_Read(s, out.data(), n)) == cvErrNotReady && Clock::now() < until) {
    }
    return rc;
}

class SocketStream : public ::testing::Test {
  protected:
    Listener listener;
    cvStream* stream = nullptr;
    int peer = -1;

    void SetUp() override {
        ASSERT_EQ(cvStream_CreateSocket(Loopback(), listener.port(), &stream), cvErrNone);
        peer = listener.accept();
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        if (stream) cvStream_Destroy(&stream);
        if (peer >= 0) close(peer);
    }
};

TEST_F(SocketStream, ExchangesBytesAndReadsAllOrNothing) {
    ASSERT_EQ(cvStream_Write(stream, "ping", 4), cvErrNone);
    EXPECT_EQ(ReceiveSome(peer, 4), "ping");

    ASSERT_EQ(send(peer, "ab", 2, 0), 2);
    char buf[4] = {'-', '-', '-', '-'};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cvStream_Read(stream, buf, 4), cvErrNotReady);
    EXPECT_EQ(std::string(buf, 4), "----");
    ASSERT_EQ(send(peer, "cdef", 4, 0), 4);
    std::string got;
    ASSERT_EQ(ReadPatiently(stream, got, 4), cvErrNone);
    EXPECT_EQ(got, "abcd");
    ASSERT_EQ(ReadPatiently(stream, got, 2), cvErrNone);
    EXPECT_EQ(got, "ef");
}

// However the peer ends the connection, a get meets it, counts it once on this
// stream, connects again and carries on; a get never hands out a byte that
// did not come.
TEST_F(SocketStream, ReaderCountsThePeersCloseAndConnectsAgain) {
    struct Case {
        const char* name;
        void (*end)(int fd);
    };
    const Case cases[] = {
        {"end of sending only (a receive of 0)", [](int fd) { shutdown(fd, SHUT_WR); }},
        {"orderly close", [](int fd) { close(fd); }},
        {"reset", Reset},
    };
    EXPECT_EQ(cvStream_PeerClosedCount(stream), 0u);
    uint32_t closes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.end(peer);
        if (c.end != cases[0].end) peer = -1;
        uint8_t b;
        int next = -1;
        auto until = Clock::now() + kPatience;
        while (next < 0 && Clock::now() < until) {
            EXPECT_NE(cvStream_Read(stream, &b, 1), cvErrNone);
            next = listener.accept(10);
        }
        ASSERT_GE(next, 0) << "the stream did not connect again";
        if (peer >= 0) close(peer);
        peer = next;
        EXPECT_EQ(cvStream_PeerClosedCount(stream), ++closes);
        // Idle gets on the new connection are not closes.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(cvStream_Read(stream, &b, 1), cvErrNotReady);
        EXPECT_EQ(cvStream_PeerClosedCount(stream), closes);
        ASSERT_EQ(send(peer, "Z", 1, 0), 1);
        std::string got;
        ASSERT_EQ(ReadPatiently(stream, got, 1), cvErrNone);
        EXPECT_EQ(got, "Z");
    }
}

// The count belongs to the stream: another stream's peer closing is not seen,
// and kinds without a peer (and no stream at all) report 0.
TEST_F(SocketStream, PeerClosedCountIsPerStream) {
    cvStream* other = nullptr;
    ASSERT_EQ(cvStream_CreateSocket(Loopback(), listener.port(), &other), cvErrNone);
    int otherPeer = listener.accept();
    ASSERT_GE(otherPeer, 0);
    Reset(otherPeer);
    uint8_t b;
    auto until = Clock::now() + kPatience;
    while (cvStream_PeerClosedCount(other) == 0 && Clock::now() < until) cvStream_Read(other, &b, 1);
    EXPECT_EQ(cvStream_PeerClosedCount(other), 1u);
    EXPECT_EQ(cvStream_Read(stream, &b, 1), cvErrNotReady);
    EXPECT_EQ(cvStream_PeerClosedCount(stream), 0u);
    cvStream_Destroy(&other);
    otherPeer = listener.accept(100);
    if (otherPeer >= 0) close(otherPeer);

    cvStream* plain = cvStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(cvStream_PeerClosedCount(plain), 0u);
    cvStream_Destroy(&plain);
    EXPECT_EQ(cvStream_PeerClosedCount(nullptr), 0u);
}

TEST_F(SocketStream, WriterReconnectsAfterAReset) {
    Reset(peer);
    peer = -1;
    // Let the reset arrive before the write meets it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(cvStream_Write(stream, "again", 5), cvErrNone);
    peer = listener.accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(ReceiveSome(peer, 5), "again");
    EXPECT_EQ(cvStream_PeerClosedCount(stream), 1u);
}

// The reader and the writer may both meet the same close; it is one close.
TEST_F(SocketStream, ACloseMetByReaderAndWriterCountsOnce) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t b;
        while (!stop) cvStream_Read(stream, &b, 1);
    });
    Reset(peer);
    peer = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cvErr rc = cvErrNotReady;
    auto until = Clock::now() + kPatience;
    while ((peer = listener.accept(10)) < 0 && Clock::now() < until) rc = cvStream_Write(stream, "w", 1);
    stop = true;
    reader.join();
    ASSERT_GE(peer, 0) << "no new connection; last write gave " << rc;
    EXPECT_EQ(cvStream_PeerClosedCount(stream), 1u);
    EXPECT_EQ(listener.accept(50), -1) << "the close was answered with two connections";
}

TEST_F(SocketStream, FailedReconnectionLeavesTheStreamDisconnected) {
    listener.stop();
    Reset(peer);
    peer = -1;
    uint8_t b;
    cvErr rc = cvErrNotReady;
    auto until = Clock::now() + kPatience;
    while (rc == cvErrNotReady && Clock::now() < until) rc = cvStream_Read(stream, &b, 1);
    EXPECT_EQ(rc, cvErrConnection);
    EXPECT_EQ(cvStream_PeerClosedCount(stream), 1u);
    EXPECT_EQ(cvStream_Read(stream, &b, 1), cvErrConnection);
    EXPECT_EQ(cvStream_Write(stream, "x", 1), cvErrConnection);
}

TEST_F(SocketStream, StalledPeerMakesWritesBusy) {
    std::vector<uint8_t> block(1 << 20, 0x55);
    cvErr rc = cvErrNone;
    for (int i = 0; i < 64 && rc == cvErrNone; ++i) rc = cvStream_Write(stream, block.data(), block.size());
    EXPECT_EQ(rc, cvErrBusy);
}

// A wait sleeps until bytes come, or until a wake (also one given before
// the wait began); the bytes are then read without further waiting.
TEST_F(SocketStream, WaitEndsWithBytesOrAWake) {
    ASSERT_TRUE(cvStream_CanWait(stream));
    EXPECT_EQ(cvStream_Wait(stream, 0), cvErrNotReady);
    cvStream_Wake(stream);
    EXPECT_EQ(cvStream_Wait(stream, 60000), cvErrNotReady);  // the earlier wake ends it
    std::thread waker([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cvStream_Wake(stream);
    });
    EXPECT_EQ(cvStream_Wait(stream, 60000), cvErrNotReady);
    waker.join();
    ASSERT_EQ(send(peer, "ab", 2, 0), 2);
    EXPECT_EQ(cvStream_Wait(stream, 60000), cvErrNone);
    char got[2] = {};
    ASSERT_EQ(cvStream_Read(stream, got, 2), cvErrNone);
    EXPECT_EQ(std::string(got, 2), "ab");
    // A close wakes a waiting reader too, and the read that follows counts it.
    close(peer);
    peer = -1;
    EXPECT_EQ(cvStream_Wait(stream, 60000), cvErrNone);
    char byte = 0;
    EXPECT_NE(cvStream_Read(stream, &byte, 1), cvErrNone);
    EXPECT_EQ(cvStream_PeerClosedCount(stream), 1u);
    peer = listener.accept();
}

TEST(SocketStreamCreate, FailuresGiveResourceAndNoStream) {
    uint16_t port;
    {
        Listener gone;
        port = gone.port();
    }
    cvStream* s = reinterpret_cast<cvStream*>(1);
    EXPECT_EQ(cvStream_CreateSocket(Loopback(), port, &s), cvErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(cvStream_CreateSocket(Loopback(), port, nullptr), cvErrResource);
}

}  // namespace
