/*
 * Writes the help text to stderr and the version and notice lines to a display. _display_usage
 * always prints the short form with the program name and, only when full is set, adds the
 * parameter list, the extended block if extended is also set, the samples and the text on runs
 * over several devices. Inside the extended block, the update server's default address is printed
 * between its two halves with printf, so it lines up under the option descriptions. The other
 * texts are raw string literals printed as they stand.
 */
#include "app/Usage.h"

#include <cstdio>
#include <string>

#include "server/ServerDefaults.h"
#include "updater_version.h"

namespace {
// The short usage is a printf format; its one %s is the program name.
const char kShortUsage[] = R"USAGE(
Application Usage:
%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]
    [-d serial_num]
    [-t transport] [-r router_serial]
    [-s serial_port] [-o baud_rate]

  Corvel Update and Maintenance Application
    -H -h or --help for full usage information.

)USAGE";

// Printed with fputs, not as a format, so its text may contain percent signs without escaping
// them.
const char kParameterText[] = R"USAGE(  Parameters to commands:
     -i <tessaro_directory>  - The Tessaro directory used for storage of 
                                firmware files. [Default: ~/.tessaro ].
     -b <build number>        - Build version of the firmware to transfer.
                                [Default: latest version available].
     -d <device>              - Device serial number of the device to access.
     -t <transport type>      - communications method [USB,TCP,RECOVER].
     -f <bird file>           - Firmware file to be transferred to device.
     -r <router serial>       - indirect connection through router device
     -s <serial port>         - name of serial port to use for recovery
     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,
                                19200, 38400, 57600, 115200, 230400)
  Commands:
     -B                       - list the Builds available for given device.

     -L                       - list the local Builds available for given device.

     -D                       - Discover devices that are currently connected.

     -G                       - Get build file from the Tessaro server and
                                store on local machine for download to device.
                                Must specify a specific device ["-d" option].
                                Default is to obtain the latest build for the
                                given device, override with "-b" option.

     -U                       - Update the firmware on device specified.
                                Must specify a specific device ["-d" option].
                                Default is to download the latest build for the
                                given device, override with "-b" option or
                                specify specific BIRD file using "-f" option.
     -J                       - Get a JWT containing the devices software features
     -H or -h                 - Display extended usage information.

)USAGE";

// The update server's default address is inserted after the -u entry.
const char kExtendedTextHead[] = R"USAGE(  Extended Parameters:
     -e                       - echoing of bytes enabled during recovery.

     -l 'log message'         - message to place in device history log
     -k <filename>            - log messages written into given filename
                                Default:[APP.log]
     -u <host:port>           - The hostname and port of the update server
)USAGE";
// Printed right after the server default line, so the two halves and that line read as one table.
const char kExtendedTextTail[] = R"USAGE(  Extended Commands:
     -I                       - View stored device information.
                                Must either use DISCOVER command ["-D"] or
                                specify a specific device ["-d" option].

     -OVERRIDE                - Override the model checks for BIRD firmware files.
                                This option should only be used when authorized by
                                Tessaro development engineers.

     -N                       - Get fingerprint from a device, requires -s

     -X <BIT_MASK>            - Bitmask for Logging
                                DEBUG_Updater       0x00000001
                                DEBUG_History       0x00000002
                                DEBUG_Attributes    0x00000004
                                DEBUG_BirdFile      0x00000008
                                DEBUG_Network       0x00000010
                                DEBUG_ServerComm    0x00000020

                                DEBUG_Network       0x00000100
                                DEBUG_Network_SR    0x00000200
                                DEBUG_Network_FIRM  0x00000400

                                DEBUG_NXPSerial     0x00001000
                                DEBUG_NXPSerial_E   0x00002000
                                DEBUG_NXPSerial_SR  0x00004000

                                DEBUG_APP           0x00010000

                                DEBUG_iMXSerial     0x10000000

     -C                       - Check the given BIRDFILE

)USAGE";
// Aligns the default under the descriptions of the option table.
constexpr int kDescriptionColumn = 32;

