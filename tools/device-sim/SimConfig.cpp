/*
 * Builds SimOptions from the command line and from description files. Files are read as each
 * --config is met. Their keys belong to the global section until the first [device], then to the
 * latest [device] or [routed] section. Command-line settings are held back and applied after every
 * file, with device keys going to the first device. Final passes then set each routed device's
 * router, check I2C addresses and require a device directory for any pty. Every error is a
 * std::runtime_error whose text is meant for the user.
 */
#include "SimConfig.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace devsim {

namespace {

// Strips spaces, tabs and line ends from both ends; text that is all whitespace becomes "".
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Base 0 lets stoul read 0x for hex and a leading 0 for octal, so "0x10" and "020" both give 16. A
// leading '-' is rejected outright because stoul would wrap it into a large value. used must cover
// the whole text, so "12abc" is rejected rather than read as 12. The value must also be at most
// max.
unsigned long parseNumber(const std::string& key, const std::string& text, unsigned long max, int base = 0) {
    if (text.empty()) throw std::runtime_error(key + ": missing value");
    size_t used = 0;
    unsigned long value = 0;
    try {
        if (text[0] == '-') throw std::invalid_argument("negative");
        value = std::stoul(text, &used, base);
    } catch (const std::exception&) {
        throw std::runtime_error(key + ": not a number: '" + text + "'");
    }
    if (used != text.size()) throw std::runtime_error(key + ": not a number: '" + text + "'");
    if (value > max) throw std::runtime_error(key + ": value out of range: '" + text + "'");
    return value;
}

// A 0x or 0X prefix is stripped only when digits follow. The rest is read as hex, and the 8-digit
// limit keeps it within 32 bits; for example, "0x1A2B" gives 0x1A2B.
uint32_t parseSerial(const std::string& key, const std::string& text) {
    std::string digits = text;
    if (digits.size() > 2 && (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0))
        digits = digits.substr(2);
    if (digits.empty() || digits.size() > 8) throw std::runtime_error(key + ": serial needs 1-8 hex digits");
    return static_cast<uint32_t>(parseNumber(key, digits, 0xFFFFFFFFul, 16));
}

// Accepts only even values from 2 to 254, so 0, 7 and 256 all fail.
uint8_t parseEvenAddress(const std::string& key, const std::string& text) {
    const auto value = parseNumber(key, text, 254);
    if (value == 0 || (value & 1)) throw std::runtime_error(key + ": module addresses are even and non-zero");
    return static_cast<uint8_t>(value);
}

uint32_t parseVersion(const std::string& key, const std::string& text) {
    if (text.find('.') == std::string::npos)
        return static_cast<uint32_t>(parseNumber(key, text, 0xFFFFFFFFul));
    std::istringstream in(text);
    std::string part;
    unsigned parts[3] = {0, 0, 0};
    int count = 0;
    while (std::getline(in, part, '.')) {
        if (count == 3) throw std::runtime_error(key + ": version is major.minor.patch");
        parts[count++] = static_cast<unsigned>(parseNumber(key, part, 255));
    }
    if (count != 3) throw std::runtime_error(key + ": version is major.minor.patch");
    return packVersion(parts[0], parts[1], parts[2]);
}

bool parseBool(const std::string& key, const std::string& text) {
    if (text == "1" || text == "yes" || text == "true" || text == "on") return true;
    if (text == "0" || text == "no" || text == "false" || text == "off") return false;
    throw std::runtime_error(key + ": expected yes or no");
}

// Allows 0 to 3,600,000 ms, which is one hour.
int parseMs(const std::string& key, const std::string& text) {
    return static_cast<int>(parseNumber(key, text, 3600 * 1000));
}

// Each field is trimmed and an empty middle field is kept, so "a,,b" gives three parts. getline
// returns no trailing empty field, so "a,b," gives two.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) parts.push_back(trim(part));
    return parts;
}

