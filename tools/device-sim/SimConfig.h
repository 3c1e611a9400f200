// Configuration of a simulator run: which devices it plays and how they behave.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

// One simulated device. Top-level devices use the transport fields; devices
// behind a router use i2cAddress.
struct DeviceSpec {
    uint32_t serial = 0x40F5849A;
    uint8_t model = 17;
    uint8_t module = 2;
    uint8_t router = 0;
    uint32_t version = 0x2F020F00;  // 2.15.0
    uint32_t build = 1000;
    std::optional<uint32_t> newVersion;  // reported after a reboot that follows a WRITE
    std::optional<uint32_t> newBuild;
    std::array<uint32_t, 4> recoveryIds{0x11, 0x22, 0x33, 0x44};

    uint16_t blockSize = 256;
    uint32_t loadBase = 0x10000000;
    uint32_t flashBase = 0;
    uint32_t flashSize = 0;  // 0: every address is writable
    int loadDelayMs = 300;
    int rebootDelayMs = 300;
    int dropAfterMs = 50;  // lets the last reply leave before the link goes
    bool loadDrops = true;
    // With a dropping LOAD: answer 5F 02 on the old link before it drops
    // ("before"), or announce 5F 02 on the first link after coming back ("after").
    bool loadReplyBefore = false;
    bool loadDefaultSerial = false;  // the loader comes back under 0xFCFCBAFB
    int heartbeatMs = 0;
    std::vector<std::string> faults;  // control-channel fault commands applied at start

    // Top-level only.
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;
    bool pty = false;
    int maxLinks = 1;

    // Routed only.
    uint8_t i2cAddress = 0;
};

struct TopDeviceSpec {
    DeviceSpec device;
    std::vector<DeviceSpec> routed;
};

struct SimOptions {
    std::vector<TopDeviceSpec> devices;
    uint16_t controlPort = 0;
    std::string deviceDir;           // where pty nodes are linked; CORVEL_DEVICE_DIR by default
    std::string discoveryInterface;  // empty: discovery off
    std::string dumpPath;            // written at exit when set
    int streamMs = 100;
    bool verbose = false;
};

// Packs a version as the device reports it (current layout from 2.15 on).
uint32_t packVersion(unsigned major, unsigned minor, unsigned patch);

// Parses the command line (and any description file it names). Throws
// std::runtime_error with a message naming the bad argument.
SimOptions parseCommandLine(int argc, char** argv);

// Parses a description file into options (exposed for the command line).
void loadDescriptionFile(const std::string& path, SimOptions& options);

std::string usageText();

}  // namespace devsim
