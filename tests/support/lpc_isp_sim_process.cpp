// Starting, reading and stopping the LPC boot-ROM simulator (see lpc_isp_sim_process.h).
#include "tests/support/lpc_isp_sim_process.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace {
constexpr auto kReadyTimeout = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr const char* kReadyPrefix = "lpc-isp-sim ready pty=";
}  // namespace

// The simulator writes its flash image, RAM image and event log into a fresh temporary folder,
// which slice and events read back directly.
LpcIspSimProcess::LpcIspSimProcess(const std::vector<std::string>& arguments) {
    // mkdtemp fills in the XXXXXX in place, so the name must be a writable array.
    char folder[] = "/tmp/lpc-isp-sim.XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("lpc-isp-sim: no temporary folder");
    folder_ = folder;
    std::vector<std::string> args{"--flash", folder_ + "/flash.bin", "--ram", folder_ + "/ram.bin",
                                  "--log",   folder_ + "/events.log"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // Standard output is piped only to read the ready line, and the pipe is closed once that line
    // arrives or fails.
    const auto child = childproc::launch({.program = std::string(UPDATER_BIN_DIR) + "/lpc-isp-sim",
                                          .arguments = args,
                                          .in = childproc::Stream::Inherit,
                                          .out = childproc::Stream::Pipe,
                                          .dieWithParent = true});
    pid_ = child.pid;
    try {
        const std::string line =
            childproc::readLine(child.out, std::chrono::steady_clock::now() + kReadyTimeout, "lpc-isp-sim");
        if (line.rfind(kReadyPrefix, 0) != 0)
            throw std::runtime_error("lpc-isp-sim: unexpected line: " + line);
        // The rest of the ready line after "pty=" is the pseudo-terminal path.
        ptyPath_ = line.substr(std::strlen(kReadyPrefix));
    } catch (...) {
        close(child.out);
        stop();
        throw;
    }
    close(child.out);
}

LpcIspSimProcess::~LpcIspSimProcess() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// pid_ is reset, so later calls only return the stored status.
int LpcIspSimProcess::stop() {
    if (pid_ > 0) {
        status_ =
            childproc::terminate(pid_, std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace));
        pid_ = -1;
    }
    return status_;
}

// Opens the file afresh on every call and reads length bytes at offset; a missing file or a short
// read leaves the stream failed, so it throws.
std::vector<uint8_t> LpcIspSimProcess::slice(const std::string& name, uint32_t offset,
                                             uint32_t length) const {
    std::ifstream in(folder_ + "/" + name, std::ios::binary);
    std::vector<uint8_t> bytes(length);
    in.seekg(offset);
    in.read(reinterpret_cast<char*>(bytes.data()), length);
    if (!in) throw std::runtime_error("lpc-isp-sim: cannot read " + name);
    return bytes;
}

std::vector<uint8_t> LpcIspSimProcess::flash(uint32_t address, uint32_t length) const {
    // The address is used as the file offset, so flash.bin holds flash from address 0.
    return slice("flash.bin", address, length);
}

std::vector<uint8_t> LpcIspSimProcess::ram(uint32_t offset, uint32_t length) const {
    return slice("ram.bin", offset, length);
}

// One entry per log line; a missing log gives an empty list.
std::vector<std::string> LpcIspSimProcess::events() const {
    std::ifstream in(folder_ + "/events.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
