// Starting and stopping the update-server stand-in (see update_server_process.h).
#include "tests/support/update_server_process.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace {

// Bounds how long the constructor waits for the ready line before it stops the child and throws.
constexpr auto kReadyTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr const char* kReadyPrefix = "update-server ready on ";

// Eight upper-case hex digits, zero-padded: 0x1A2B gives "00001A2B"; this names a device's folder.
std::string serialText(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Parent directories are made first, so a device folder needs no separate creation; with append
// the bytes are added at the end, otherwise the file is replaced.
void writeFile(const std::filesystem::path& path, const std::string& bytes, bool append = false) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

UpdateServerRepository::UpdateServerRepository(std::string root) : root_(std::move(root)) {
    std::filesystem::create_directories(std::filesystem::path(root_) / "devices");
    std::filesystem::create_directories(std::filesystem::path(root_) / "images");
}

// Empty fields are left out of device.txt instead of being written empty; builds.txt gets one
// "build;version" line per entry and is written even when there are none.
void UpdateServerRepository::addDevice(uint32_t serial, const Device& device) const {
    auto dir = std::filesystem::path(root_) / "devices" / serialText(serial);
    std::string settings;
    if (!device.build.empty()) settings += "build=" + device.build + "\n";
    if (!device.fw.empty()) settings += "fw=" + device.fw + "\n";
    if (!device.token.empty()) settings += "token=" + device.token + "\n";
    writeFile(dir / "device.txt", settings);
    std::string builds;
    for (const auto& [build, version] : device.builds) builds += build + ";" + version + "\n";
    writeFile(dir / "builds.txt", builds);
}

void UpdateServerRepository::addImage(const std::string& build, const std::string& bytes) const {
    writeFile(std::filesystem::path(root_) / "images" / (build + ".bird"), bytes);
}

// Each call appends one line: the four fingerprint words and the serial as eight hex digits each,
// then the build.
void UpdateServerRepository::addRecovery(const std::array<uint32_t, 4>& fp, uint32_t serial,
                                         const std::string& build) const {
    char line[128];
    snprintf(line, sizeof line, "%08X %08X %08X %08X %08X %s\n", fp[0], fp[1], fp[2], fp[3], serial,
             build.c_str());
    writeFile(std::filesystem::path(root_) / "recovery.txt", line, true);
}

UpdateServerProcess::UpdateServerProcess(const std::string& repository, bool logRequests,
                                         const std::vector<std::string>& extraArguments) {
    // Port 0 lets the server pick a free port, which is then taken from its ready line.
    std::vector<std::string> args{"--repo", repository, "--host", "127.0.0.1", "--port", "0"};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    if (logRequests) {
        // mkstemp creates the file so the name is taken; the descriptor is closed at once because
        // only the path is passed on.
        char tmpl[] = "/tmp/update-server-requests-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) throw std::runtime_error("cannot create the request log");
        close(fd);
        requestLog_ = tmpl;
        args.insert(args.end(), {"--request-log", requestLog_});
    }
    const auto child = childproc::launch({.program = std::string(UPDATER_BIN_DIR) + "/update-server",
                                          .arguments = args,
                                          .in = childproc::Stream::Inherit,
                                          .out = childproc::Stream::Pipe});
    pid_ = child.pid;
    try {
        std::string line =
            childproc::readLine(child.out, std::chrono::steady_clock::now() + kReadyTimeout, "update-server");
        if (line.rfind(kReadyPrefix, 0) != 0)
            throw std::runtime_error("update-server: unexpected line: " + line);
        port_ = std::stoi(line.substr(line.rfind(':') + 1));
    } catch (...) {
        close(child.out);
        stop();
        throw;
    }
    close(child.out);
}

UpdateServerProcess::~UpdateServerProcess() {
    stop();
    if (!requestLog_.empty()) unlink(requestLog_.c_str());
}

std::string UpdateServerProcess::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u";
}

// With no request log the stream fails to open and the list is empty.
std::vector<std::string> UpdateServerProcess::requests() const {
    std::vector<std::string> lines;
    std::ifstream in(requestLog_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void UpdateServerProcess::clearRequests() const {
    // Opening with trunc empties the file; the temporary stream is closed again at the end of the
    // statement.
    if (!requestLog_.empty()) std::ofstream(requestLog_, std::ios::trunc);
}

// pid_ is reset after the first stop, so later calls, the destructor's included, return the saved
// status without signalling again.
int UpdateServerProcess::stop() {
    if (pid_ <= 0) return status_;
    status_ = childproc::terminate(pid_, kStopTimeout);
    pid_ = -1;
    return status_;
}
