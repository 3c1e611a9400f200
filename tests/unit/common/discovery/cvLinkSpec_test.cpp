// Link specifiers and the small discovery helpers that need no network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include "common/discovery/cvDiscovery.h"
#include "common/discovery/cvLinkSpec.h"

namespace {

TEST(LinkSpec, CreateCopyDestroy) {
    EXPECT_EQ(cvLinkSpec_Create(0), nullptr);
    EXPECT_EQ(cvLinkSpec_Create(5), nullptr);

    linkSpec* spec = cvLinkSpec_Create(linkTypeSkylanClient);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, linkTypeSkylanClient);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(spec);
    for (size_t i = 4; i < sizeof *spec; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;

    // The record goes over the network as it is: the address first octet first
    // at offset 24, the port in host order at offset 28.
    spec->serialNumber = 0x40F5849A;
    inet_pton(AF_INET, "10.77.0.2", &spec->ipAddress);
    spec->ipPort = 0x1234;
    EXPECT_EQ(bytes[24], 10);
    EXPECT_EQ(bytes[27], 2);
    uint16_t port;
    memcpy(&port, bytes + 28, sizeof port);
    EXPECT_EQ(port, 0x1234);

    linkSpec* copy = cvLinkSpec_Copy(spec);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, spec, sizeof *spec), 0);
    EXPECT_EQ(cvLinkSpec_Copy(nullptr), nullptr);

    EXPECT_EQ(cvLinkSpec_Destroy(&copy), cvErrNone);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(cvLinkSpec_Destroy(&copy), cvErrParam);
    EXPECT_EQ(cvLinkSpec_Destroy(nullptr), cvErrParam);
    cvLinkSpec_Destroy(&spec);
}

TEST(DiscoveryHelpers, AddressTextNeedsSixteenBytes) {
    uint32_t address;
    inet_pton(AF_INET, "255.255.255.254", &address);
    char text[CV_DISCOVERY_IPV4_TEXT_SIZE];
    EXPECT_EQ(cvDiscovery_ConvertIPv4Interface(address, text, sizeof text - 1), 0u);
    EXPECT_EQ(cvDiscovery_ConvertIPv4Interface(address, nullptr, sizeof text), 0u);
    EXPECT_EQ(cvDiscovery_ConvertIPv4Interface(address, text, sizeof text), 15u);
    EXPECT_STREQ(text, "255.255.255.254");
    EXPECT_EQ(cvDiscovery_GetIPv4Interfaces(nullptr, 10), 0u);
}

TEST(DiscoveryHelpers, NothingIsFoundWithoutACallbackOrForOtherTypes) {
    // Neither call may touch the network: no callback, and types with no discovery.
    EXPECT_EQ(cvDiscovery_EnumerateModules(linkTypeTCPIP, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(cvDiscovery_FindModule(linkTypeSerial, 1, 0), nullptr);
    EXPECT_EQ(cvDiscovery_FindFirstModule(7, 0), nullptr);
}

}  // namespace
