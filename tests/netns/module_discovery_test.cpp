// Module connection by discovery inside a private namespace pair: simulated
// devices answer TCP/IP discovery on the peer side, modules connect from the
// host side; and the USB / Skylan fallback rules when nothing is found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/cvTrace.h"
#include "device/Entity.h"
#include "device/Module.h"
#include "support/device_module.h"
#include "support/device_sim_process.h"
#include "support/netns.h"

using namespace Tessaro::Corvel;
using netns::Side;

namespace {

TEST(ModuleDiscovery, ConnectsBySerialOrFirstOfModelAndAdoptsTheAddress) {
    NETNS_PAIR_OR_SKIP(net);
    DeviceSimProcess::Options options;
    options.netnsFd = net->fd(Side::Peer);
    DeviceSimProcess first(
        {"--discovery", netns::kPeerAddress, "--serial", "40F5849A", "--module", "6", "--model", "21"},
        options);
    DeviceSimProcess second({"--discovery", netns::kPeerAddress, "--serial", "12345678"}, options);

    cvErr bySerial = cvErrUnknown, byModel = cvErrUnknown, unknown = cvErrUnknown;
    uint8_t adopted = 0;
    uint32_t serialOfModel = 0;
    ASSERT_TRUE(net->run(Side::Host, [&] {
        {
            // Gone before the next connect: links to one IP address are shared.
            Module module(2);
            module.setConfig(devicetest::directConfig());
            bySerial = module.connect(linkTypeTCPIP, 0x40F5849A);
            adopted = module.getModuleAddress();
        }

        Module ofModel(2, true, 17);
        ofModel.setConfig(devicetest::directConfig());
        byModel = ofModel.discoverAndConnect(linkTypeTCPIP, 0);
        SystemClass system;
        system.init(&ofModel, 0);
        system.getSerialNumber(&serialOfModel);

        Module missing(2);
        missing.setConfig(devicetest::directConfig());
        unknown = missing.connect(linkTypeTCPIP, 0x0BADF00D);
    }));
    EXPECT_EQ(bySerial, cvErrNone);
    EXPECT_EQ(adopted, 6);
    EXPECT_EQ(byModel, cvErrNone);
    EXPECT_EQ(serialOfModel, 0x12345678u);
    EXPECT_EQ(unknown, cvErrNotFound);
}

TEST(ModuleDiscovery, FallbackTriesTheOtherTypeOnceWhenAsked) {
    NETNS_PAIR_OR_SKIP(net);
    struct Case {
        linkType type;
        bool fallback;
        const char* trace;  // expected fallback trace, or null for none
    } cases[] = {
        {linkTypeUSB, true, "Executing Fallback: Skylan\n"},
        {linkTypeSkylanClient, true, "Executing Fallback: USB\n"},
        {linkTypeUSB, false, nullptr},
        {linkTypeTCPIP, true, nullptr},
    };
    for (const Case& c : cases) {
        cvErr rc = cvErrUnknown;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(net->run(Side::Host, [&] {
            const int enable = cvCorvelDebuggingEnable, level = cvCorvelDebuggingLevel;
            cvCorvelDebuggingEnable = 1;
            cvCorvelDebuggingLevel = CV_TRACE_LINK;
            Module module(2);
            SkylanConfig config;  // sharing on: no server exists here
            config.fallback = c.fallback;
            module.setConfig(config);
            rc = module.connect(c.type, 0x40F5849A);
            cvCorvelDebuggingEnable = enable;
            cvCorvelDebuggingLevel = level;
        }));
        const std::string out = testing::internal::GetCapturedStdout();
        // Nothing to be found anywhere: a clear error, never success.
        EXPECT_EQ(rc, cvErrNotFound) << c.type;
        if (c.trace != nullptr)
            EXPECT_NE(out.find(c.trace), std::string::npos) << c.type << ": " << out;
        else
            EXPECT_EQ(out.find("Executing Fallback"), std::string::npos) << c.type << ": " << out;
    }
}

}  // namespace
