// Shared C definitions: model names, version words, library version, UEI
// byte order and packet classification, mutex mapping.
#include "common/base/cvDefs.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "common/base/cvMutex.h"
#include "common/packet/cvUEI.h"
#include "common/base/cvVersion.h"

// Index 6 falls in a gap of the table and 27 falls past its end; both give "Unknown".
TEST(ModelName, TableAndUnknown) {
    EXPECT_STREQ(cvDefs_GetModelName(4), "Alder");
    EXPECT_STREQ(cvDefs_GetModelName(26), "Pinyon");
    EXPECT_STREQ(cvDefs_GetModelName(6), "Unknown");
    EXPECT_STREQ(cvDefs_GetModelName(27), "Unknown");
}

TEST(VersionWord, PackAndParse) {
    struct Case {
        uint8_t major, minor, patch;
        uint32_t word;
        bool legacy;
    };
    // Each row pairs a version with its packed word and whether that word uses the legacy format.
    // Here 2.14.5 and 1.10.200 pack as legacy while 2.15.0 and 3.0.7 do not, and every word parses
    // back to the parts it came from.
    const Case cases[] = {
        {2, 14, 5, 0x2E000005, true},
        {2, 15, 0, 0x2F020F00, false},
        {3, 0, 7, 0x2F030007, false},
        {1, 10, 200, 0x1A0000C8, true},
    };
    for (const Case& c : cases) {
        // Tags each failure with the word of its row, since otherwise the loop would hide which
        // case failed.
        SCOPED_TRACE(c.word);
        EXPECT_EQ(cvVersion_Pack(c.major, c.minor, c.patch), c.word);
        EXPECT_EQ(cvVersion_IsLegacyFormat(c.word), c.legacy);
        EXPECT_EQ(cvVersion_ParseMajor(c.word), c.major);
        EXPECT_EQ(cvVersion_ParseMinor(c.word), c.minor);
        EXPECT_EQ(cvVersion_ParsePatch(c.word), c.patch);
    }
    // The legacy patch is 24 bits wide.
    EXPECT_EQ(cvVersion_ParsePatch(0x1A001234), 4660u);
    char text[16];
    // The legacy word prints as major.minor.patch with the full patch, giving "1.10.4660".
    cvVersion_ParseString(0x1A001234, text, sizeof text);
    EXPECT_STREQ(text, "1.10.4660");
    char tiny[4];
    // "2.15.0" does not fit in four bytes, so it is cut to three characters plus the terminator,
    // giving "2.1".
    cvVersion_ParseString(0x2F020F00, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "2.1");
}

TEST(VersionWord, Compare) {
    // The first three arguments are checked against the last three. Equal versions count as at
    // least, and a higher major wins whatever the lower parts hold, as 2.0.0 against 1.255.255
    // shows.
    EXPECT_TRUE(cvVersion_IsAtLeastCompare(1, 2, 3, 1, 2, 3));
    EXPECT_FALSE(cvVersion_IsAtLeastCompare(1, 2, 3, 1, 3, 0));
    EXPECT_TRUE(cvVersion_IsAtLeastCompare(2, 0, 0, 1, 255, 255));
}

