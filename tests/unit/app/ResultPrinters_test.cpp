// Printed results of the commands: build lists, device tables, token and fingerprint.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/ResultPrinters.h"
#include "common/base/cvDefs.h"
#include "support/app_recording_display.h"

namespace {

using Lines = std::vector<std::string>;

// Builds a device record with fixed module 2, router 0x1A and firmware 2.15.3 build 99528558.
// Every printed row below therefore shows "02", "1A" and "2.15.3 (99528558)"; only the link type,
// serial and model vary.
DeviceInfo Device(linkType type, uint32_t serial, uint32_t model) {
    DeviceInfo device;
    device.spec.type = type;
    device.spec.serialNumber = serial;
    device.spec.module = 2;
    device.spec.router = 0x1A;
    device.spec.model = model;
    device.major = 2;
    device.minor = 15;
    device.patch = 3;
    device.build = 99528558;
    return device;
}

TEST(ResultPrinters, BuildListIsSortedByVersionAndColumnsAreCut) {
    RecordingDisplay display;
    // Versions compare part by part as numbers, so 1.10.0 sorts above 1.2.3 even though it is
    // smaller as text. Rows run newest first and the non-numeric "x" comes last. Both columns are
    // padded to 15 characters and longer values are cut, so the 19-digit build prints as its first
    // 15 digits.
    _display_builds(display, {{"100", "1.2.3"}, {"200", "1.10.0"}, {"1234567890123456789", "x"}}, 0x40F5849A);
    EXPECT_EQ(display.infos, (Lines{"Build List for device [40F5849A]:\n", "Build          \tVersion        ",
                                    "200            \t1.10.0         ", "100            \t1.2.3          ",
                                    "123456789012345\tx              "}));

    RecordingDisplay empty;
    // With no builds a single line is printed, and the serial still shows as eight zero-padded hex
    // digits.
    _display_builds(empty, {}, 0x12);
    EXPECT_EQ(empty.infos, (Lines{"No builds found for device [00000012]"}));
}

TEST(ResultPrinters, DeviceTableRows) {
    DeviceInfo usb = Device(linkTypeUSB, 0x40F5849A, 0);
    DeviceInfo busy = Device(linkTypeUSB, 0x2181F0EE, 0);
    // A USB row with a nonzero error prints the error text in place of the columns.
    busy.error = 5;
    DeviceInfo network = Device(linkTypeTCPIP, 0xD272031D, 0);
    network.error = 5;  // not consulted for network rows
    const uint8_t address[4] = {192, 168, 1, 20};
    // The four bytes are copied in order, so the row shows them as 192.168.1.20.
    memcpy(&network.spec.ipAddress, address, 4);
    const std::string model = cvDefs_GetModelName(0);
    // Pads the model name to the 12-character column; a longer name is kept whole.
    auto pad = [](std::string text) {
        return text + std::string(text.size() < 12 ? 12 - text.size() : 0, ' ');
    };

    RecordingDisplay display;
    // USB and network rows are all printed in list order, under a header that names the type
    // passed in.
    _display_device_list(display, {usb, busy, network}, linkTypeTCPIP);
    EXPECT_EQ(
        display.infos,
        (Lines{"Discovered Devices: (TCPIP)",
               "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]",
               "    40F5849A  02       1A      " + pad(model) + "   2.15.3 (99528558)",
               "    2181F0EE  [Error (5): Is someone else connected to this device?]",
               "    D272031D  02       1A      " + pad(model) + "   2.15.3 (99528558) [192.168.1.20]"}));

    RecordingDisplay usbOnly;
    _display_device_list(usbOnly, {}, linkTypeUSB);
    EXPECT_EQ(usbOnly.infos, (Lines{"Discovered Devices: (USB)", "    No devices found."}));
    RecordingDisplay unknown;
    // A type of 0 is headed "(Unknown)", and the column header still follows it.
    _display_device_list(unknown, {usb}, 0);
    EXPECT_EQ(unknown.infos.at(0), "Discovered Devices: (Unknown)");
    EXPECT_EQ(unknown.infos.at(1),
              "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]");
}

TEST(ResultPrinters, FingerprintAndToken) {
    RecordingDisplay display;
    // Each fingerprint word prints as eight zero-padded hex digits inside brackets; the token is
    // printed as given.
    _display_fingerprint(display, Fingerprint{0x44, 0x33, 0x22, 0x11});
    _display_jwt(display, "a.b.c");
    EXPECT_EQ(display.infos, (Lines{"[ 00000044 00000033 00000022 00000011 ]", "a.b.c"}));
}

}  // namespace
