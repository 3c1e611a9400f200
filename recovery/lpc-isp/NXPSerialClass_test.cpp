// ISP client helpers that need no chip: uuencoding, copy lengths, sectors,
// status texts, and the argument checks that must refuse before sending.
#include "recovery/lpc-isp/NXPSerialClass.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using C = NXPSerialClass;

TEST(NXPSerialUuencode, KnownLines) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{0x43, 0x61, 0x74}, "\x23\x30\x56\x25\x54"},
        {{0x00}, "\x21````"},
        {{}, "`"},
    };
    for (const auto& c : cases) {
        char text[C::UU_LINE_SIZE];
        // Each case fits on one line, so the count consumed equals the input size; with no bytes
        // the line holds only its length character.
        EXPECT_EQ(C::uuencode(text, c.bytes.data(), c.bytes.size()), c.bytes.size());
        EXPECT_STREQ(text, c.text);
    }
}

TEST(NXPSerialUuencode, RoundTripsEveryLengthAndStopsAtALine) {
    std::vector<uint8_t> data(64);
    // Multiplying by 37 makes neighbouring bytes differ, so swapped or shifted groups show up in
    // the compare below.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 5);
    for (size_t n = 1; n <= 45; ++n) {
        // Two extra characters leave room for the CR LF appended below, which uudecode must treat
        // as the line's end.
        char text[C::UU_LINE_SIZE + 2];
        ASSERT_EQ(C::uuencode(text, data.data(), n), n);
        std::strcat(text, "\r\n");
        uint8_t back[64] = {};
        ASSERT_EQ(C::uudecode(back, sizeof back, text), n) << n;
        EXPECT_EQ(0, std::memcmp(back, data.data(), n)) << n;
        // The line announces n bytes, so a capacity of n - 1 is refused whole, including a
        // capacity of 0 when n is 1.
        EXPECT_EQ(C::uudecode(back, n - 1, text), 0u) << "capacity below the line's count decodes nothing";
    }
    char text[C::UU_LINE_SIZE];
    // Of the 64 bytes given, only the first 45 fit on one line, so a caller loops on the returned
    // count.
    EXPECT_EQ(C::uuencode(text, data.data(), data.size()), 45u) << "one line holds at most 45 bytes";
}

TEST(NXPSerialUudecode, ShortLineNeverReadsPastItsEnd) {
    // Announces 45 bytes but carries one group: the rest of the buffer is left alone.
    uint8_t back[45];
    std::memset(back, 0xAA, sizeof back);
    EXPECT_EQ(C::uudecode(back, sizeof back, "M0V%T\r\n"), 45u);
    EXPECT_EQ(back[0], 0x43);
    // Index 3 lies past the single three-byte group, so it keeps the fill value even though 45 is
    // returned.
    EXPECT_EQ(back[3], 0xAA);
}

TEST(NXPSerialStatic, CopyLengthSectorsAndErrorTexts) {
    const std::pair<uint32_t, uint32_t> copies[] = {{1, 256},     {256, 256},   {257, 512},  {904, 1024},
                                                    {1025, 4096}, {4096, 4096}, {5000, 5000}};
    // Counts round up to 256, 512, 1024 or 4096. Counts above 4096 come back unchanged, and
    // CopyToFlash refuses 4097 below.
    for (auto [n, want] : copies) EXPECT_EQ(C::CopyLength(n), want) << n;
    const std::pair<uint32_t, uint32_t> sectors[] = {{0, 0},        {0xFFF, 0},      {0x1000, 1},
                                                     {0xFFFF, 15},  {0x10000, 16},   {0x7FFFF, 29},
                                                     {0x80000, 30}, {0xFFFFFFFF, 30}};
    // Sectors are 4 KB up to 0x10000 and 32 KB after it, so 0x7FFFF gives 16 + 0x6FFFF / 0x8000 =
    // 29. Every higher address stays at 30.
    for (auto [address, want] : sectors)
        EXPECT_EQ(C::SectorFromAddress(address), want) << std::hex << address;
    EXPECT_STREQ(C::GetErrorText("19"), "CODE_READ_PROTECTION_ENABLED");
    EXPECT_STREQ(C::GetErrorText("0"), "CMD_SUCCESS");
    // A 0x prefix is parsed, so "0x9" names status 9. Codes above MAX_ERROR or below 0 have no
    // name.
    EXPECT_STREQ(C::GetErrorText("0x9"), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    EXPECT_STREQ(C::GetErrorText("21"), "Unknown error");
    EXPECT_STREQ(C::GetErrorText("-1"), "Unknown error");
    // 16 characters of 9 bits at 115200 baud take 144000 / 115200 = 1 ms, plus one, giving 2.
    EXPECT_EQ(C::WAIT_TIME_MS(14, 115200), (14u * 9000 + 18000) / 115200 + 1);
    // A zero baud leaves only the added millisecond instead of dividing by zero.
    EXPECT_EQ(C::WAIT_TIME_MS(14, 0), 1u);
    // Bytes add into 32 bits without wrapping: 255 + 255 + 2 = 512.
    EXPECT_EQ(C::sum(reinterpret_cast<const uint8_t*>("\xFF\xFF\x02"), 3), 0x200u);
}

TEST(NXPSerialArguments, RefusedBeforeAnythingIsSent) {
    // No port is open: a refusal that tried to send would report a port error instead.
    C isp;
    uint8_t data[8] = {};
    EXPECT_EQ(isp.Prepare(5, 3), cvErrParam);
    EXPECT_EQ(isp.Erase(5, 3), cvErrParam);
    EXPECT_EQ(isp.CopyToFlash(0, C::WRITE_ADDRESS, 4097), cvErrParam);
    // 0x1080 is not a multiple of 256.
    EXPECT_EQ(isp.CopyToFlash(0x1080, C::WRITE_ADDRESS, 256), cvErrParam);
    EXPECT_EQ(isp.Write(C::WRITE_ADDRESS, 0, data), cvErrParam);
    // Counts of 0 and 6 are refused alike; 6 is not a multiple of four.
    EXPECT_EQ(isp.Write(C::WRITE_ADDRESS, 6, data), cvErrParam);
    EXPECT_EQ(isp.Read(0, 6, data), cvErrParam);
    // Compare refuses zero counts, counts that are not multiples of four and, two lines down, the
    // unaligned address 514.
    EXPECT_EQ(isp.Compare(512, C::WRITE_ADDRESS, 0), cvErrParam);
    EXPECT_EQ(isp.Compare(512, C::WRITE_ADDRESS, 6), cvErrParam);
    EXPECT_EQ(isp.Compare(514, C::WRITE_ADDRESS, 8), cvErrParam);
    // Valid arguments get past the checks and then fail at the closed port with an error other
    // than cvErrParam.
    EXPECT_NE(isp.Prepare(3, 5), cvErrParam);
    EXPECT_NE(isp.Compare(512, C::WRITE_ADDRESS, 8), cvErrParam);
}

}  // namespace
