// Store slots (command 0x04) and factory data (command 0x5E) byte for byte
// against a scripted device: the requests the host sends and how it reads
// each reply. The simulator tests show the exchanges work end to end; these
// pin the wire form so host and simulator cannot drift together.
// ctest-labels: threaded
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "device/Link.h"
#include "device/Module.h"
#include "support/device_module.h"
#include "support/link_peer.h"
#include "support/scripted_module.h"

using namespace Tessaro::Corvel;
using Bytes = std::vector<uint8_t>;

namespace {

class ScriptedStore : public devicetest::ScriptedModule {
  protected:
    // Queues device packets (data bytes only) from the module's address.
    void reply(const std::vector<Bytes>& packets) {
        for (const Bytes& data : packets) {
            Bytes wire{kModule, uint8_t(data.size())};
            wire.insert(wire.end(), data.begin(), data.end());
            peer_->send(wire);
        }
    }

    // Data bytes of the packets the host sent to the module from index `from`
    // on, once `expected` of them have arrived (bounded wait).
    std::vector<Bytes> sentSince(size_t from, size_t expected) {
        peer_->waitForPacketCount(from + expected, 2000);
        std::vector<Bytes> out;
        const auto all = peer_->packets();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].size() >= 2 && all[i][0] == kModule)
                out.emplace_back(all[i].begin() + 2, all[i].end());
        return out;
    }
};

Bytes counting(size_t n, uint8_t first) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

uint8_t sum8(const Bytes& bytes, size_t from, size_t count) {
    uint8_t sum = 0;
    for (size_t i = from; i < from + count; ++i) sum = uint8_t(sum + bytes[i]);
    return sum;
}

Bytes cat(Bytes head, const Bytes& data, size_t from, size_t count) {
    head.insert(head.end(), data.begin() + long(from), data.begin() + long(from + count));
    return head;
}

TEST_F(ScriptedStore, StoreSlotRequestsAndReplies) {
    // Capacity and size: 04 op store slot, answered with a big-endian count;
    // an error reply carries its code in data[4].
    size_t from = peer_->packets().size();
    reply({{4, 1, 1, 2, 0x04, 0x00}, {4, 0x82, 1, 3, cvErrIndexRange}, {4, 1, 1, 4, 0x01}});
    uint16_t count = 0;
    EXPECT_EQ(link_->storeSlotCapacity(kModule, 1, 2, &count), cvErrNone);
    EXPECT_EQ(count, 0x400);
    EXPECT_EQ(link_->storeSlotSize(kModule, 1, 3, &count), cvErrIndexRange);
    EXPECT_EQ(link_->storeSlotCapacity(kModule, 1, 4, &count), cvErrUnknown) << "a reply of length 5";
    EXPECT_EQ(sentSince(from, 3), (std::vector<Bytes>{{4, 1, 1, 2}, {4, 2, 1, 3}, {4, 1, 1, 4}}));

    // Loading 30 bytes: open for writing, chunks of 25 and 5 each answered
    // with their 8-bit sum, close.
    const Bytes data = counting(30, 0xF0);
    from = peer_->packets().size();
    reply({{4, 4, 0, 5, 7}, {4, 7, 7, sum8(data, 0, 25)}, {4, 7, 7, sum8(data, 25, 5)}, {4, 8, 7, 0}});
    EXPECT_EQ(link_->loadStoreSlot(kModule, 0, 5, data.data(), data.size()), cvErrNone);
    EXPECT_EQ(sentSince(from, 4),
              (std::vector<Bytes>{
                  {4, 4, 0, 5}, cat({4, 7, 7}, data, 0, 25), cat({4, 7, 7}, data, 25, 5), {4, 8, 7}}));

    // A wrong sum stops the load with cvErrIO; the slot is closed all the same.
    from = peer_->packets().size();
    reply({{4, 4, 0, 6, 8}, {4, 7, 8, uint8_t(sum8(data, 0, 25) + 1)}, {4, 8, 8, 0}});
    EXPECT_EQ(link_->loadStoreSlot(kModule, 0, 6, data.data(), data.size()), cvErrIO);
    EXPECT_EQ(sentSince(from, 3), (std::vector<Bytes>{{4, 4, 0, 6}, cat({4, 7, 8}, data, 0, 25), {4, 8, 8}}));

    // A refused open is a media error and nothing else is sent.
    from = peer_->packets().size();
    reply({{4, 0x84, 0, 7, cvErrBusy}});
    EXPECT_EQ(link_->loadStoreSlot(kModule, 0, 7, data.data(), data.size()), cvErrMedia);
    EXPECT_EQ(sentSince(from, 1), (std::vector<Bytes>{{4, 4, 0, 7}}));

    // Unloading: size, open for reading, reads of the bytes after the first
    // three, close.
    from = peer_->packets().size();
    reply({{4, 2, 1, 1, 0, 30},
           {4, 3, 1, 1, 9},
           cat({4, 6, 9}, data, 0, 25),
           cat({4, 6, 9}, data, 25, 5),
           {4, 8, 9, 0}});
    Bytes buffer(64);
    size_t got = 0;
    EXPECT_EQ(link_->unloadStoreSlot(kModule, 1, 1, buffer.data(), buffer.size(), &got), cvErrNone);
    ASSERT_EQ(got, 30u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 30), data);
    EXPECT_EQ(sentSince(from, 5),
              (std::vector<Bytes>{{4, 2, 1, 1}, {4, 3, 1, 1}, {4, 6, 9}, {4, 6, 9}, {4, 8, 9}}));
}