// Applies one device setting; returns false for a key that is not a device key.
bool applyDeviceKey(DeviceSpec& device, const std::string& key, const std::string& value) {
    // [device] and [routed] sections and the command line all use these keys, so routed devices
    // accept the same settings.
    if (key == "serial")
        device.serial = parseSerial(key, value);
    else if (key == "model")
        device.model = static_cast<uint8_t>(parseNumber(key, value, 255));
    else if (key == "module")
        device.module = parseEvenAddress(key, value);
    else if (key == "router")
        device.router = static_cast<uint8_t>(parseNumber(key, value, 254));
    else if (key == "version")
        device.version = parseVersion(key, value);
    else if (key == "build")
        device.build = static_cast<uint32_t>(parseNumber(key, value, 0xFFFFFFFFul));
    else if (key == "new-version")
        device.newVersion = parseVersion(key, value);
    else if (key == "new-build")
        device.newBuild = static_cast<uint32_t>(parseNumber(key, value, 0xFFFFFFFFul));
    else if (key == "recovery-ids") {
        const auto parts = split(value, ',');
        // Exactly four values must be given, filling recoveryIds[0] to [3] in order.
        if (parts.size() != 4) throw std::runtime_error(key + ": four comma-separated numbers expected");
        for (size_t i = 0; i < 4; ++i)
            device.recoveryIds[i] = static_cast<uint32_t>(parseNumber(key, parts[i], 0xFFFFFFFFul));
    } else if (key == "block-size") {
        device.blockSize = static_cast<uint16_t>(parseNumber(key, value, 0xFFFF));
        // A block size of 0 is refused, so a PREPARE reply reports a real size unless the
        // zero-size fault is active.
        if (device.blockSize == 0) throw std::runtime_error(key + ": must be at least 1");
    } else if (key == "load-base")
        device.loadBase = static_cast<uint32_t>(parseNumber(key, value, 0xFFFFFFFFul));
    else if (key == "flash-base")
        device.flashBase = static_cast<uint32_t>(parseNumber(key, value, 0xFFFFFFFFul));
    else if (key == "flash-size")
        device.flashSize = static_cast<uint32_t>(parseNumber(key, value, 0xFFFFFFFFul));
    else if (key == "load-delay-ms")
        device.loadDelayMs = parseMs(key, value);
    else if (key == "reboot-delay-ms")
        device.rebootDelayMs = parseMs(key, value);
    else if (key == "drop-after-ms")
        device.dropAfterMs = parseMs(key, value);
    else if (key == "load-drop")
        device.loadDrops = parseBool(key, value);
    else if (key == "load-reply") {
        // Only the exact words before and after are accepted; anything else is an error, not a
        // default.
        if (value != "before" && value != "after") throw std::runtime_error(key + ": before or after");
        device.loadReplyBefore = value == "before";
    } else if (key == "load-default-serial")
        device.loadDefaultSerial = parseBool(key, value);
    else if (key == "heartbeat-ms")
        device.heartbeatMs = parseMs(key, value);
    else if (key == "fault")
        device.faults.push_back(value);
    else if (key == "bind")
        device.bindAddress = value;
    else if (key == "port")
        device.port = static_cast<uint16_t>(parseNumber(key, value, 65535));
    else if (key == "pty")
        device.pty = parseBool(key, value);
    else if (key == "max-links")
        device.maxLinks = static_cast<int>(parseNumber(key, value, 16));
    else if (key == "i2c")
        device.i2cAddress = parseEvenAddress(key, value);
    else
        return false;
    // Reached for every recognised key, so false means only that the key is unknown here.
    return true;
}

// Handles the global keys: for lines before any [device], and tried first for every command-line
// setting.
bool applyGlobalKey(SimOptions& options, const std::string& key, const std::string& value) {
    if (key == "control-port")
        options.controlPort = static_cast<uint16_t>(parseNumber(key, value, 65535));
    else if (key == "device-dir")
        options.deviceDir = value;
    else if (key == "discovery")
        options.discoveryInterface = value;
    else if (key == "dump")
        options.dumpPath = value;
    else if (key == "stream-ms") {
        options.streamMs = parseMs(key, value);
        // stream-ms must be at least 10 on top of parseMs's one-hour cap.
        if (options.streamMs < 10) throw std::runtime_error(key + ": at least 10 ms");
    } else if (key == "verbose")
        options.verbose = parseBool(key, value);
    else
        return false;
    return true;
}

