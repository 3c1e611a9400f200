// Transport of the i.MX serial download protocol: one implementation per way of
// reaching the boot ROM (USB HID reports, a serial line).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

class SDPLoader_Interface {
  public:
    virtual ~SDPLoader_Interface() = default;

    // Opens the device; false when it cannot be reached.
    virtual bool init() = 0;
    // Sends one packet (byte 0 is the HID report id); the count written, negative on failure.
    virtual ssize_t writeData(const std::vector<uint8_t>& packet) = 0;
    // Appends what the chip sent within the time-out; the count appended.
    virtual ssize_t readData(std::vector<uint8_t>& into, unsigned timeoutMs) = 0;
    // ORs the status word of an answer into `word`; false when the answer holds none.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index, uint32_t& word) = 0;

    // Waits until everything written so far has reached the chip, within a bound; false when
    // it did not. Reports are delivered when written, so the default has nothing to wait for.
    virtual bool waitUntilSent() { return true; }
    // Takes the security (HAB) mode word that opens an answer; false when there is none.
    // Optional like the wait above: a transport with only the four operations still works.
    virtual bool getModeFromBuffer(const std::vector<uint8_t>&, uint32_t&) { return false; }
};