TEST_F(ScriptedStore, FactoryDataRequestsAndReplies) {
    // Reading store 2: 5E 42 first, 5E 02 while replies are full (28 bytes),
    // then the closing 5E 20 with the byte count.
    const Bytes data = counting(29, 0x30);
    size_t from = peer_->packets().size();
    reply({cat({0x5E, 2}, data, 0, 26), cat({0x5E, 2}, data, 26, 3), {0x5E, 0}});
    Bytes buffer(64);
    size_t got = 0;
    EXPECT_EQ(link_->getFactoryData(kModule, 2, buffer.data(), buffer.size(), &got), cvErrNone);
    ASSERT_EQ(got, 29u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 29), data);
    EXPECT_EQ(sentSince(from, 3), (std::vector<Bytes>{{0x5E, 0x42}, {0x5E, 0x02}, {0x5E, 0x20, 0, 29}}));

    // An error reply gives its code (data[2]).
    from = peer_->packets().size();
    reply({{0x5E, 0x83, cvErrNotFound}});
    EXPECT_EQ(link_->getFactoryData(kModule, 3, buffer.data(), buffer.size(), &got), cvErrNotFound);
    EXPECT_EQ(sentSince(from, 1), (std::vector<Bytes>{{0x5E, 0x43}}));

    // Writing store 1: 5E 51 with the first 26 bytes, 5E 11 with the rest,
    // each answered with two bytes, then the closing request.
    from = peer_->packets().size();
    reply({{0x5E, 1}, {0x5E, 1}, {0x5E, 0}});
    EXPECT_EQ(link_->setFactoryData(kModule, 1, data.data(), data.size()), cvErrNone);
    EXPECT_EQ(sentSince(from, 3),
              (std::vector<Bytes>{
                  cat({0x5E, 0x51}, data, 0, 26), cat({0x5E, 0x11}, data, 26, 3), {0x5E, 0x20, 0, 29}}));

    // A reply of another length is a size error, also when it is an error
    // reply; an error reply without a code is never success.
    const struct {
        uint8_t store;
        Bytes answer;
        cvErr expected;
    } refusals[] = {
        {4, {0x5E, 0x84, cvErrBusy}, cvErrSize},
        {5, {0x5E, 5, 0}, cvErrSize},
        {6, {0x5E, 0x86}, cvErrUnknown},
    };
    for (const auto& refusal : refusals) {
        from = peer_->packets().size();
        reply({refusal.answer});
        EXPECT_EQ(link_->setFactoryData(kModule, refusal.store, data.data(), 4), refusal.expected)
            << int(refusal.store);
        EXPECT_EQ(sentSince(from, 1).size(), 1u) << "nothing follows a refused packet";
    }
}

}  // namespace
