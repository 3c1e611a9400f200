// The device simulator (tools/device-sim) as a child process of a test.
//
//   DeviceSimProcess sim({"--serial", "40F5849A", "--routed", "4:12345678"});
//   connect to 127.0.0.1:sim.port(), or open sim.ptyPath() (with "--pty" and a device dir)
//   sim.control("fault drop-replies 1");   // "OK ..." / "ERR ..."
//   sim.counters()["write"], sim.flash(0x1000, 64)
//
// The simulator gets SIGTERM when the object is destroyed, and on its own when
// the thread that created the object ends (the kernel's parent-death signal
// follows the creating thread: create it on the test's main thread, or on a
// thread that lives as long as the simulator should).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class DeviceSimProcess {
  public:
    struct Options {
        // Extra environment entries ("NAME=value"), e.g. CORVEL_DEVICE_DIR=/tmp/x.
        std::vector<std::string> environment;
        // A network-namespace descriptor the simulator enters before it starts
        // (e.g. open("/proc/thread-self/ns/net") on a thread inside the namespace); -1: none.
        int netnsFd = -1;
        // Where the simulator's standard error goes; empty: inherited.
        std::string stderrPath;
    };
    struct Device {
        uint32_t serial = 0;
        std::string tcpAddress;
        uint16_t tcpPort = 0;
        std::string ptyPath;  // empty without --pty
    };

    // Starts <bin>/device-sim with these arguments and waits (bounded) for its
    // ready line. Throws std::runtime_error when it does not come up.
    explicit DeviceSimProcess(const std::vector<std::string>& arguments);
    DeviceSimProcess(const std::vector<std::string>& arguments, const Options& options);
    ~DeviceSimProcess();
    DeviceSimProcess(const DeviceSimProcess&) = delete;
    DeviceSimProcess& operator=(const DeviceSimProcess&) = delete;

    // The first device's TCP port and pty node; the control channel's port.
    uint16_t port() const { return devices_.at(0).tcpPort; }
    const std::string& ptyPath() const { return devices_.at(0).ptyPath; }
    uint16_t controlPort() const { return controlPort_; }
    const std::vector<Device>& devices() const { return devices_; }
    const std::string& readyLine() const { return readyLine_; }
    pid_t pid() const { return pid_; }

    // One control-channel command; its answer line ("OK ..." or "ERR ...").
    // Throws std::runtime_error when the simulator does not answer in time.
    std::string control(const std::string& command);
    // The same, but throws unless the answer is OK; returns the text after "OK".
    std::string controlOk(const std::string& command);
    // "counters" as numbers: write, data, prepare, hb-answers, ... (see docs/device-sim.md).
    std::map<std::string, uint64_t> counters(const std::string& serial = "");
    // Bytes of the selected device's flash model (erased bytes read 0xFF).
    std::vector<uint8_t> flash(uint32_t address, uint32_t length);
    // SIGTERM and a bounded wait; the exit status (-1 when it had to be killed). Idempotent.
    int stop();

  private:
    void start(const std::vector<std::string>& arguments, const Options& options);

    pid_t pid_ = -1;
    int status_ = -1;
    int controlFd_ = -1;
    int netnsFd_ = -1;  // the control channel is reached from inside this namespace
    uint16_t controlPort_ = 0;
    std::string readyLine_;
    std::string controlInput_;
    std::vector<Device> devices_;
};
