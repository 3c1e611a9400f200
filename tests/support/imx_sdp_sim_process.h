// The i.MX boot-ROM simulator (tools/imx-sdp-sim) as a child process of a test.
//
//   ImxSdpSimProcess sim({"--hab=closed", "--pace=115200"});
//   open sim.ptyPath() as the serial port
//   sim.control("fault silent");              // "OK ..." / "ERR ..."
//   sim.ram(0x20000000, 2500), sim.jumpAddress()
//
// Control goes over the simulator's standard input and output; it exits on SIGTERM,
// on the end of its input, or when the thread that started it ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class ImxSdpSimProcess {
  public:
    // Starts <bin>/imx-sdp-sim and waits (bounded) for its ready line; throws
    // std::runtime_error when it does not come up.
    explicit ImxSdpSimProcess(const std::vector<std::string>& arguments = {});
    ~ImxSdpSimProcess();
    ImxSdpSimProcess(const ImxSdpSimProcess&) = delete;
    ImxSdpSimProcess& operator=(const ImxSdpSimProcess&) = delete;

    const std::string& ptyPath() const { return ptyPath_; }

    // One control line and its answer, within a bound (throws when none comes).
    std::string control(const std::string& command);
    // Throws unless the answer is OK; returns the text after "OK ".
    std::string controlOk(const std::string& command);
    std::vector<uint8_t> ram(uint32_t address, uint32_t length);
    std::optional<uint32_t> jumpAddress();
    std::map<std::string, uint64_t> stats();
    // SIGTERM and a bounded wait; the exit status (-1 when it had to be killed). Idempotent.
    int stop();

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    int toSim_ = -1;
    int fromSim_ = -1;
    std::string ptyPath_;
    std::string input_;
};
