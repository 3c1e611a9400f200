// Lines of several devices in one run: each carries its serial number, an error keeps its own cause
// when another device's error comes in between, and the summary table has one row per device.
#include "app/DeviceConsole.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/UpdateMany.h"

namespace {

TEST(DeviceConsole, EachErrorKeepsItsOwnCauseAcrossDevices) {
    ErrorCountingDisplay display;
    DeviceConsole console(display, {0x40F5849A, 0x2181F0EE});
    {
        DeviceDisplay first(console, 0);
        DeviceDisplay second(console, 1);
        first.message(UpdaterDisplayInterface::error, "Failed to connect to module [%08X]", 0x40F5849Au);
        second.message(UpdaterDisplayInterface::error, "Failed to load bird file");
        second.cause("%s", "fw.bird: empty file");
        first.cause("%s", "TCP connection to 10.0.4.17:9870: Connection refused");
        first.message(UpdaterDisplayInterface::info, "%s", "after");
    }  // the second device's error is shown when its display goes
    console.Finish();

    ASSERT_EQ(display.Errors().size(), 2u);
    EXPECT_EQ(display.Errors()[0].message, "40F5849A: Failed to connect to module [40F5849A]");
    EXPECT_EQ(display.Errors()[0].cause, "40F5849A: TCP connection to 10.0.4.17:9870: Connection refused");
    EXPECT_EQ(display.Errors()[1].message, "2181F0EE: Failed to load bird file");
    EXPECT_EQ(display.Errors()[1].cause, "2181F0EE: fw.bird: empty file");
}

TEST(DeviceConsole, SummaryHasOneRowPerDevice) {
    std::vector<DeviceRunResult> results(3);
    results[0].started = results[0].succeeded = true;
    results[0].link = "TCP/IP 127.0.0.1:4001";
    results[0].outcome.buildBefore = 1234;
    results[0].outcome.buildAfter = 1300;
    results[0].seconds = 2.34;
    results[1].started = true;
    results[1].link = "USB";
    results[1].outcome.buildBefore = 1234;
    results[2].link = "-";

    const std::vector<std::string> lines = DeviceSummaryLines({0x40F5849A, 0x2181F0EE, 0x12345678}, results);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Serial    Link                   Build           Seconds  Result");
    EXPECT_EQ(lines[1], "40F5849A  TCP/IP 127.0.0.1:4001  1234 -> 1300        2.3  updated");
    EXPECT_EQ(lines[2], "2181F0EE  USB                    1234 -> -           0.0  failed");
    EXPECT_EQ(lines[3], "12345678  -                      - -> -              0.0  not started");
}

}  // namespace
