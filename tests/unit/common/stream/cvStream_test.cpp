// Stream core: all-or-nothing reads with push-back, ring growth, records,
// C strings, flush and destroy, over a scripted in-memory stream.
#include "common/stream/cvStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// A scripted byte source and sink. get hands out queued bytes, then answers
// `whenEmpty` (cvErrNotReady by default, cvErrEOF once the script has ended).
struct Script {
    // Bytes that get will hand out, front first; a test may also assign it directly to replay what
    // was written.
    std::deque<uint8_t> in;
    cvErr whenEmpty = cvErrNotReady;
    // Everything accepted by put or write, in arrival order, so both paths can be checked as one
    // string.
    std::vector<uint8_t> out;
    // These two counters show which callback a Write went through.
    int writeCalls = 0;
    int putCalls = 0;
    // Any value other than cvErrNone makes put refuse the byte and return that value.
    cvErr putResult = cvErrNone;
    int deletes = 0;
    // Returned from delete, so a test can see Destroy pass the callback's result on.
    cvErr deleteResult = cvErrNone;

    // Appends behind bytes not yet read, so a test can add data between reads.
    void feed(const std::string& bytes) { in.insert(in.end(), bytes.begin(), bytes.end()); }
};

// Leaves *byte untouched when the queue is empty and just answers whenEmpty.
cvErr ScriptGet(void* ref, uint8_t* byte) {
    auto* s = static_cast<Script*>(ref);
    if (s->in.empty()) return s->whenEmpty;
    *byte = s->in.front();
    s->in.pop_front();
    return cvErrNone;
}

// The call is counted before the refusal check, so putCalls also counts refused bytes and shows
// where a Write stopped.
cvErr ScriptPut(void* ref, uint8_t byte) {
    auto* s = static_cast<Script*>(ref);
    s->putCalls++;
    if (s->putResult != cvErrNone) return s->putResult;
    s->out.push_back(byte);
    return cvErrNone;
}

// Takes the whole buffer in one call and never fails.
cvErr ScriptWrite(void* ref, const uint8_t* bytes, uint32_t length) {
    auto* s = static_cast<Script*>(ref);
    s->writeCalls++;
    s->out.insert(s->out.end(), bytes, bytes + length);
    return cvErrNone;
}

cvErr ScriptDelete(void* ref) {
    auto* s = static_cast<Script*>(ref);
    s->deletes++;
    return s->deleteResult;
}

// Each test gets one stream over all four callbacks, all sharing the fixture's Script through the
// ref pointer.
class StreamCore : public ::testing::Test {
  protected:
    Script script;
    cvStream* stream = nullptr;

    void SetUp() override {
        stream = cvStream_Create(ScriptGet, ScriptPut, ScriptWrite, ScriptDelete, &script);
        ASSERT_NE(stream, nullptr);
    }
    void TearDown() override {
        // A test that already destroyed the stream leaves the handle null, so it is not destroyed
        // twice.
        if (stream != nullptr) cvStream_Destroy(&stream);
    }
    std::string read(uint32_t n, cvErr expected = cvErrNone) {
        // Prefilled with 0x7f so a test can tell which bytes Read actually wrote.
        std::string buf(n, '\x7f');
        EXPECT_EQ(cvStream_Read(stream, buf.data(), n), expected);
        return buf;
    }
    std::string written() const { return std::string(script.out.begin(), script.out.end()); }
};

// Two bytes come but four were asked for, so the read fails with cvErrNotReady and both bytes go
// into the ring; once cdef arrives, "ab" comes from the ring and "cd" from get.
TEST_F(StreamCore, ShortReadIsPushedBackAndLaterReadWhole) {
    script.feed("ab");
    std::string untouched = read(4, cvErrNotReady);
    EXPECT_EQ(untouched, std::string(4, '\x7f'));  // caller's buffer left alone
    uint32_t count = 0;
    ASSERT_EQ(cvStream_GetRingState(stream, &count, nullptr), cvErrNone);
    EXPECT_EQ(count, 2u);
    read(4, cvErrNotReady);  // still only two: nothing lost, nothing duplicated
    script.feed("cdef");
    EXPECT_EQ(read(4), "abcd");
    EXPECT_EQ(read(2), "ef");
    read(1, cvErrNotReady);
}

TEST_F(StreamCore, EndOfDataDeliversWhatArrived) {
    script.feed("xy");
    script.whenEmpty = cvErrEOF;
    // Unlike cvErrNotReady, end of data leaves the two bytes that came in the caller's buffer and
    // the other two untouched.
    std::string buf = read(4, cvErrEOF);
    EXPECT_EQ(buf.substr(0, 2), "xy");
    EXPECT_EQ(buf.substr(2), std::string(2, '\x7f'));
}

TEST_F(StreamCore, OtherFailuresDropFetchedBytes) {
    script.feed("xy");
    script.whenEmpty = cvErrIO;
    // The two fetched bytes are lost rather than pushed back, so the next read starts with z.
    read(3, cvErrIO);
    script.whenEmpty = cvErrNotReady;
    script.feed("z");
    EXPECT_EQ(read(1), "z");
}

