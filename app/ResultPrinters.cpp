/*
 * Formats command results as info-level lines on the given display: a build list, a table of
 * discovered devices, a token and a fingerprint. Each printer writes only through display.message,
 * so the display decides where the lines go. The device table's header and its rows share fixed
 * column widths, and an IP address column is added only when the listed link type is not USB.
 */
#include "app/ResultPrinters.h"

#include "common/base/cvDefs.h"
#include "server/UpdateServerRequest.h"

namespace {
constexpr UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::info;

// Names the link type in the table heading; any value other than USB and TCPIP prints as Unknown.
const char* link_type_name(linkType type) {
    switch (type) {
        case linkTypeUSB:
            return "USB";
        case linkTypeTCPIP:
            return "TCPIP";
        default:
            return "Unknown";
    }
}
}  // namespace

void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serial) {
    if (builds.empty()) {
        display.message(kInfo, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(kInfo, "Build List for device [%08X]:\n", serial);
    // %-15.15s pads and cuts each column to exactly 15 characters, so a longer build or version
    // string is shortened rather than pushing the table out of line.
    display.message(kInfo, "%-15.15s\t%-15.15s", "Build", "Version");
    // Rows follow the order SortBuildsByVersion returns, not the order of the builds argument.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(kInfo, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type) {
    display.message(kInfo, "Discovered Devices: (%s)", link_type_name(type));
    if (devices.empty()) {
        display.message(kInfo, "    No devices found.");
        return;
    }
    // The IP column is added to the header for any type but USB, while a row prints an address
    // only when its own spec says TCPIP.
    display.message(kInfo, "    Device    Module   Router  Model          Firmware Version (Build)%s",
                    type == linkTypeUSB ? "" : "   [IP address]");
    for (const DeviceInfo& device : devices) {
        const linkSpec& spec = device.spec;
        const char* model = cvDefs_GetModelName(spec.model);
        if (spec.type == linkTypeTCPIP) {
            // Reads the address as four bytes in memory order and prints each as a decimal, first
            // byte first.
            const auto* address = reinterpret_cast<const uint8_t*>(&spec.ipAddress);
            display.message(kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u) [%d.%d.%d.%d]",
                            spec.serialNumber, spec.module, spec.router, model, device.major, device.minor,
                            static_cast<int>(device.patch), device.build, address[0], address[1], address[2],
                            address[3]);
        } else if (device.error != 0) {
            display.message(kInfo, "    %08X  [Error (%d): Is someone else connected to this device?]",
                            spec.serialNumber, static_cast<int>(device.error));
        } else {
            display.message(kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u)", spec.serialNumber,
                            spec.module, spec.router, model, device.major, device.minor,
                            static_cast<int>(device.patch), device.build);
        }
    }
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
    display.message(kInfo, "%s", token.c_str());
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    // Each of the four 32-bit words prints as 8 upper-case hex digits, zero padded.
    display.message(kInfo, "[ %08X %08X %08X %08X ]", fingerprint.word0, fingerprint.word1, fingerprint.word2,
                    fingerprint.word3);
}
