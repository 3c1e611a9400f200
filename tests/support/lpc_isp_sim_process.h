// The LPC boot-ROM simulator (tools/lpc-isp-sim) as a child process of a test
// or benchmark, with its flash, RAM and event log kept in a private folder.
//
//   LpcIspSimProcess sim({"--baud", "115200", "--resend", "1"});
//   NXPSerialClass isp; isp.Connect(sim.ptyPath().c_str(), 115200);
//   sim.flash(0, 4096), sim.events()   // {"sync 14746", "W 268439552 4096", ...}
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class LpcIspSimProcess {
  public:
    // Starts <bin>/lpc-isp-sim with these arguments (plus --flash, --ram and
    // --log in its folder) and waits, bounded, for its ready line; throws
    // std::runtime_error when it does not come up.
    explicit LpcIspSimProcess(const std::vector<std::string>& arguments = {});
    ~LpcIspSimProcess();
    LpcIspSimProcess(const LpcIspSimProcess&) = delete;
    LpcIspSimProcess& operator=(const LpcIspSimProcess&) = delete;

    const std::string& ptyPath() const { return ptyPath_; }
    std::string flashPath() const { return folder_ + "/flash.bin"; }
    // Flash bytes (erased bytes read 0xFF) and RAM bytes (local SRAM first).
    std::vector<uint8_t> flash(uint32_t address, uint32_t length) const;
    std::vector<uint8_t> ram(uint32_t offset, uint32_t length) const;
    // Event lines logged so far, oldest first.
    std::vector<std::string> events() const;
    // SIGTERM and a bounded wait; the exit status (-1 when it had to be killed). Idempotent.
    int stop();

  private:
    std::vector<uint8_t> slice(const std::string& name, uint32_t offset, uint32_t length) const;

    pid_t pid_ = -1;
    int status_ = -1;
    std::string folder_;
    std::string ptyPath_;
};
