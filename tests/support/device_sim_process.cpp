// Starting, driving and stopping the device simulator (see device_sim_process.h).
#include "tests/support/device_sim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"

namespace {

// Bounds on the three waits: the ready line after launch, each control command's answer, and the
// grace between SIGTERM and SIGKILL in stop.
constexpr auto kReadyTimeout = std::chrono::seconds(10);
constexpr auto kControlTimeout = std::chrono::seconds(5);
constexpr auto kStopTimeout = std::chrono::seconds(5);
// The trailing space is part of the prefix, so skipping strlen of it lands on the first key=value
// word.
constexpr const char* kReadyPrefix = "device-sim ready ";

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, clamped at zero, so a passed deadline reads as 0 and control
// treats 0 as expired rather than as an instant poll.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void splitAddress(const std::string& text, std::string& address, uint16_t& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("device-sim: bad address " + text);
    address = text.substr(0, colon);
    port = static_cast<uint16_t>(std::stoul(text.substr(colon + 1)));
}

}  // namespace

DeviceSimProcess::DeviceSimProcess(const std::vector<std::string>& arguments) { start(arguments, Options{}); }

DeviceSimProcess::DeviceSimProcess(const std::vector<std::string>& arguments, const Options& options) {
    start(arguments, options);
}

// Runs inside the constructors, so when it throws the destructor never runs; the catch block
// therefore closes the pipe and stops the child itself before rethrowing.
void DeviceSimProcess::start(const std::vector<std::string>& arguments, const Options& options) {
    // A private close-on-exec copy, so the caller may close its descriptor while control still
    // needs one to enter the namespace; the child is launched with the caller's descriptor.
    if (options.netnsFd >= 0) netnsFd_ = fcntl(options.netnsFd, F_DUPFD_CLOEXEC, 0);
    const auto child = childproc::launch({.program = std::string(UPDATER_BIN_DIR) + "/device-sim",
                                          .arguments = arguments,
                                          .environment = options.environment,
                                          .in = childproc::Stream::Inherit,
                                          .out = childproc::Stream::Pipe,
                                          .errPath = options.stderrPath,
                                          .netnsFd = options.netnsFd,
                                          .dieWithParent = true});
    // Recorded before the ready line is read, so stop in the catch block can terminate the child
    // when that line is late or malformed.
    pid_ = child.pid;
    try {
        readyLine_ = childproc::readLine(child.out, Clock::now() + kReadyTimeout, "device-sim");
        if (readyLine_.rfind(kReadyPrefix, 0) != 0)
            throw std::runtime_error("device-sim: unexpected line: " + readyLine_);
        std::istringstream words(readyLine_.substr(std::strlen(kReadyPrefix)));
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            if (equals == std::string::npos) continue;
            const auto key = word.substr(0, equals), value = word.substr(equals + 1);
            std::string address;
            if (key == "control")
                splitAddress(value, address, controlPort_);
            else if (key == "device") {
                Device device;
                device.serial = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
                devices_.push_back(device);
            } else if (key == "tcp" && !devices_.empty())
                splitAddress(value, devices_.back().tcpAddress, devices_.back().tcpPort);
            else if (key == "pty" && !devices_.empty())
                devices_.back().ptyPath = value;
        }
        // At least one device and a control port are required; a port still at 0 means no control
        // word was seen.
        if (devices_.empty() || controlPort_ == 0)
            throw std::runtime_error("device-sim: bad ready line: " + readyLine_);
    } catch (...) {
        close(child.out);
        stop();
        throw;
    }
    // Only the ready line is read from the pipe, so the read end is closed on success as well.
    close(child.out);
}

DeviceSimProcess::~DeviceSimProcess() {
    stop();
    if (netnsFd_ >= 0) close(netnsFd_);
}

// Connects lazily on the first call and keeps the socket; bytes read past the first newline stay
// in controlInput_ and answer the next call. The deadline bounds the wait for the answer line.
std::string DeviceSimProcess::control(const std::string& command) {
    const auto deadline = Clock::now() + kControlTimeout;
    if (controlFd_ < 0) {
        auto connectControl = [this] {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(controlPort_);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
            if (fd >= 0) close(fd);
            return -1;
        };
        if (netnsFd_ >= 0) {
            // The simulator's loopback is its namespace's: connect from a thread in there.
            std::thread inside([&] {
                if (setns(netnsFd_, CLONE_NEWNET) == 0) controlFd_ = connectControl();
            });
            inside.join();
        } else {
            controlFd_ = connectControl();
        }
        if (controlFd_ < 0) throw std::runtime_error("device-sim: cannot reach the control channel");
    }
    const std::string line = command + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a short send also
    // counts as closed.
    if (send(controlFd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("device-sim: control channel closed");
    while (true) {
        const auto newline = controlInput_.find('\n');
        if (newline != std::string::npos) {
            std::string answer = controlInput_.substr(0, newline);
            controlInput_.erase(0, newline + 1);
            return answer;
        }
        const int left = millisecondsLeft(deadline);
        if (left == 0) throw std::runtime_error("device-sim: no answer to '" + command + "'");
        pollfd p{controlFd_, POLLIN, 0};
        // Time-outs and poll errors both loop back, where the deadline check decides whether to
        // throw.
        if (poll(&p, 1, left) <= 0) continue;
        char buffer[65536];
        const ssize_t n = recv(controlFd_, buffer, sizeof buffer, 0);
        // recv returns 0 when the simulator has closed the connection.
        if (n <= 0) throw std::runtime_error("device-sim: control channel closed");
        controlInput_.append(buffer, static_cast<size_t>(n));
    }
}

// "OK 5" returns "5" and a bare "OK" returns an empty string; anything not starting with OK throws
// with the answer in the message.
std::string DeviceSimProcess::controlOk(const std::string& command) {
    const auto answer = control(command);
    if (answer.rfind("OK", 0) != 0) throw std::runtime_error("device-sim: '" + command + "': " + answer);
    return answer.size() > 3 ? answer.substr(3) : "";
}

std::map<std::string, uint64_t> DeviceSimProcess::counters(const std::string& serial) {
    // A non-empty serial is sent as a select command before counters, and an answer other than OK
    // to it throws.
    if (!serial.empty()) controlOk("select " + serial);
    std::map<std::string, uint64_t> values;
    // "write=3 data=10" becomes {write: 3, data: 10}; words without '=' are skipped, and a
    // non-numeric value throws from std::stoull.
    std::istringstream words(controlOk("counters"));
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals != std::string::npos)
            values[word.substr(0, equals)] = std::stoull(word.substr(equals + 1));
    }
    return values;
}

std::vector<uint8_t> DeviceSimProcess::flash(uint32_t address, uint32_t length) {
    // Address and length travel in decimal; the answer is hex with two digits per byte, so "FF00"
    // yields {0xFF, 0x00}, and an odd trailing digit is dropped.
    const auto hex = controlOk("flash " + std::to_string(address) + " " + std::to_string(length));
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The control socket is closed even when the child is already gone; status_ keeps the first
// result, so repeated calls return the same value.
int DeviceSimProcess::stop() {
    if (controlFd_ >= 0) close(controlFd_);
    controlFd_ = -1;
    if (pid_ <= 0) return status_;
    status_ = childproc::terminate(pid_, kStopTimeout);
    pid_ = -1;
    return status_;
}
