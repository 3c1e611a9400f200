// Reading the firmware repository (layout in FirmwareRepository.h).
#include "FirmwareRepository.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The file's lines without comments, blank lines, CRs or surrounding blanks.
std::vector<std::string> contentLines(const std::filesystem::path& path) {
    // A missing or unreadable file yields no lines, because getline fails at once. An absent
    // device.txt or builds.txt therefore leaves empty fields rather than failing. For example, "
    // build = 42  # note\r" becomes "build = 42".
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // A '#' anywhere starts a comment, so no value can contain one.
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        size_t last = line.find_last_not_of(" \t\r");
        lines.push_back(line.substr(first, last - first + 1));
    }
    return lines;
}

// Only blanks and tabs are stripped here; contentLines has already removed CRs.
std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

FirmwareRepository::FirmwareRepository(std::string root) : root_(std::move(root)) {}

std::string FirmwareRepository::serialText(uint32_t serial) {
    char text[9];
    // Nine bytes hold eight digits and the terminator. %08X zero-pads and upper-cases, so 0x1a
    // becomes "0000001A", matching the directory names.
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

std::optional<FirmwareRepository::Device> FirmwareRepository::readDevice(uint32_t serial) const {
    std::filesystem::path dir = std::filesystem::path(root_) / "devices" / serialText(serial);
    std::error_code ec;
    // The error_code overload does not throw, and a filesystem error counts as no directory.
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    Device device;
    device.serial = serial;
    for (const std::string& line : contentLines(dir / "device.txt")) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // Unknown keys are ignored, and a repeated key keeps its last value.
        if (key == "build") device.build = value;
        if (key == "fw") device.fw = value;
        if (key == "token") device.token = value;
    }
    for (const std::string& line : contentLines(dir / "builds.txt")) {
        size_t semicolon = line.find(';');
        // Without a semicolon, substr(0, npos) takes the whole line and the version is empty.
        // "17;1.2.3" gives ("17", "1.2.3"), and "17" gives ("17", "").
        std::string build = trim(line.substr(0, semicolon));
        std::string version = semicolon == std::string::npos ? "" : trim(line.substr(semicolon + 1));
        if (!build.empty()) device.builds.emplace_back(build, version);
    }
    return device;
}

std::optional<FirmwareRepository::Device> FirmwareRepository::device(uint32_t serial) const {
    // The returned Device.serial shows which directory answered: the asked serial, or
    // DEFAULT_SERIAL.
    if (auto found = readDevice(serial)) return found;
    return readDevice(DEFAULT_SERIAL);
}

std::optional<std::string> FirmwareRepository::image(const std::string& build) const {
    // Only digits, so a request can never name a path outside images/.
    if (build.empty() || build.size() > 10 || build.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    std::ifstream in(std::filesystem::path(root_) / "images" / (build + ".bird"), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    // Reading through rdbuf copies the whole file, binary bytes included.
    bytes << in.rdbuf();
    return bytes.str();
}

std::optional<FirmwareRepository::Recovery> FirmwareRepository::recovery(
    const std::array<uint32_t, 4>& fingerprint) const {
    for (const std::string& line : contentLines(std::filesystem::path(root_) / "recovery.txt")) {
        std::array<unsigned, 4> words{};
        unsigned serial = 0;
        char build[32] = "";
        // %31s stops the build at 31 characters, leaving room for the terminator in build[32].
        // Lines with fewer than six fields are skipped, and the first matching line wins.
        if (sscanf(line.c_str(), "%x %x %x %x %x %31s", &words[0], &words[1], &words[2], &words[3], &serial,
                   build) != 6) {
            continue;
        }
        if (std::equal(words.begin(), words.end(), fingerprint.begin())) return Recovery{serial, build};
    }
    // The fallback is used only when the default device has a current build; otherwise nothing is
    // returned.
    if (auto fallback = readDevice(DEFAULT_SERIAL); fallback && !fallback->build.empty()) {
        return Recovery{DEFAULT_SERIAL, fallback->build};
    }
    return std::nullopt;
}
