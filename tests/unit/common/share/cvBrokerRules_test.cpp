// The broker's bookkeeping: bad frames, blocked route packets, request owners
// and control frames, streaming clients, and multi-packet writes.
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
        EXPECT_EQ(rules.owners().size(), c.owners) << c.name;
        EXPECT_EQ(result.toWorker.size(), c.outcome == Outcome::Forwarded ? 1u : 0u) << c.name;
    }
}

TEST(BrokerRules, RepliesGoToTheirOwnersInOrder) {
    BrokerRules rules;
    Send(rules, "a", {4, 1, 0x30});
    Send(rules, "b", {4, 1, 0x31});
    Send(rules, "c", {4, 1, 0x32});
    const Frame two{SERVER_CMD_INCOMING_PACKETS, 0, 2}, dropped{SERVER_CMD_DROPPED_PACKET, 0, 0};
    EXPECT_FALSE(rules.fromWorker(two.data(), two.size()).send);
    // Announced replies of 3 bytes (one data byte) are replies, not commands.
    const Frame shortReply{4, 1, 0x01};
    EXPECT_EQ(rules.fromWorker(shortReply.data(), shortReply.size()).identity, "a");
    EXPECT_EQ(rules.fromWorker(shortReply.data(), shortReply.size()).identity, "a");
    EXPECT_FALSE(rules.fromWorker(dropped.data(), dropped.size()).send);  // b got nothing
    const Frame one{SERVER_CMD_INCOMING_PACKETS, 0, 1}, reply{4, 2, 0x32, 0};
    rules.fromWorker(one.data(), one.size());
    EXPECT_EQ(rules.fromWorker(reply.data(), reply.size()).identity, "c");
    // Nobody waits any more: a stray frame goes nowhere.
    EXPECT_FALSE(rules.fromWorker(reply.data(), reply.size()).send);

    Send(rules, "d", {4, 1, 0x30});
    rules.flushOwners();
    EXPECT_TRUE(rules.owners().empty());
}

TEST(BrokerRules, StreamingIsEnabledOncePerClient) {
    BrokerRules rules;
    const Frame enable{4, 7, 0x5D, 0x81, 0, 0, 0, 0, 1};
    Send(rules, "a", enable);
    Send(rules, "a", enable);
    Send(rules, "b", enable);
    Send(rules, "c", {4, 7, 0x5D, 0x80, 0, 0, 0, 0, 1});
    EXPECT_EQ(rules.streamingClients(), (std::vector<std::string>{"a", "b"}));
    rules.dropStreamingClient("a");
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
    EXPECT_EQ(result.outcome, Outcome::Forwarded);
    EXPECT_EQ(result.toWorker, (std::vector<Frame>{Part(0x80), Part(0x81), last}));
    EXPECT_EQ(rules.owners(), (std::deque<std::string>{"b", "a"}));
    EXPECT_EQ(rules.poolCount(), 0u);

    // A write whose last packet goes to 0xAF is answered by nobody: no owner.
    Send(rules, "c", Part(0x80));
    const Frame toRouter{0xAF, 2, 0x30, 0x01};
    EXPECT_EQ(Send(rules, "c", toRouter).toWorker, (std::vector<Frame>{Part(0x80), toRouter}));
    EXPECT_EQ(rules.owners(), (std::deque<std::string>{"b", "a"}));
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
