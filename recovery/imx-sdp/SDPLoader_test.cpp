// The serial download loader against a scripted transport: command bytes, answer
// parsing of both transports, result codes for every way an answer can be wrong.
#include "recovery/imx-sdp/SDPLoader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "recovery/imx-sdp/HID_SDPLoader.h"
#include "recovery/imx-sdp/Serial_SDPLoader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian, the order the answers carry their words in: Word(0x04030201) gives 01 02 03 04.
Bytes Word(uint32_t w) { return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)}; }

// Takes the first operand by value, so the caller's vector is left as it was; the result is a
// followed by b.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Shortens to n bytes, or pads with zeros when n is longer; Cut(HidAnswer(x), 69) drops the last
// padding byte of report 4.
Bytes Cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// Serial answer layout: mode word, status word.
Bytes SerialAnswer(uint32_t status) { return Cat(Word(SDPLoader::kHabOpen), Word(status)); }

// HID answer layout: report 3 (5 bytes), report 4 (65 bytes).
Bytes HidAnswer(uint32_t status) {
    // Report 3 is its id byte and the mode word (5 bytes); report 4 is its id byte, the status
    // word and zero padding up to 65 bytes, so a HID answer is 70 bytes in all.
    Bytes a = Cat({3}, Word(SDPLoader::kHabClosed));
    Bytes r4 = Cat({4}, Word(status));
    r4.resize(65, 0);
    return Cat(a, r4);
}

// Answers each read from a queue (an empty answer when it runs dry) and records writes.
// The answer parsing is one of the real transports', chosen by `hid`.
class ScriptedTransport : public SDPLoader_Interface {
  public:
    // `written` stays owned by the test so it can still be read after the loader has taken the
    // transport; `openOk` is what init() reports.
    ScriptedTransport(bool hid, std::vector<Bytes>* written, std::deque<Bytes> answers, bool openOk = true)
        : hid_(hid), written_(written), answers_(std::move(answers)), openOk_(openOk) {}
    bool init() override { return openOk_; }
    // Every packet is recorded, a failing one too, so a test sees how far the loader got: with
    // failWritesFrom_ at 1 the first write succeeds and the second returns -1.
    ssize_t writeData(const Bytes& packet) override {
        written_->push_back(packet);
        return written_->size() > failWritesFrom_ ? -1 : static_cast<ssize_t>(packet.size());
    }
    // Each read consumes one queued entry whatever the time-out; an empty entry and an empty queue
    // both read as silence, 0 bytes.
    ssize_t readData(Bytes& into, unsigned) override {
        if (answers_.empty()) return 0;
        Bytes a = answers_.front();
        answers_.pop_front();
        into.insert(into.end(), a.begin(), a.end());
        return static_cast<ssize_t>(a.size());
    }
    // The real transports parse here, so the loader is tested against their answer layouts rather
    // than a copy of them.
    bool getDataFromBuffer(const Bytes& answer, unsigned index, uint32_t& word) override {
        return hid_ ? hidParser_.getDataFromBuffer(answer, index, word)
                    : serialParser_.getDataFromBuffer(answer, index, word);
    }
    bool getModeFromBuffer(const Bytes& answer, uint32_t& word) override {
        return hid_ ? hidParser_.getModeFromBuffer(answer, word)
                    : serialParser_.getModeFromBuffer(answer, word);
    }
    // SIZE_MAX means no write fails, since the count of writes never exceeds it.
    size_t failWritesFrom_ = SIZE_MAX;  // writes after this many fail

  private:
    bool hid_;
    std::vector<Bytes>* written_;
    std::deque<Bytes> answers_;
    bool openOk_;
    HID_SDPLoader hidParser_;
    // Built with a null path, so its init() would return false without opening anything; only its
    // parsing is used.
    Serial_SDPLoader serialParser_{nullptr};
};

