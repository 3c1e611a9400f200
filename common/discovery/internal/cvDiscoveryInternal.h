// Pieces of device discovery shared between its source files.
#pragma once

#include <stdint.h>

#include <vector>

#include "common/discovery/cvDiscovery.h"

namespace cv {

// Hands found specifiers to the caller's callback: counts the calls that set
// the success flag and stops calling once the callback asks to stop.
class CallbackTally {
  public:
    CallbackTally(cvDiscoveryCallback callback, void* reference)
        : callback_(callback), reference_(reference) {}

    // False once the callback has asked to stop (also when this call did).
    bool report(const linkSpec& spec) {
        if (stopped_) return false;
        bool success = false;
        if (!callback_(&spec, &success, reference_)) stopped_ = true;
        if (success) ++accepted_;
        return !stopped_;
    }
    bool stopped() const { return stopped_; }
    uint32_t accepted() const { return accepted_; }

  private:
    cvDiscoveryCallback callback_;
    void* reference_;
    bool stopped_ = false;
    uint32_t accepted_ = 0;
};

uint32_t enumerateUSB(cvDiscoveryCallback callback, void* reference);
uint32_t enumerateTCPIP(cvDiscoveryCallback callback, void* reference);

// Fills spec from one TCP/IP answer datagram of length bytes (at most
// CV_DISCOVERY_TCPIP_ANSWER_SIZE) that came from sourceAddress (network byte
// order). False for an answer too short to carry a serial number.
bool specFromTCPIPAnswer(const uint8_t* answer, int length, uint32_t sourceAddress, linkSpec* spec);

// Collects the specifiers link-sharing servers report during one enumeration:
// reports each serial number once and, in local mode, only servers that serve
// this machine.
class SkylanCollector {
  public:
    SkylanCollector(cvDiscoveryCallback callback, void* reference, bool localMode);

    // An address besides 127.0.0.1 that counts as this machine in local mode.
    void setOwnAddress(uint32_t address) { ownAddress_ = address; }

    // Handles one reply; anything but a 128-byte Skylan client specifier is
    // ignored.
    void offer(const void* reply, int length);

    bool stopped() const { return tally_.stopped(); }
    uint32_t accepted() const { return tally_.accepted(); }

  private:
    CallbackTally tally_;
    bool localMode_;
    uint32_t ownAddress_ = 0;
    std::vector<uint32_t> reported_;
};

// Port scan of link-sharing servers on the loop-back interface.
void discoverLocalServers(SkylanCollector& collector);
// Beacon discovery on the interface the beacon library is set to; the caller
// holds the beacon interface lock.
void discoverBeaconServers(SkylanCollector& collector);

}  // namespace cv
