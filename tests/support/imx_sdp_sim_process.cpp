/*
 * Runs the simulator as a child process whose standard input and output are pipes, and talks to it
 * one line at a time. The constructor forks and execs, then reads the ready line that names the
 * pseudo-terminal. control writes a command line and waits a bounded time for one answer line, and
 * controlOk, ram, jumpAddress and stats parse that answer. stop closes both pipes and then
 * terminates the child, and both the destructor and every failing constructor path go through it.
 */
#include "tests/support/imx_sdp_sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReadyTimeout = std::chrono::seconds(10);
constexpr auto kControlTimeout = std::chrono::seconds(5);
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr const char* kReadyPrefix = "imx-sdp-sim ready ";

}  // namespace

ImxSdpSimProcess::ImxSdpSimProcess(const std::vector<std::string>& arguments) {
    std::string binary = std::string(UPDATER_BIN_DIR) + "/imx-sdp-sim";
    std::vector<std::string> args{binary};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // argv points into the strings of args, so args must stay alive and unchanged until execv;
    // both live in this constructor.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec on all four ends: dup2 clears it only on the copies at 0 and 1, so the
    // simulator inherits just its standard input and output.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The child gets SIGTERM when the thread that forked it ends; the getppid check covers a
        // parent that ended before prctl took effect, and exits with 125.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(125);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execv(binary.c_str(), argv.data());
        // Reached only when execv fails.
        _exit(127);
    }
    // The parent drops the child's ends; a parent-held write end of out would keep the read side
    // from ever seeing end of file.
    close(in[0]);
    close(out[1]);
    toSim_ = in[1];
    fromSim_ = out[0];
    // On fork failure the pipes are still closed through stop, which skips terminate because pid_
    // is negative.
    if (pid_ < 0) {
        stop();
        throw std::runtime_error("cannot start " + binary);
    }
    try {
        const std::string line = childproc::readLine(fromSim_, Clock::now() + kReadyTimeout, "imx-sdp-sim");
        if (line.rfind(kReadyPrefix, 0) != 0)
            throw std::runtime_error("imx-sdp-sim: unexpected line: " + line);
        ptyPath_ = line.substr(std::char_traits<char>::length(kReadyPrefix));
    } catch (...) {
        stop();
        throw;
    }
}

ImxSdpSimProcess::~ImxSdpSimProcess() { stop(); }

std::string ImxSdpSimProcess::control(const std::string& command) {
    if (toSim_ < 0) throw std::runtime_error("imx-sdp-sim: stopped");
    const std::string line = command + "\n";
    if (write(toSim_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("imx-sdp-sim: control input closed");
    return childproc::readLine(fromSim_, Clock::now() + kControlTimeout, "imx-sdp-sim '" + command + "'");
}

std::string ImxSdpSimProcess::controlOk(const std::string& command) {
    const std::string answer = control(command);
    if (answer.rfind("OK", 0) != 0) throw std::runtime_error("imx-sdp-sim: '" + command + "': " + answer);
    // "OK 1a2b" gives "1a2b"; a bare "OK" gives an empty string.
    return answer.size() > 3 ? answer.substr(3) : "";
}

std::vector<uint8_t> ImxSdpSimProcess::ram(uint32_t address, uint32_t length) {
    const std::string hex = controlOk("ram " + std::to_string(address) + " " + std::to_string(length));
    std::vector<uint8_t> bytes;
    // Two hex digits per byte, so "0aff" gives {0x0a, 0xff}; an odd trailing digit is dropped, and
    // a non-hex pair makes stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::optional<uint32_t> ImxSdpSimProcess::jumpAddress() {
    const std::string answer = controlOk("jump");
    if (answer == "none") return std::nullopt;
    return static_cast<uint32_t>(std::stoul(answer, nullptr, 16));
}

std::map<std::string, uint64_t> ImxSdpSimProcess::stats() {
    std::map<std::string, uint64_t> values;
    std::istringstream words(controlOk("stats"));
    // Words of the form name=value; words without '=' are skipped, and a non-numeric value makes
    // stoull throw.
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals != std::string::npos)
            values[word.substr(0, equals)] = std::stoull(word.substr(equals + 1));
    }
    return values;
}

// Both descriptors and pid_ are reset to -1, so a second call does nothing and returns the stored
// status.
int ImxSdpSimProcess::stop() {
    if (toSim_ >= 0) close(toSim_);
    if (fromSim_ >= 0) close(fromSim_);
    toSim_ = fromSim_ = -1;
    if (pid_ > 0) {
        status_ = childproc::terminate(pid_, kStopGrace);
        pid_ = -1;
    }
    return status_;
}
