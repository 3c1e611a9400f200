// One USB HID device without hardware, for hidapi's hidraw back end: a umockdev
// testbed with the USB device, its HID interface and a /dev/hidraw0 node whose
// writes and reads a test answers report by report.
//
// The process must run under umockdev's preload library (usbemu::RunUnderUmockdev).
// A test binary uses either this emulator or usbemu::UsbEmulator: each owns a testbed.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace hidemu {

// Answers one output report (report id first); returns the input reports to queue.
using Responder = std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>& report)>;

class HidDevice {
  public:
    // Puts the device on the testbed; it lives as long as the process (umockdev's worker
    // may call into it until then). Add it before the first hidapi call.
    static HidDevice& create(uint16_t vendorId, uint16_t productId);
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;

    void setResponder(Responder responder);
    std::vector<std::vector<uint8_t>> written() const;  // every output report, in order
    int timedOutWaits() const;                          // waits for a report that ended empty

    struct Impl;

  private:
    HidDevice(uint16_t vendorId, uint16_t productId);
    ~HidDevice() = default;
    std::unique_ptr<Impl> impl_;
};

// umockdev forwards read(), write() and ioctl() on an emulated node to its handler, but
// not poll(): the node's pseudo-terminal never turns readable, so hidapi's read with a
// time-out would never read. A test program that reads defines the process's poll() with
// HIDEMU_DEFINE_POLL; it answers for the node (ready once a report is queued, otherwise
// after the time-out) and passes every other call to the C library.
int Poll(struct pollfd* fds, nfds_t count, int timeout);

}  // namespace hidemu

#define HIDEMU_DEFINE_POLL                                               \
    extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) { \
        return hidemu::Poll(fds, count, timeout);                        \
    }