// A routed device on the command line: ADDR:SERIAL[:MODEL[:VERSION[:BUILD]]].
DeviceSpec parseRoutedSpec(const std::string& text, const DeviceSpec& router) {
    // Takes two to five colon-separated fields; for example, "0x10:1234:5" gives I2C address 16,
    // serial 0x1234 and model 5.
    const auto parts = split(text, ':');
    if (parts.size() < 2 || parts.size() > 5)
        throw std::runtime_error("--routed: expected ADDR:SERIAL[:MODEL[:VERSION[:BUILD]]]");
    DeviceSpec routed;
    routed.i2cAddress = parseEvenAddress("--routed address", parts[0]);
    // The module address defaults to the I2C address. The router is copied now and set again by
    // parseCommandLine, in case --module comes later.
    routed.module = routed.i2cAddress;
    routed.router = router.module;
    routed.serial = parseSerial("--routed serial", parts[1]);
    if (parts.size() > 2) routed.model = static_cast<uint8_t>(parseNumber("--routed model", parts[2], 255));
    if (parts.size() > 3) routed.version = parseVersion("--routed version", parts[3]);
    if (parts.size() > 4)
        routed.build = static_cast<uint32_t>(parseNumber("--routed build", parts[4], 0xFFFFFFFFul));
    return routed;
}

// Compares every pair, rejecting an I2C address equal to the router's module address or used
// twice.
void checkRoutedAddresses(const TopDeviceSpec& top) {
    for (size_t i = 0; i < top.routed.size(); ++i) {
        if (top.routed[i].i2cAddress == top.device.module)
            throw std::runtime_error("a routed device may not sit at the router's own address");
        for (size_t j = i + 1; j < top.routed.size(); ++j)
            if (top.routed[i].i2cAddress == top.routed[j].i2cAddress)
                throw std::runtime_error("two routed devices at the same I2C address");
    }
}

}  // namespace

// Versions above 2.14 use a layout with a fixed top byte and major, minor and patch a byte each;
// for example, 2.15.0 gives 0x2F020F00. Below that, major and minor take four bits each at the top
// and patch the low byte, so 1.2.3 gives 0x12000003.
uint32_t packVersion(unsigned major, unsigned minor, unsigned patch) {
    if (major > 2 || (major == 2 && minor > 14))
        return (0x2Fu << 24) | ((major & 0xFF) << 16) | ((minor & 0xFF) << 8) | (patch & 0xFF);
    return ((major & 0xF) << 28) | ((minor & 0xF) << 24) | (patch & 0xFF);
}

void loadDescriptionFile(const std::string& path, SimOptions& options) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read description file " + path);
    std::string line;
    int number = 0;
    enum { kGlobal, kDevice, kRouted } section = kGlobal;
    while (std::getline(in, line)) {
        ++number;
        const auto where = path + ":" + std::to_string(number) + ": ";
        // A '#' anywhere starts a comment, so values cannot contain '#'.
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (line.empty()) continue;
        if (line == "[device]") {
            options.devices.emplace_back();
            section = kDevice;
            continue;
        }
        if (line == "[routed]") {
            if (options.devices.empty())
                throw std::runtime_error(where + "[routed] needs a [device] before it");
            DeviceSpec routed;
            // Module 0 marks "not given"; after the file is read it becomes the i2c address.
            routed.module = 0;  // 0 until given: a routed device answers at its I2C address
            options.devices.back().routed.push_back(routed);
            section = kRouted;
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) throw std::runtime_error(where + "expected key = value");
        const auto key = trim(line.substr(0, equals));
        const auto value = trim(line.substr(equals + 1));
        try {
            bool known = false;
            if (section == kGlobal)
                known = applyGlobalKey(options, key, value);
            else if (section == kDevice)
                known = applyDeviceKey(options.devices.back().device, key, value);
            else
                known = applyDeviceKey(options.devices.back().routed.back(), key, value);
            if (!known) throw std::runtime_error("unknown key '" + key + "'");
        } catch (const std::runtime_error& error) {
            // Errors get a "path:line: " prefix so the user can find the bad line.
            throw std::runtime_error(where + error.what());
        }
    }
    // Runs after the whole file so key order inside a [routed] section does not matter. i2c is
    // required, and a missing module defaults to it.
    for (auto& top : options.devices) {
        for (auto& routed : top.routed) {
            if (routed.i2cAddress == 0)
                throw std::runtime_error(path + ": a [routed] device needs i2c = ADDR");
            if (routed.module == 0) routed.module = routed.i2cAddress;
        }
        checkRoutedAddresses(top);
    }
}

