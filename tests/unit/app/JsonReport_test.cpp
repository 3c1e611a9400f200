// The --json document: device rows as data, and the error object taken from the lines shown.
#include "app/JsonReport.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using nlohmann::json;

// Serial numbers appear as eight upper-case hex digits; a USB row has null address and
// routerSerial, and a set error gives both the numeric code and a text.
TEST(JsonReportTest, DeviceRows) {
    DeviceInfo usb;
    usb.spec.type = linkTypeUSB;
    usb.spec.serialNumber = 0x0BADBEEF;
    usb.spec.model = 17;
    usb.error = cvErrBusy;
    json row = JsonReport::DeviceJson(usb);
    EXPECT_EQ(row["serial"], "0BADBEEF");
    EXPECT_EQ(row["link"], "USB");
    EXPECT_TRUE(row["address"].is_null());
    EXPECT_TRUE(row["routerSerial"].is_null());
    EXPECT_EQ(row["error"], cvErrBusy);
    EXPECT_TRUE(row["errorText"].is_string());

    DeviceInfo routed;
    routed.spec.type = linkTypeTCPIP;
    routed.spec.serialNumber = 0x12345678;
    routed.spec.routerSerialNumber = 0xD272031D;
    routed.spec.module = 4;
    routed.spec.router = 2;
    routed.spec.ipAddress = 0x0100007F;
    routed.spec.ipPort = 9870;
    routed.networkAddress = 4;
    routed.major = 2;
    routed.minor = 16;
    routed.patch = 3;
    routed.build = 1300;
    row = JsonReport::DeviceJson(routed);
    EXPECT_EQ(row["address"], "127.0.0.1:9870");
    EXPECT_EQ(row["routerSerial"], "D272031D");
    EXPECT_EQ(row["version"], "2.16.3");
    // busAddress comes from networkAddress, and errorText is null because no error was set on this
    // row.
    EXPECT_EQ(row["busAddress"], 4);
    EXPECT_TRUE(row["errorText"].is_null());
}

TEST(JsonReportTest, ErrorObjectIsTheFirstErrorWithItsCause) {
    // The display writes its lines to stderr; keep them out of the test's output.
    FILE* saved = freopen("/dev/null", "w", stderr);
    ASSERT_NE(saved, nullptr);
    // Each error line collects the causes that follow it: the first error's two causes are joined
    // with "; ", and the second error, having none, gets a null cause.
    ErrorCountingDisplay display;
    display.message(UpdaterDisplayInterface::error, "Failed to load bird file");
    display.cause("%s: %s", "/x.bird", "No such file or directory");
    display.cause("second cause");
    display.warning("just a warning");
    display.message(UpdaterDisplayInterface::error, "later error");

    JsonReport report;
    report.Ran("update");
    // A nonzero exit status makes the report fail: ok is false and the error object is the first
    // error with its cause.
    json failed = report.Document(1, display);
    EXPECT_EQ(failed["error"]["message"], "Failed to load bird file");
    EXPECT_EQ(failed["error"]["cause"], "/x.bird: No such file or directory; second cause");
    ASSERT_EQ(failed["errors"].size(), 2u);
    EXPECT_TRUE(failed["errors"][1]["cause"].is_null());
    EXPECT_EQ(failed["warnings"], json::array({"just a warning"}));
    EXPECT_EQ(failed["commands"], json::array({"update"}));
    EXPECT_FALSE(failed["ok"]);

    // Error lines in a run that still succeeded do not make an error object.
    json succeeded = report.Document(0, display);
    EXPECT_TRUE(succeeded["error"].is_null());
    EXPECT_EQ(succeeded["errors"].size(), 2u);
}

}  // namespace