TEST(LibraryVersion, StringFeaturesAndAtLeast) {
    const std::string expected = std::to_string(cvVersion_GetMajor()) + "." +
                                 std::to_string(cvVersion_GetMinor()) + "." +
                                 std::to_string(cvVersion_GetPatch());
    EXPECT_EQ(cvVersion_GetString(), expected);
    // Repeated calls return the same text.
    EXPECT_EQ(cvVersion_GetString(), cvVersion_GetString());
    EXPECT_TRUE(cvVersion_IsAtLeast(cvVersion_GetMajor(), cvVersion_GetMinor(), cvVersion_GetPatch()));
    // Raising only the patch by one makes the library version fall short.
    EXPECT_FALSE(cvVersion_IsAtLeast(cvVersion_GetMajor(), cvVersion_GetMinor(), cvVersion_GetPatch() + 1));
    EXPECT_TRUE(cvVersion_HasFeature("VERSION"));
    // Feature names match only in full: a prefix is not a feature, and neither is a null name.
    EXPECT_FALSE(cvVersion_HasFeature("VERSIO"));
    EXPECT_FALSE(cvVersion_HasFeature(nullptr));
    // The list is allocated for the caller and released with cvVersion_DestroyFeatureList, which
    // also nulls the pointer.
    char* list = cvVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    cvVersion_DestroyFeatureList(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(UEIByteOrder, BigEndianRoundTrip) {
    uint8_t bytes[4];
    // Stores the most significant byte first, so 0x12345678 becomes 12 34 56 78.
    cvUEI_StoreInt(bytes, 0x12345678);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[3], 0x78);
    EXPECT_EQ(cvUEI_RetrieveInt(bytes), 0x12345678u);
    cvUEI_StoreShort(bytes, 0xABCD);
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(cvUEI_RetrieveShort(bytes), 0xABCD);
    uint32_t words[2];
    const uint8_t raw[8] = {0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF};
    memcpy(words, raw, sizeof raw);
    // Converts two big-endian words in place, so the bytes 00 00 00 01 read as 1 on this host.
    cvUEI_ModifyIntBuffer(words, 2);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 0xDEADBEEFu);
}

TEST(UEIClassify, CommandBytesAndSequence) {
    const uint8_t stream[] = {3, 0x01, 0x41, 0, 0x85};
    // The test expects this payload to count as a UEI stream packet with sequence 5, its continue
    // flag set, and not a full packet.
    cvPacket* packet = cvPacket_CreateWithData(4, sizeof stream, stream);
    EXPECT_TRUE(cvUEI_isUEIPayload(packet));
    EXPECT_TRUE(cvUEI_isStreamPacket(packet));
    EXPECT_EQ(cvUEI_getBytesSequence(packet), 5);
    EXPECT_TRUE(cvUEI_getBytesContinue(packet));
    EXPECT_FALSE(cvUEI_getBytesFullPacket(packet));
    cvPacket_Destroy(&packet);

    // Each of these first bytes marks a payload that is neither UEI nor a stream packet.
    for (uint8_t command : {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175}) {
        const uint8_t data[] = {command, 0, 0x40, 0, 0};
        cvPacket* p = cvPacket_CreateWithData(4, sizeof data, data);
        EXPECT_TRUE(cvUEI_isNotUEIPayload(p)) << int(command);
        EXPECT_FALSE(cvUEI_isStreamPacket(p)) << int(command);
        cvPacket_Destroy(&p);
    }
    // A null packet is neither UEI nor non-UEI, so the two checks are not simple opposites.
    EXPECT_FALSE(cvUEI_isNotUEIPayload(nullptr));
    EXPECT_FALSE(cvUEI_isUEIPayload(nullptr));
    cvPacket* empty = cvPacket_Create();
    // A packet with no data reads as sequence 0 with no continue flag.
    EXPECT_EQ(cvUEI_getBytesSequence(empty), 0);
    EXPECT_FALSE(cvUEI_getBytesContinue(empty));
    cvPacket_Destroy(&empty);
}

TEST(Mutex, IdentifierLimitAndResultMapping) {
    const std::string longest(255, 'm');
    // 255 characters is the longest identifier accepted; 256 makes creation fail with nullptr.
    cvMutex* mutex = cvMutex_Create(longest.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(cvMutex_Identifier(mutex), longest);
    EXPECT_EQ(cvMutex_Create(std::string(256, 'm').c_str()), nullptr);

    EXPECT_EQ(cvMutex_Lock(mutex), cvErrNone);
    // Try-lock on a mutex this thread already holds reports cvErrBusy instead of locking again.
    EXPECT_EQ(cvMutex_TryLock(mutex), cvErrBusy);
    EXPECT_EQ(cvMutex_Unlock(mutex), cvErrNone);
    // Destroy clears the caller's pointer, and a null mutex is refused with cvErrParam.
    EXPECT_EQ(cvMutex_Destroy(&mutex), cvErrNone);
    EXPECT_EQ(mutex, nullptr);
    EXPECT_EQ(cvMutex_Lock(nullptr), cvErrParam);

    // With no name the mutex is still created, and it reports an empty identifier.
    cvMutex* unnamed = cvMutex_Create(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(cvMutex_Identifier(unnamed), "");
    cvMutex_Destroy(&unnamed);
}