SimOptions parseCommandLine(int argc, char** argv) {
    SimOptions options;
    std::vector<std::pair<std::string, std::string>> settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // --help is thrown as an error so the caller prints the usage through the same path.
        if (arg == "--help" || arg == "-h") throw std::runtime_error(usageText());
        if (arg.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument '" + arg + "'");
        std::string key = arg.substr(2);
        std::string value;
        const auto equals = key.find('=');
        if (equals != std::string::npos) {
            value = key.substr(equals + 1);
            key.erase(equals);
        } else if (key == "pty" || key == "verbose" || key == "load-default-serial") {
            value = "yes";
        } else {
            if (i + 1 >= argc) throw std::runtime_error(arg + ": missing value");
            value = argv[++i];
        }
        // Files load at once, in order, but other settings wait. So --serial X applies to the
        // first device even when given before --config.
        if (key == "config")
            loadDescriptionFile(value, options);
        else
            settings.emplace_back(key, value);
    }
    for (const auto& [key, value] : settings) {
        if (applyGlobalKey(options, key, value)) continue;
        // If no file made a device, the first command-line device key creates one.
        if (options.devices.empty()) options.devices.emplace_back();
        auto& top = options.devices.front();
        if (key == "routed")
            top.routed.push_back(parseRoutedSpec(value, top.device));
        else if (!applyDeviceKey(top.device, key, value))
            throw std::runtime_error("unknown option --" + key);
    }
    // Guarantees at least one device with defaults when nothing described any.
    if (options.devices.empty()) options.devices.emplace_back();
    for (auto& top : options.devices) {
        // Sets the router again so routed devices follow a --module given after --routed, or one
        // set in a file.
        for (auto& routed : top.routed) routed.router = top.device.module;
        checkRoutedAddresses(top);
    }
    if (options.deviceDir.empty()) {
        // The environment variable is read only when neither a file nor the command line set a
        // device directory.
        if (const char* dir = std::getenv("CORVEL_DEVICE_DIR")) options.deviceDir = dir;
    }
    for (const auto& top : options.devices)
        if (top.device.pty && options.deviceDir.empty())
            throw std::runtime_error("--pty needs --device-dir or CORVEL_DEVICE_DIR");
    return options;
}

// Lists every key the parsers above accept; the same text is thrown for --help.
std::string usageText() {
    return R"(usage: device-sim [options]
Plays Corvel devices over TCP (and optionally a pseudo-terminal node).
Prints one ready line on stdout, then serves until SIGTERM or parent exit.

Device (applies to the first device; a --config file may describe several):
  --serial HEX  --model N  --module N  --router N  --version A.B.C|0xWORD  --build N
  --new-version V --new-build N   identity after a reboot that followed a WRITE
  --recovery-ids A,B,C,D          system option 39, subindexes 0-3
  --block-size N  --load-base N  --flash-base N  --flash-size N
  --load-delay-ms N  --reboot-delay-ms N  --drop-after-ms N  --load-drop yes|no
  --load-default-serial           loader comes back as FCFCBAFB
  --load-reply before|after       5F 02 before the drop, or on the new link (default)
  --heartbeat-ms N                0 = no heartbeats (default)
  --bind ADDR  --port N  --pty  --max-links N
  --routed ADDR:SERIAL[:MODEL[:VERSION[:BUILD]]]   device behind this one
  --fault 'COMMAND ARGS'          a control-channel fault command, applied at start
Global:
  --config FILE  --control-port N  --device-dir DIR  --discovery IFADDR
  --dump PATH  --stream-ms N  --verbose
)";
}

}  // namespace devsim