TEST_F(StreamCore, RingGrowsInStepsAndKeepsOrder) {
    std::string data;
    // Byte values vary along the data, so a wrong order shows up in the comparison.
    for (int i = 0; i < 600; ++i) data.push_back(static_cast<char>(i * 7 + i / 256));
    script.feed(data);
    // Asking one byte past what is queued makes all 600 fetched bytes go back into the ring, which
    // then holds 600 in 1024 bytes of room.
    read(601, cvErrNotReady);
    uint32_t count = 0;
    uint64_t capacity = 0;
    cvStream_GetRingState(stream, &count, &capacity);
    EXPECT_EQ(count, 600u);
    EXPECT_EQ(capacity, 1024u);
    // Read part of it, push more back so that the ring wraps, then grow again.
    EXPECT_EQ(read(100), data.substr(0, 100));
    std::string more;
    for (int i = 0; i < 700; ++i) more.push_back(static_cast<char>(255 - i % 251));
    script.feed(more);
    read(1300, cvErrNotReady);  // 500 from the ring + 700 fetched, all pushed back
    // 1200 bytes no longer fit in 1024, so the room has grown to 1536.
    cvStream_GetRingState(stream, &count, &capacity);
    EXPECT_EQ(count, 1200u);
    EXPECT_EQ(capacity, 1536u);
    // The older 500 come out before the 700 pushed back after them.
    EXPECT_EQ(read(1200), data.substr(100) + more);
}

TEST_F(StreamCore, WriteUsesOneWriteCallOrPutsSingleBytes) {
    ASSERT_EQ(cvStream_Write(stream, "hello", 5), cvErrNone);
    EXPECT_EQ(script.writeCalls, 1);
    EXPECT_EQ(script.putCalls, 0);
    // A single byte goes through put even though a write callback exists.
    ASSERT_EQ(cvStream_Write(stream, "!", 1), cvErrNone);
    EXPECT_EQ(script.putCalls, 1);
    EXPECT_EQ(written(), "hello!");

    Script putOnly;
    putOnly.putResult = cvErrBusy;
    // A stream with put alone can still write, one byte at a time.
    cvStream* s = cvStream_Create(nullptr, ScriptPut, nullptr, nullptr, &putOnly);
    EXPECT_EQ(cvStream_Write(s, "abc", 3), cvErrBusy);
    EXPECT_EQ(putOnly.putCalls, 1);  // stops at the first failing put
    cvStream_Destroy(&s);
}

TEST_F(StreamCore, ArgumentAndModeErrors) {
    char buf[4];
    // A null stream or buffer is a parameter error; a stream lacking the callback an operation
    // needs gives cvErrMode.
    EXPECT_EQ(cvStream_Read(nullptr, buf, 1), cvErrParam);
    EXPECT_EQ(cvStream_Read(stream, nullptr, 1), cvErrParam);
    EXPECT_EQ(cvStream_Write(stream, nullptr, 1), cvErrParam);
    cvStream* sinkOnly = cvStream_Create(nullptr, nullptr, ScriptWrite, nullptr, &script);
    cvStream* sourceOnly = cvStream_Create(ScriptGet, nullptr, nullptr, nullptr, &script);
    EXPECT_EQ(cvStream_Read(sinkOnly, buf, 1), cvErrMode);
    EXPECT_EQ(cvStream_Write(sourceOnly, "a", 1), cvErrMode);
    EXPECT_EQ(cvStream_Flush(sourceOnly, sinkOnly), cvErrMode);  // destination has no put
    // A null source is a parameter error.
    EXPECT_EQ(cvStream_Flush(nullptr, stream), cvErrParam);
    cvStream_Destroy(&sinkOnly);
    cvStream_Destroy(&sourceOnly);
}

TEST_F(StreamCore, DestroyRunsDeleteOnceAndNullsHandle) {
    script.deleteResult = cvErrCancel;
    // Destroy passes on the delete callback's cvErrCancel yet still calls delete once and nulls
    // the handle, which a second Destroy then refuses.
    EXPECT_EQ(cvStream_Destroy(&stream), cvErrCancel);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(script.deletes, 1);
    EXPECT_EQ(cvStream_Destroy(&stream), cvErrParam);
    EXPECT_EQ(cvStream_Destroy(nullptr), cvErrParam);
}

