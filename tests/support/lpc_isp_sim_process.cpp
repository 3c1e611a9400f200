// Starting, reading and stopping the LPC boot-ROM simulator (see lpc_isp_sim_process.h).
#include "tests/support/lpc_isp_sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

LpcIspSimProcess::LpcIspSimProcess(const std::vector<std::string>& arguments) {
    char folder[] = "/tmp/lpc-isp-sim.XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("lpc-isp-sim: no temporary folder");
    folder_ = folder;
    const std::string binary = std::string(UPDATER_BIN_DIR) + "/lpc-isp-sim";
    std::vector<std::string> args{binary,
                                  "--flash",
                                  folder_ + "/flash.bin",
                                  "--ram",
                                  folder_ + "/ram.bin",
                                  "--log",
                                  folder_ + "/events.log"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(125);
        dup2(out[1], STDOUT_FILENO);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + binary);
    }
    try {
        const std::string line =
            childproc::readLine(out[0], std::chrono::steady_clock::now() + kReadyTimeout, "lpc-isp-sim");
        if (line.rfind(kReadyPrefix, 0) != 0)
            throw std::runtime_error("lpc-isp-sim: unexpected line: " + line);
        ptyPath_ = line.substr(std::strlen(kReadyPrefix));
    } catch (...) {
        close(out[0]);
        stop();
        throw;
    }
    close(out[0]);
}

LpcIspSimProcess::~LpcIspSimProcess() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

int LpcIspSimProcess::stop() {
    if (pid_ > 0) {
        status_ =
            childproc::terminate(pid_, std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace));
        pid_ = -1;
    }
    return status_;
}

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
    return slice("flash.bin", address, length);
}

std::vector<uint8_t> LpcIspSimProcess::ram(uint32_t offset, uint32_t length) const {
    return slice("ram.bin", offset, length);
}

std::vector<std::string> LpcIspSimProcess::events() const {
    std::ifstream in(folder_ + "/events.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
