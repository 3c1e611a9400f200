// The broker's bookkeeping: bad frames, blocked route packets, request owners
// and control frames, turns and limits of queued requests, clients that leave,
// streaming clients, and multi-packet writes.
#include "common/share/internal/cvBrokerRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/share/cvServer.h"

namespace {

using cvshare::BrokerRules;
using cvshare::Frame;
using Outcome = BrokerRules::Outcome;

BrokerRules::FromClient Send(BrokerRules& rules, const std::string& who, const Frame& frame) {
    return rules.fromClient(who, frame.data(), frame.size());
}

// A payload packet of 28 (or length) bytes with this sequence byte (top bit:
// more follows).
Frame Part(uint8_t sequenceByte, uint8_t length = 28) {
    Frame frame(length + 2u, 0x44);
    frame[0] = 4;
    frame[1] = length;
    frame[2] = 0x30;
    frame.back() = sequenceByte;
    return frame;
}

TEST(BrokerRules, ClientFramesByKind) {
    struct Case {
        const char* name;
        Frame frame;
        Outcome outcome;
        size_t owners;
    };
    const std::vector<Case> cases = {
        {"request", {4, 2, 0x30, 1}, Outcome::Forwarded, 1},
        {"empty packet", {0xAD, 0}, Outcome::Forwarded, 1},
        {"route packet", {0xAF, 1, 1}, Outcome::Blocked, 0},
        {"other 0xAF packet, no owner", {0xAF, 2, 1, 2}, Outcome::Forwarded, 0},
        // The worker awaits no reply for continued payloads that open no pool.
        {"continued payload, sequence 5, no owner", Part(0x85), Outcome::Forwarded, 0},
        {"continued 27-byte payload, no owner", Part(0x80, 27), Outcome::Forwarded, 0},
        {"27-byte payload, last of its write", Part(0x05, 27), Outcome::Forwarded, 1},
        {"one byte", {4}, Outcome::BadFrame, 0},
        {"length byte too big", {4, 3, 0x30}, Outcome::BadFrame, 0},
        {"length byte too small", {4, 0, 0x30}, Outcome::BadFrame, 0},
        {"31 bytes", Frame(31, 29), Outcome::BadFrame, 0},
    };
    for (const Case& c : cases) {
        BrokerRules rules;
        auto result = Send(rules, "a", c.frame);
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        EXPECT_EQ(rules.busy(), c.owners == 1) << c.name;
        EXPECT_EQ(rules.owner(), c.owners == 1 ? "a" : "") << c.name;
        EXPECT_EQ(result.toWorker.size(), c.outcome == Outcome::Forwarded ? 1u : 0u) << c.name;
    }
}

// Frames the worker gets next, as the broker would send them.
using Frames = std::vector<Frame>;
const Frame kDropped{SERVER_CMD_DROPPED_PACKET, 0, 0};
const Frame kOneReply{SERVER_CMD_INCOMING_PACKETS, 0, 1};

Frames Worker(BrokerRules& rules, const Frame& frame, std::string* deliveredTo = nullptr) {
    auto delivery = rules.fromWorker(frame.data(), frame.size());
    if (deliveredTo != nullptr) *deliveredTo = delivery.send ? delivery.identity : "";
    return delivery.toWorker;
}

TEST(BrokerRules, RepliesGoToTheirOwnersOneRequestAtATime) {
    BrokerRules rules;
    EXPECT_EQ(Send(rules, "a", {4, 1, 0x30}).outcome, Outcome::Forwarded);
    EXPECT_EQ(Send(rules, "b", {4, 1, 0x31}).outcome, Outcome::Queued);
    EXPECT_EQ(Send(rules, "c", {4, 1, 0x32}).outcome, Outcome::Queued);
    const Frame two{SERVER_CMD_INCOMING_PACKETS, 0, 2};
    std::string to;
    EXPECT_TRUE(Worker(rules, two, &to).empty());
    EXPECT_EQ(to, "");
    // Announced replies of 3 bytes (one data byte) are replies, not commands.
    const Frame shortReply{4, 1, 0x01};
    EXPECT_TRUE(Worker(rules, shortReply, &to).empty());
    EXPECT_EQ(to, "a");
    // The last reply ends a's request and hands the worker b's.
    EXPECT_EQ(Worker(rules, shortReply, &to), (Frames{{4, 1, 0x31}}));
    EXPECT_EQ(to, "a");
    EXPECT_EQ(Worker(rules, kDropped, &to), (Frames{{4, 1, 0x32}}));  // b got nothing
    EXPECT_EQ(to, "");
    const Frame reply{4, 2, 0x32, 0};
    Worker(rules, kOneReply);
    EXPECT_TRUE(Worker(rules, reply, &to).empty());
    EXPECT_EQ(to, "c");
    EXPECT_FALSE(rules.busy());
    // Nobody waits any more: a stray frame goes nowhere.
    Worker(rules, reply, &to);
    EXPECT_EQ(to, "");

    // A flush forgets the waiting requests and the owner of the one in hand;
    // its answer still ends it.
    Send(rules, "d", {4, 1, 0x30});
    Send(rules, "e", {4, 1, 0x30});
    rules.flushOwners();
    EXPECT_EQ(rules.owner(), "");
    EXPECT_EQ(rules.queuedTotal(), 0u);
    EXPECT_TRUE(Worker(rules, kDropped).empty());
    EXPECT_FALSE(rules.busy());
}

// A client that floods a silent address takes its turn with the others and
// keeps at most kMaxQueuedPerClient requests waiting; when it leaves they go.
TEST(BrokerRules, QueuedRequestsTakeTurnsAreBoundedAndGoWithTheirClient) {
    const size_t limit = cvshare::kMaxQueuedPerClient;
    struct Case {
        const char* name;
        bool leaves;        // the flooding client is found gone after its first answer
        Frames workerGets;  // after the first request's answer, in order
    };
    const Frame flood{4, 2, 0xEE, 0}, other{4, 2, 0x30, 1}, third{4, 2, 0x30, 2};
    const std::vector<Case> cases = {
        {"flooder stays", false, {other, flood, third, flood}},
        {"flooder leaves", true, {other, third}},
    };
    for (const Case& c : cases) {
        BrokerRules rules;
        EXPECT_EQ(Send(rules, "f", flood).toWorker, (Frames{flood})) << c.name;
        for (size_t i = 0; i < limit; ++i) ASSERT_EQ(Send(rules, "f", flood).outcome, Outcome::Queued) << c.name;
        EXPECT_EQ(Send(rules, "f", flood).outcome, Outcome::Overflow) << c.name;
        EXPECT_EQ(rules.queued("f"), limit) << c.name;
        // Another client's requests are not held back by the flood.
        EXPECT_EQ(Send(rules, "o", other).outcome, Outcome::Queued) << c.name;
        EXPECT_EQ(Send(rules, "o", third).outcome, Outcome::Queued) << c.name;
        if (c.leaves) rules.dropClient("f");
        Frames got;
        for (size_t i = 0; i < c.workerGets.size(); ++i) {
            Frames next = Worker(rules, kDropped);
            ASSERT_EQ(next.size(), 1u) << c.name << " step " << i;
            got.push_back(next[0]);
        }
        EXPECT_EQ(got, c.workerGets) << c.name;
        EXPECT_EQ(rules.queued("f"), c.leaves ? 0u : limit - 2) << c.name;
        EXPECT_EQ(rules.queued("o"), 0u) << c.name;
    }

    // A client that leaves while its request is in hand: the replies go
    // nowhere, its write in progress goes too.
    BrokerRules rules;
    Send(rules, "a", {4, 1, 0x30});
    Send(rules, "a", Part(0x80));
    const Frame enable{4, 7, 0x5D, 0x81, 0, 0, 0, 0, 1};
    Send(rules, "a", enable);
    Send(rules, "b", {4, 1, 0x31});
    rules.dropClient("a");
    EXPECT_EQ(rules.poolCount(), 0u);
    EXPECT_TRUE(rules.streamingClients().empty());
    std::string to;
    Worker(rules, kOneReply);
    EXPECT_EQ(Worker(rules, {4, 1, 0x01}, &to), (Frames{{4, 1, 0x31}}));
    EXPECT_EQ(to, "");
    EXPECT_EQ(rules.owner(), "b");
}

// Requests nobody answers go to the worker at once, in their client's order.
TEST(BrokerRules, UnansweredRequestsFlowThroughInOrder) {
    BrokerRules rules;
    Send(rules, "a", {4, 1, 0x30});
    const Frame toRouter{0xAF, 2, 0x30, 0x01};
    EXPECT_EQ(Send(rules, "b", toRouter).outcome, Outcome::Queued);
    EXPECT_EQ(Send(rules, "b", {4, 1, 0x31}).outcome, Outcome::Queued);
    EXPECT_EQ(Send(rules, "b", toRouter).outcome, Outcome::Queued);
    EXPECT_EQ(Worker(rules, kDropped), (Frames{toRouter, {4, 1, 0x31}}));
    EXPECT_EQ(Worker(rules, kDropped), (Frames{toRouter}));
    EXPECT_FALSE(rules.busy());
    EXPECT_EQ(Send(rules, "b", toRouter).toWorker, (Frames{toRouter}));
}

TEST(BrokerRules, StreamingIsEnabledOncePerClient) {
    BrokerRules rules;
    const Frame enable{4, 7, 0x5D, 0x81, 0, 0, 0, 0, 1};
    Send(rules, "a", enable);
    Send(rules, "a", enable);
    Send(rules, "b", enable);
    Send(rules, "c", {4, 7, 0x5D, 0x80, 0, 0, 0, 0, 1});
    EXPECT_EQ(rules.streamingClients(), (std::vector<std::string>{"a", "b"}));
    rules.dropClient("a");
    EXPECT_EQ(rules.streamingClients(), (std::vector<std::string>{"b"}));
}

TEST(BrokerRules, MultiPacketWriteLeavesAsOneRequest) {
    BrokerRules rules;
    EXPECT_EQ(Send(rules, "a", Part(0x80)).outcome, Outcome::Pooled);
    // Another client's requests pass meanwhile.
    EXPECT_EQ(Send(rules, "b", {4, 2, 0x30, 1}).outcome, Outcome::Forwarded);
    EXPECT_EQ(Send(rules, "a", Part(0x81)).outcome, Outcome::Pooled);
    // A route packet whose data byte reads as sequence 2 is still blocked and
    // leaves the pool open.
    EXPECT_EQ(Send(rules, "a", {0xAF, 1, 0x82}).outcome, Outcome::Blocked);
    EXPECT_EQ(rules.poolCount(), 1u);
    const Frame last{4, 3, 0x30, 0x55, 0x02};
    auto result = Send(rules, "a", last);
    EXPECT_EQ(result.outcome, Outcome::Queued);  // after b's request
    EXPECT_EQ(rules.poolCount(), 0u);
    EXPECT_EQ(Worker(rules, kDropped), (Frames{Part(0x80), Part(0x81), last}));
    EXPECT_EQ(rules.owner(), "a");

    // A write whose last packet goes to 0xAF is answered by nobody: no owner.
    Worker(rules, kDropped);
    Send(rules, "c", Part(0x80));
    const Frame toRouter{0xAF, 2, 0x30, 0x01};
    EXPECT_EQ(Send(rules, "c", toRouter).toWorker, (Frames{Part(0x80), toRouter}));
    EXPECT_FALSE(rules.busy());
}

TEST(BrokerRules, MixedUpSequenceIsDroppedAndItsPoolAgesOut) {
    BrokerRules rules;
    Send(rules, "a", Part(0x80));
    EXPECT_EQ(Send(rules, "a", Part(0x82)).outcome, Outcome::Dropped);  // 1st payload packet since
    EXPECT_EQ(rules.poolCount(), 1u);
    for (int i = 2; i <= cvshare::kPoolTimeToLive; ++i) Send(rules, "b", {4, 2, 0x30, uint8_t(i)});
    EXPECT_EQ(rules.poolCount(), 1u);
    Send(rules, "b", {4, 2, 0x30, 0});  // the 2001st
    EXPECT_EQ(rules.poolCount(), 0u);
    // The client starts afresh; its write may not outgrow the sequence field.
    EXPECT_EQ(Send(rules, "a", Part(0x80)).outcome, Outcome::Pooled);
    for (int sequence = 1; sequence <= 127; ++sequence)
        ASSERT_EQ(Send(rules, "a", Part(uint8_t(0x80 | sequence))).outcome, Outcome::Pooled);
    EXPECT_EQ(Send(rules, "a", Part(0x00)).outcome, Outcome::Dropped);
    EXPECT_EQ(rules.poolCount(), 1u);
}

}  // namespace