TEST_F(StreamCore, RecordsEndAtTheirTerminator) {
    // Each case reads one record from its own source-only stream, then drains what is left to show
    // how much the read consumed.
    struct Case {
        const char* input;
        const char* terminator;
        uint32_t bufferSize;
        cvErr end;  // what get answers after the input
        cvErr result;
        const char* record;
        const char* rest;  // next bytes still readable
    } cases[] = {
        {"abc\r\nxyz", "\r\n", 16, cvErrNotReady, cvErrNone, "abc", "xyz"},
        {"a\rb\r\n", "\r\n", 16, cvErrNotReady, cvErrNone, "a\rb", ""},   // partial match is data
        {"ab\r\r\n", "\r\n", 16, cvErrNotReady, cvErrNone, "ab\r", ""},   // overlapping start
        {"abcdef--", "--", 4, cvErrNotReady, cvErrNone, "abcd", "ef--"},  // buffer full
        {"abcd--x", "--", 4, cvErrNotReady, cvErrNone, "abcd", "x"},  // terminator right after a full buffer
        {"abcd-x", "--", 4, cvErrNotReady, cvErrNone, "abcd", "-x"},  // half a terminator after it
        {"tail", "--", 16, cvErrEOF, cvErrNone, "tail", ""},          // end of data ends the record
        {"ta-", "--", 16, cvErrEOF, cvErrNone, "ta-", ""},
        {"", "--", 16, cvErrEOF, cvErrEOF, "", ""},
    };
    for (const Case& c : cases) {
        Script s;
        s.feed(c.input);
        s.whenEmpty = c.end;
        cvStream* st = cvStream_Create(ScriptGet, nullptr, nullptr, nullptr, &s);
        char buf[32] = {};
        // 99 is longer than any record here, so a stale value would show.
        uint32_t length = 99;
        ASSERT_EQ(cvStream_ReadRecord(st, buf, &length, c.bufferSize, c.terminator, strlen(c.terminator)),
                  c.result)
            << c.input;
        // In the full-buffer cases the record is the first four bytes; a whole terminator right
        // after them is consumed too, while half of one stays readable.
        if (c.result == cvErrNone) {
            EXPECT_EQ(std::string(buf, length), c.record) << c.input;
        }
        // Single-byte reads until anything but cvErrNone; with cvErrNotReady or cvErrEOF as the
        // end answer this stops once the script is empty.
        std::string rest;
        uint8_t b;
        while (cvStream_Read(st, &b, 1) == cvErrNone) rest.push_back(static_cast<char>(b));
        EXPECT_EQ(rest, c.rest) << c.input;
        cvStream_Destroy(&st);
    }
}

TEST_F(StreamCore, IncompleteRecordIsKeptForTheNextCall) {
    script.feed("par");
    char buf[16];
    uint32_t length = 0;
    // With no newline yet the call answers cvErrNotReady and keeps "par" for the next call.
    EXPECT_EQ(cvStream_ReadRecord(stream, buf, &length, sizeof buf, "\n", 1), cvErrNotReady);
    script.feed("tial\nnext");
    ASSERT_EQ(cvStream_ReadRecord(stream, buf, &length, sizeof buf, "\n", 1), cvErrNone);
    EXPECT_EQ(std::string(buf, length), "partial");
}

TEST_F(StreamCore, CStringsRoundTrip) {
    // WriteCString sends the text and its NUL; WriteCStringRecord sends text, terminator, then a
    // NUL, ten bytes in all.
    ASSERT_EQ(cvStream_WriteCString(stream, "one"), cvErrNone);
    ASSERT_EQ(cvStream_WriteCStringRecord(stream, "two", "||"), cvErrNone);
    EXPECT_EQ(written(), std::string("one\0two||\0", 10));

    // Replays what was written as the input.
    script.in.assign(script.out.begin(), script.out.end());
    char buf[8];
    ASSERT_EQ(cvStream_ReadCString(stream, buf, sizeof buf), cvErrNone);
    EXPECT_STREQ(buf, "one");
    // The record read stops at "||" and leaves the NUL after it unread.
    ASSERT_EQ(cvStream_ReadCStringRecord(stream, buf, sizeof buf, "||"), cvErrNone);
    EXPECT_STREQ(buf, "two");

    // Eighteen characters and a NUL, more than small can hold.
    script.feed("longer-than-buffer");
    script.in.push_back(0);
    char small[5];
    ASSERT_EQ(cvStream_ReadCString(stream, small, sizeof small), cvErrNone);
    EXPECT_STREQ(small, "");  // the NUL written after the record terminator
    ASSERT_EQ(cvStream_ReadCString(stream, small, sizeof small), cvErrNone);
    EXPECT_STREQ(small, "long");  // at most size - 1 characters, terminated
}

TEST_F(StreamCore, FlushCopiesUntilEndOfData) {
    Script source;
    source.feed("copied bytes");
    source.whenEmpty = cvErrEOF;
    cvStream* from = cvStream_Create(ScriptGet, nullptr, nullptr, nullptr, &source);
    // Copies until the source answers cvErrEOF, then reports success.
    EXPECT_EQ(cvStream_Flush(from, stream), cvErrNone);
    EXPECT_EQ(written(), "copied bytes");
    source.feed("x");
    // Now the source ends with cvErrNotReady instead of end of data.
    source.whenEmpty = cvErrNotReady;
    EXPECT_EQ(cvStream_Flush(from, stream), cvErrNotReady);  // other results are passed on
    cvStream_Destroy(&from);
}

}  // namespace
