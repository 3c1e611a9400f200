// Packet record: byte-by-byte assembly, creation limits and accessors.
#include "common/packet/cvPacket.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One row of the assembly table; every byte before the last must be accepted, so lastResult
// describes only the final byte, and complete and curSize are read after it.
struct AssemblyCase {
    const char* name;
    std::vector<uint8_t> bytes;
    cvErr lastResult;  // result of adding the last byte
    bool complete;
    uint8_t curSize;
};

}  // namespace

TEST(PacketAssembly, Table) {
    // Header {4, 28} announces 28 data bytes, so 2 + 28 = 30 bytes make a full packet; resizing to
    // 31 adds one byte past that, which the "31st byte" row expects to be refused with
    // cvErrOverrun.
    std::vector<uint8_t> overlong = {4, 28};
    overlong.resize(31, 0x55);
    // The rows show that the first byte must be even and non-zero (0x03 and 0x00 are refused) and
    // that a declared length above 28 is refused.
    const AssemblyCase cases[] = {
        {"empty packet", {0x04, 0x00}, cvErrNone, true, 2},
        {"odd first byte", {0x03}, cvErrPacket, false, 1},
        {"zero first byte", {0x00}, cvErrPacket, false, 1},
        {"length 29", {0x04, 29}, cvErrPacket, false, 2},
        {"full 28 bytes", std::vector<uint8_t>(overlong.begin(), overlong.begin() + 30), cvErrNone, true, 30},
        {"31st byte", overlong, cvErrOverrun, false, 31},
        {"byte after empty packet", {0x04, 0x00, 0x07}, cvErrPacket, false, 3},
        {"two data bytes", {0x06, 0x02, 0xAA, 0xBB}, cvErrNone, true, 4},
    };
    for (const AssemblyCase& c : cases) {
        SCOPED_TRACE(c.name);
        cvPacket* packet = cvPacket_Create();
        ASSERT_NE(packet, nullptr);
        cvErr last = cvErrNone;
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            last = cvPacket_AddByte(packet, c.bytes[i]);
            // Only the last byte may fail; an earlier failure ends the test through ASSERT, so a
            // broken row cannot report a misleading result.
            if (i + 1 < c.bytes.size()) {
                ASSERT_EQ(last, cvErrNone) << "byte " << i;
            }
        }
        EXPECT_EQ(last, c.lastResult);
        EXPECT_EQ(cvPacket_IsComplete(packet), c.complete);
        // curSize still counts a refused byte: "odd first byte" expects 1 and "byte after empty
        // packet" expects 3.
        EXPECT_EQ(packet->curSize, c.curSize);
        cvPacket_Destroy(&packet);
    }
}

TEST(PacketAssembly, StoresAddressAndDataAndResets) {
    cvPacket* packet = cvPacket_Create();
    // 0x06 is the address and 0x03 the data size, followed by three data bytes; GetCmd then reads
    // the first data byte, 0x10.
    for (uint8_t b : {0x06, 0x03, 0x10, 0x20, 0x30}) ASSERT_EQ(cvPacket_AddByte(packet, b), cvErrNone);
    EXPECT_EQ(packet->address, 6);
    EXPECT_EQ(packet->dataSize, 3);
    EXPECT_EQ(packet->data[2], 0x30);
    uint8_t value = 0;
    EXPECT_EQ(cvPacket_GetCmd(packet, &value), cvErrNone);
    EXPECT_EQ(value, 0x10);
    // Reset must clear the address and the data as well as curSize, so stale bytes cannot look
    // like a new packet.
    EXPECT_EQ(cvPacket_Reset(packet), cvErrNone);
    EXPECT_EQ(packet->curSize, 0);
    EXPECT_EQ(packet->address, 0);
    EXPECT_EQ(packet->data[0], 0);
    cvPacket_Destroy(&packet);
    // Destroy nulls the caller's pointer, so a second Destroy sees null and returns cvErrParam
    // instead of freeing twice.
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(cvPacket_Destroy(&packet), cvErrParam);
    EXPECT_EQ(cvPacket_Destroy(nullptr), cvErrParam);
}

TEST(PacketCreate, LengthLimitsCopyAndInvalidPackets) {
    // The buffer holds 29 bytes, so the length-29 call is refused by the limit and not for lack of
    // source data.
    uint8_t bytes[29] = {};
    cvPacket* full = cvPacket_CreateWithData(4, 28, bytes);
    ASSERT_NE(full, nullptr);
    EXPECT_TRUE(cvPacket_IsComplete(full));
    EXPECT_EQ(cvPacket_CreateWithData(4, 29, bytes), nullptr);
    // A non-zero length with no source data is refused.
    EXPECT_EQ(cvPacket_CreateWithData(4, 1, nullptr), nullptr);

    cvPacket* copy = cvPacket_Copy(full);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->dataSize, 28);
    EXPECT_TRUE(cvPacket_IsComplete(copy));
    cvPacket_Destroy(&copy);

    // A record whose magic was cleared is refused everywhere.
    full->check = 0;
    EXPECT_EQ(cvPacket_Copy(full), nullptr);
    EXPECT_EQ(cvPacket_AddByte(full, 4), cvErrParam);
    EXPECT_EQ(cvPacket_Reset(full), cvErrParam);
    EXPECT_FALSE(cvPacket_IsComplete(full));
    // The magic is put back before Destroy, because every other call above refused the record
    // while it was cleared.
    full->check = CV_PACKET_MAGIC;
    cvPacket_Destroy(&full);
}

TEST(PacketAccessors, MasksAndLengthRequirements) {
    // 0xFF in the second and third bytes shows the masks: the option keeps the low six bits (0x3F)
    // and the index the low five (0x1F).
    const uint8_t data[] = {0x5F, 0xFF, 0xFF};
    struct Case {
        uint8_t length;
        cvErr cmd, option, index;
    };
    // The command needs at least one data byte, the option two and the index three; a shorter
    // packet gives cvErrPacket.
    const Case cases[] = {
        {0, cvErrPacket, cvErrPacket, cvErrPacket},
        {1, cvErrNone, cvErrPacket, cvErrPacket},
        {2, cvErrNone, cvErrNone, cvErrPacket},
        {3, cvErrNone, cvErrNone, cvErrNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.length));
        cvPacket* packet = cvPacket_CreateWithData(4, c.length, data);
        uint8_t value = 0;
        EXPECT_EQ(cvPacket_GetCmd(packet, &value), c.cmd);
        EXPECT_EQ(cvPacket_GetOption(packet, &value), c.option);
        if (c.option == cvErrNone) {
            EXPECT_EQ(value, 0x3F);
        }
        EXPECT_EQ(cvPacket_GetIndex(packet, &value), c.index);
        if (c.index == cvErrNone) {
            EXPECT_EQ(value, 0x1F);
        }
        // A null output pointer is refused whatever the packet length.
        EXPECT_EQ(cvPacket_GetCmd(packet, nullptr), cvErrParam);
        cvPacket_Destroy(&packet);
    }
}