// Expected layout: report id 1, the command code twice, the address big-endian in bytes 3-6, 0x20
// in byte 7 for write-file and read-register, then the count big-endian in bytes 8-11 (2500 is 00
// 00 09 C4), 17 bytes in all.
TEST(SDPLoaderPackets, CommandsAreBigEndianSeventeenBytes) {
    Bytes p;
    SDPLoader::_createWriteFilePacket(p, 0x20000000, 2500);
    EXPECT_EQ(p, (Bytes{0x01, 0x04, 0x04, 0x20, 0, 0, 0, 0x20, 0, 0, 0x09, 0xC4, 0, 0, 0, 0, 0}));
    SDPLoader::_createJumpPacket(p, 0x20000400);
    EXPECT_EQ(p, (Bytes{0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    SDPLoader::_createStatusPacket(p);
    EXPECT_EQ(p, (Bytes{0x01, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    SDPLoader::_create4ByteReadRegisterPacket(p, 0x401F4410);
    EXPECT_EQ(p, (Bytes{0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
}

TEST(SDPLoaderPackets, ImageGoesOutInKibibytePacketsAfterTheCommand) {
    std::vector<Bytes> written;
    SDPLoader loader;
    // Script: an acknowledged status query, one empty read for each of the three data packets,
    // then the final 0x88888888 answer.
    ASSERT_TRUE(loader.setLoader(new ScriptedTransport(
        false, &written, {SerialAnswer(SDPLoader::kStatusAck), {}, {}, {}, SerialAnswer(0x88888888)})));
    Bytes image(2500);
    // A pattern that changes from byte to byte, so a dropped, repeated or reordered chunk shows in
    // the comparison below.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::kOk);
    ASSERT_EQ(written.size(), 5u);  // status, write file, three data packets
    Bytes sent;
    // 2500 bytes split at 1024: 1024 + 1024 + 452.
    const size_t sizes[] = {1024, 1024, 452};
    for (int i = 0; i < 3; ++i) {
        // One byte more than the chunk: the leading report id 2.
        ASSERT_EQ(written[2 + i].size(), sizes[i] + 1);
        EXPECT_EQ(written[2 + i][0], 2);
        sent.insert(sent.end(), written[2 + i].begin() + 1, written[2 + i].end());
    }
    EXPECT_EQ(sent, image);
}

// The loader owns a transport it accepted; a refused one stays the caller's, hence the delete
// further down.
TEST(SDPLoaderSetup, OneTransportAndOpenResults) {
    std::vector<Bytes> written;
    SDPLoader empty;
    EXPECT_EQ(empty.init(), SDPLoader::kNoTransport);
    EXPECT_FALSE(empty.setLoader(nullptr));
    // Without a transport writeLoader fails before sending anything.
    EXPECT_EQ(empty.writeLoader({1, 2}, 0), SDPLoader::kNoTransport);

    SDPLoader loader;
    auto* first = new ScriptedTransport(false, &written, {}, /*openOk=*/false);
    auto* second = new ScriptedTransport(false, &written, {});
    EXPECT_TRUE(loader.setLoader(first));
    EXPECT_FALSE(loader.setLoader(second));
    delete second;                                     // not taken
    // The open failure of the first transport comes back as kOpenFailed, which shows the second
    // was never put in its place.
    EXPECT_EQ(loader.init(), SDPLoader::kOpenFailed);  // the first one is kept
}

// The status word is bytes 4-7, after the mode word; bytes after it are ignored, seven bytes are
// too few, and index 16 is refused even with 80 bytes at hand. On failure the word stays 0.
TEST(SDPLoaderAnswers, SerialStatusWordFollowsTheModeWord) {
    Serial_SDPLoader serial(nullptr);
    struct Case {
        Bytes answer;
        unsigned index;
        bool ok;
        uint32_t word;
    } cases[] = {
        {{0x12, 0x34, 0x56, 0x78, 0x88, 0x88, 0x88, 0x88}, 0, true, 0x88888888},
        {{0x12, 0x34, 0x56, 0x78, 0x01, 0x02, 0x03, 0x04, 0xFF}, 0, true, 0x04030201},
        {{0x12, 0x34, 0x56, 0x78, 0x88, 0x88, 0x88}, 0, false, 0},
        {{}, 0, false, 0},
        {Bytes(80, 0x11), 16, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t word = 0;
        EXPECT_EQ(serial.getDataFromBuffer(c.answer, c.index, word), c.ok) << c.answer.size();
        EXPECT_EQ(word, c.word);
    }
}

TEST(SDPLoaderAnswers, HidStatusNeedsBothReportsInOrder) {
    HID_SDPLoader hid;
    Bytes good = HidAnswer(0x88888888);
    // Report 4 first, then report 3: the same 70 bytes in the wrong order.
    Bytes swapped = Cat(Bytes(good.begin() + 5, good.end()), Bytes(good.begin(), good.begin() + 5));
    struct Case {
        Bytes answer;
        bool ok;
    } cases[] = {
        {good, true},
        {Bytes(good.begin(), good.end() - 1), false},  // 69 bytes
        {Cat(good, {0}), false},                       // 71 bytes
        {swapped, false},
    };
    for (const Case& c : cases) {
        uint32_t word = 0;
        EXPECT_EQ(hid.getDataFromBuffer(c.answer, 0, word), c.ok) << c.answer.size();
        if (c.ok) {
            EXPECT_EQ(word, 0x88888888u);
        }
    }
    // The mode word comes from report 3, here kHabClosed as HidAnswer wrote it.
    uint32_t mode = 0;
    ASSERT_TRUE(hid.getModeFromBuffer(good, mode));
    EXPECT_EQ(mode, SDPLoader::kHabClosed);
}

// Every wrong final answer is a failure, never "Loader Transfer Successful".
TEST(SDPLoaderAnswers, WrongFinalAnswersFail) {
    // Each case scripts the reads: the alive check's answer, one read per data packet (the
    // 100-byte image makes one), then the final answer.
    struct Case {
        const char* what;
        bool hid;
        std::deque<Bytes> answers;
        unsigned expected;
    } cases[] = {
        {"serial complete", false, {SerialAnswer(0), {}, SerialAnswer(0x88888888)}, SDPLoader::kOk},
        {"hid complete", true, {HidAnswer(0), {}, HidAnswer(0x88888888)}, SDPLoader::kOk},
        {"no final answer", false, {SerialAnswer(0), {}}, SDPLoader::kTransferFailed},
        {"short final answer",
         false,
         {SerialAnswer(0), {}, {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88}},
         SDPLoader::kTransferFailed},
        {"acknowledge instead of complete",
         false,
         {SerialAnswer(0), {}, SerialAnswer(0xF0F0F0F0)},
         SDPLoader::kTransferFailed},
        {"stray byte before the answer",
         false,
         {SerialAnswer(0), {}, Cat({0x5A}, SerialAnswer(0x88888888))},
         SDPLoader::kTransferFailed},
        {"hid answer of 69 bytes",
         true,
         {HidAnswer(0), {}, Cut(HidAnswer(0x88888888), 69)},
         SDPLoader::kTransferFailed},
        {"answer during the data", false, {SerialAnswer(0), {0x00}}, SDPLoader::kDataInterrupted},
        {"status never answered", false, {}, SDPLoader::kNotAlive},
        {"hid status of 69 bytes",
         true,
         {Bytes(69, 3), Bytes(69, 3), Bytes(69, 3), Bytes(69, 3), Bytes(69, 3)},
         SDPLoader::kNotAlive},
    };
    for (auto& c : cases) {
        std::vector<Bytes> written;
        SDPLoader loader;
        // A fresh loader and transport per case, so no case sees reads left over from another.
        loader.setLoader(new ScriptedTransport(c.hid, &written, c.answers));
        EXPECT_EQ(loader.writeLoader(Bytes(100, 0xAB), 0x20000000), c.expected) << c.what;
    }
}

// Each status query consumes one queued read, and a silent read counts as a failed attempt.
TEST(SDPLoaderAnswers, AliveCheckRetriesFiveTimesThenGivesUp) {
    std::vector<Bytes> written;
    SDPLoader loader;
    // Four silent attempts, then an answer: alive.
    loader.setLoader(new ScriptedTransport(false, &written,
                                           {{}, {}, {}, {}, SerialAnswer(0), {}, SerialAnswer(0x88888888)}));
    EXPECT_EQ(loader.writeLoader({1}, 0x20000000), SDPLoader::kOk);
    // Five status queries, then the write-file command and the single data packet of the one-byte
    // image.
    EXPECT_EQ(written.size(), 5u + 2u);

    written.clear();
    SDPLoader silent;
    // Five silent reads use up the attempts, so the sixth entry, a valid answer, is never read.
    silent.setLoader(new ScriptedTransport(false, &written, {{}, {}, {}, {}, {}, SerialAnswer(0)}));
    EXPECT_EQ(silent.writeLoader({1}, 0x20000000), SDPLoader::kNotAlive);
    // No write-file command follows the failed alive check.
    EXPECT_EQ(written.size(), 5u);
}

TEST(SDPLoaderAnswers, FailedWriteStopsTheTransfer) {
    // 3000 bytes make three data packets (1024, 1024, 952); failFrom 1 fails the second write, the
    // command, and 3 fails the fourth write, the second data packet.
    for (size_t failFrom : {1u, 2u, 3u}) {  // the command, the first or the second data packet
        std::vector<Bytes> written;
        SDPLoader loader;
        auto* transport = new ScriptedTransport(false, &written, {SerialAnswer(0)});
        transport->failWritesFrom_ = failFrom;
        loader.setLoader(transport);
        EXPECT_EQ(loader.writeLoader(Bytes(3000, 1), 0x20000000), SDPLoader::kSendFailed) << failFrom;
        // The failing write is recorded too, and nothing is written after it.
        EXPECT_EQ(written.size(), failFrom + 1);
    }
}

// A transport with only the four operations of the interface, whose writes report a count
// of 0 or the packet size: the answers alone decide every result.
class FourOperationTransport : public SDPLoader_Interface {
  public:
    // A negative writeResult makes writes report the packet size; 0 or more is reported as it
    // stands. waitUntilSent and getModeFromBuffer keep the interface defaults.
    FourOperationTransport(ssize_t writeResult, std::deque<Bytes> answers)
        : writeResult_(writeResult), answers_(std::move(answers)) {}
    bool init() override { return true; }
    ssize_t writeData(const Bytes& packet) override {
        return writeResult_ < 0 ? static_cast<ssize_t>(packet.size()) : writeResult_;
    }
    ssize_t readData(Bytes& into, unsigned) override {
        if (answers_.empty()) return 0;
        into.insert(into.end(), answers_.front().begin(), answers_.front().end());
        answers_.pop_front();
        return static_cast<ssize_t>(into.size());
    }
    bool getDataFromBuffer(const Bytes& answer, unsigned index, uint32_t& word) override {
        return parser_.getDataFromBuffer(answer, index, word);
    }

  private:
    ssize_t writeResult_;
    std::deque<Bytes> answers_;
    Serial_SDPLoader parser_{nullptr};
};

TEST(SDPLoaderAnswers, TransportWithOnlyTheFourOperationsAndAnyWriteCount) {
    // Covers a write count equal to the packet size and a count of 0; the loader has to reach kOk
    // with both.
    for (ssize_t writeResult : {ssize_t{-1}, ssize_t{0}}) {  // -1: the packet size
        SCOPED_TRACE(writeResult);
        SDPLoader loader;
        loader.setLoader(
            new FourOperationTransport(writeResult, {SerialAnswer(0), {}, {}, {}, SerialAnswer(0x88888888)}));
        ASSERT_EQ(loader.init(), SDPLoader::kOk);
        EXPECT_EQ(loader.writeLoader(Bytes(2500, 0x5A), 0x20000000), SDPLoader::kOk);
        EXPECT_EQ(loader.securityMode(), 0u);  // the transport cannot tell it

        SDPLoader registers;
        registers.setLoader(new FourOperationTransport(
            writeResult, {SerialAnswer(0), SerialAnswer(0x11223344), SerialAnswer(0x55667788)}));
        uint64_t value = 0;
        // The register words combine as high << 32 | low: 0x55667788 << 32 | 0x11223344.
        EXPECT_EQ(registers.getFingerprint(value), SDPLoader::kOk);
        EXPECT_EQ(value, 0x5566778811223344ull);
    }
}

TEST(SDPLoaderFingerprint, TwoRegisterWords) {
    std::vector<Bytes> written;
    SDPLoader loader;
    loader.setLoader(new ScriptedTransport(
        false, &written, {SerialAnswer(0), SerialAnswer(0x11223344), SerialAnswer(0x55667788)}));
    uint64_t value = 0;
    EXPECT_EQ(loader.getFingerprint(value), SDPLoader::kOk);
    EXPECT_EQ(value, 0x5566778811223344ull);
    // A status query, then two register reads; the third packet reads kFingerprintHigh.
    ASSERT_EQ(written.size(), 3u);
    Bytes high;
    SDPLoader::_create4ByteReadRegisterPacket(high, SDPLoader::kFingerprintHigh);
    EXPECT_EQ(written[2], high);

    SDPLoader missing;
    // The third answer has one byte, too short for a register word; `written` still holds the
    // earlier packets, which this case does not check.
    missing.setLoader(new ScriptedTransport(false, &written, {SerialAnswer(0), SerialAnswer(1), {0x01}}));
    EXPECT_EQ(missing.getFingerprint(value), SDPLoader::kNoRegisterWord);
}

}  // namespace
