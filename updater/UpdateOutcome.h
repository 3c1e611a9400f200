// What one -U did, as data: app/ prints it as lines, as JSON or in a summary table.
#pragma once

#include <cstdint>
#include <string>

struct UpdateOutcome {
    uint32_t serial = 0;
    std::string link;     // "USB", "TCP/IP" or "router"; empty until connected
    std::string address;  // the TCP/IP address, or the router's serial number, when there is one
    uint32_t buildBefore = 0;
    std::string versionBefore;
    uint32_t buildAfter = 0;  // read back from the device after the reboot; 0 when not confirmed
    std::string versionAfter;
    uint32_t buildSent = 0;   // the image's build
    double seconds = 0;
    bool verified = false;    // the device came back running buildSent
    bool succeeded = false;
    std::string error;        // the first error line shown, and its cause line, on failure
    std::string cause;
};
