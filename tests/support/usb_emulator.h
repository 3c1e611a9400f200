// Corvel USB devices without hardware: each emulated device is a usbfs node in
// a umockdev testbed, with its sysfs identity and an ioctl handler that answers
// what libusb asks (string descriptors, interface claims, bulk URBs). Bulk OUT
// bytes go to a small scripted device; its answers come back on bulk IN.
//
// The process must run under umockdev's preload library:
// usbemu::RunUnderUmockdev() re-executes the program with it when needed. Devices
// are best added before the first libusb use in the process (libusb learns the
// bus at its init); one added later reaches libusb, in this process and in the
// children that share the testbed, as a hotplug arrival (umockdev announces it
// with an "add" uevent).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace usbemu {

struct DeviceSpec {
    uint32_t serialNumber = 0;
    std::string serialText{};  // empty: the serial number as eight upper-case hex digits
    uint16_t vendorId = 0;     // 0: the family's vendor id
    uint16_t productId = 0x0011;
    bool inEndpoint = true;  // false: the vendor interface lacks its bulk IN endpoint
    uint8_t moduleAddress = 4;
    int claimErrno = 0;  // what claims of its interface fail with at first; 0: they succeed
};

enum class Fault { Halt, IoError };

// Answers one complete packet (address, length, data as on the wire) from the
// host; returns the bytes the device sends back.
using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& packet)>;

class EmulatedDevice {
  public:
    explicit EmulatedDevice(DeviceSpec spec);
    ~EmulatedDevice();
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    const DeviceSpec& spec() const;
    std::string serialText() const;

    // Controls (thread-safe; the ioctl handler runs on umockdev's worker thread).
    void setClaimErrno(int error);  // 0: claims succeed
    // Permission bits of the device's usbfs node (0 makes it unopenable for a
    // process without CAP_DAC_OVERRIDE); false when they cannot be changed.
    bool setNodeMode(unsigned mode);
    void failOut(Fault fault, int count);  // the next `count` bulk OUT URBs fail
    void failIn(Fault fault, int count);   // the next `count` bulk IN URBs fail
    void sendToHost(const std::vector<uint8_t>& bytes);
    // Pulled off the bus: waiting IN URBs end with -ESHUTDOWN and every later
    // usbfs call fails with ENODEV, as the kernel does; false plugs it back.
    void setUnplugged(bool unplugged);
    void setResponder(Responder responder);  // default: sync answered, other packets echoed
    // Plays a device served over TCP instead (e.g. tools/device-sim): bulk OUT
    // bytes go to the connection, whatever it sends comes back on bulk IN.
    // False when the connection cannot be made.
    bool bridgeTo(const std::string& ipv4, uint16_t port);
    void unbridge();
    // Plays the device-sim device at port (as bridgeTo) only while the simulator, asked on its
    // control port, reports it present under this device's serial number. Otherwise the device is
    // unplugged: transfers and claims fail with ENODEV, as a device that dropped off the bus, until
    // the simulator serves it again. A port of 0 leaves the device unplugged.
    void follow(const std::string& ipv4, uint16_t port, uint16_t controlPort);
    // While following: a drop off the bus is also announced as a "remove" uevent and a return as an
    // "add", so libusb sees the device leave and arrive anew, as a real one re-enumerates.
    void announceReplugs(bool announce);
    void clearObservations();

    // Observations.
    std::vector<size_t> outTransferSizes() const;  // every successful bulk OUT URB
    std::vector<uint8_t> outBytes() const;         // their bytes, in order
    std::vector<size_t> inRequestSizes() const;    // buffer length of every bulk IN URB
    int haltsCleared(uint8_t endpoint) const;
    bool claimed() const;

    struct Impl;
    Impl* impl() { return impl_.get(); }

  private:
    std::unique_ptr<Impl> impl_;
};

class UsbEmulator {
  public:
    // The process-wide testbed (created on first use, never torn down).
    static UsbEmulator& instance();
    // Adds a device to the bus; the reference stays valid for the process.
    EmulatedDevice& add(const DeviceSpec& spec);
    // add in two steps: a device made (and set up, e.g. following a simulator) before it appears
    // on the bus, so whoever notices its arrival finds it ready.
    EmulatedDevice& make(const DeviceSpec& spec);
    void plugIn(EmulatedDevice& device);

  private:
    UsbEmulator();
    struct Impl;
    Impl* impl_;
};

// The devices a test program presents, found by serial number. libusb learns
// the bus once, at its init, so a program makes one Bus with every device its
// tests need before it first uses libusb.
class Bus {
  public:
    Bus(std::initializer_list<DeviceSpec> specs);
    // Throws std::out_of_range for a serial number not on the bus.
    EmulatedDevice& operator[](uint32_t serialNumber) const;

  private:
    std::map<uint32_t, EmulatedDevice*> devices_;
};

// Default device behaviour: a synchronisation request AD 00 is answered with
// `address 00`, route packets (AF ..) get no answer, anything else is echoed
// from the module address.
std::vector<uint8_t> ScriptedAnswer(uint8_t moduleAddress, const std::vector<uint8_t>& packet);

// Adds a device that answers the model query (system option 0x48) with model 0x21 and everything
// else as ScriptedAnswer does: what a link-sharing server needs before it answers discovery.
EmulatedDevice& AddDeviceWithModel(uint32_t serialNumber, uint8_t moduleAddress);

// True when the process runs under umockdev's preload library. Otherwise it
// re-executes the program with the library preloaded (and never returns), or,
// when that is impossible, returns false with the reason.
bool RunUnderUmockdev(std::string* reason);

}  // namespace usbemu