// Also printed with fputs; the sample lines are shown as written, without the program name in
// front of them.
const char kSamplesText[] = R"USAGE( Sample usage:

-D                             Discover all devices connected by either USB or TCPIP.
                               Records the device information into the settings for that device.

-D -t USB                      Discover all the devices connected by USB. Records the
                               device information into the settings for that device.

-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)

-G -d 40F5849A                 Get the latest firmware for the given device.
                               Downloads the firmware file into the updater specific device directory.

-U -d 40F5849A                 Update the firmware on the specific device.
                               Without other options, this command will try to locate
                               the latest firmware version to be used for updating the device.

-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.
                               Downloads the firmware file into the updater's specific
                               device directory with the build number as the filename.

-G -U -d 40F5849A              Get the latest firmware for the given device.
                               Downloads the firmware file into the updater specific
                               device directory. After download, update the firmware
                               using the latest release.

-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface
                               in communicating with the device to install the latest firmware.

 Sample usage for network discovery and updates:

-D -r D272031D                 Discover all devices connected to the I2C Corvel network
                               of the given routing device D272031D.

-G -U -d 2181F0EE -r D272031D
                               Get and Update to the latest firmware for device 2181F0EE
                               indirectly through routing device D272031D.

)USAGE";

// Several devices in one run, after the samples.
const char kSeveralDevicesText[] = R"USAGE( Several devices in one run:

-U -d 40F5849A,2181F0EE        Update each device on its own thread, lines prefixed with its
                               serial number; a summary table ends the run, which exits 0 only
                               when every device was updated. Also -G -U with a list.

--host <address[:port]>,...    One TCP/IP address per serial number of -d, in the same order.

--jobs <N>                     Update at most N devices at once [Default: all of them].

-U --watch                     Update each device that appears on USB, one after another,
                               with one result line each, until Ctrl-C.

)USAGE";
}  // namespace

// extended has an effect only when full is set; e.g. (true, false) prints only the short usage,
// and (false, true) prints the short usage, parameters, samples and several-device text.
void _display_usage(bool extended, bool full) {
    // kShortUsage is itself the format, so its single %s takes PROGRAM_NAME; any further
    // conversion added to that text would have no argument to read.
    fprintf(stderr, kShortUsage, PROGRAM_NAME);
    // Without full the function stops after the short usage, whatever extended says.
    if (!full) return;
    // The standard parameters and commands come before the extended block, so the extended options
    // follow them.
    fputs(kParameterText, stderr);
    if (extended) {
        fputs(kExtendedTextHead, stderr);
        // %*s with an empty string prints kDescriptionColumn blanks, 32 here, so "Default:" starts
        // under the descriptions; e.g. host h and port 80 give 32 blanks and then Default: h:80.
        fprintf(stderr, "%*sDefault: %s:%u\n", kDescriptionColumn, "", UPDATE_SERVER_HOST,
                UPDATE_SERVER_PORT);
        fputs(kExtendedTextTail, stderr);
    }
    // The samples and the several-device text close every full listing, with or without the
    // extended block.
    fputs(kSamplesText, stderr);
    fputs(kSeveralDevicesText, stderr);
}

// Rebuilt on each call from the version macro and the compile date; _display_app_version puts it
// in parentheses after the program name.
std::string AppVersionText() {
    // __DATE__ is "Mmm dd yyyy" with the day padded by a blank.
    return std::string("Version: ") + UPDATER_VERSION_TEXT + " " + __DATE__;
}

void _display_app_version(UpdaterDisplayInterface& display) {
    // Goes to the display at info level, unlike the usage, which is written straight to stderr.
    display.message(UpdaterDisplayInterface::info, "%s (%s)", PROGRAM_NAME, AppVersionText().c_str());
}

void _display_notice(UpdaterDisplayInterface& display) {
    // A fixed one-line notice at info level, with no arguments.
    display.message(UpdaterDisplayInterface::info, "Firmware maintenance for Corvel devices (Tessaro)");
}
