/*
 * Emulates USB devices for tests by attaching umockdev ioctl handlers to usbfs nodes in a testbed.
 * Each EmulatedDevice::Impl answers usbdevfs requests itself. Control requests are served from
 * generated descriptors. OUT URBs are cut into length-prefixed packets for a responder, whose
 * answers queue for the host. IN URBs wait until reap time and are then filled from that queue. A
 * device can instead be bridged to a TCP-served device, or follow a simulator that comes and goes;
 * both feed the same queue under the per-device lock. UsbEmulator is a process-wide singleton that
 * writes each device's sysfs record into the testbed and hooks up the handler, and
 * RunUnderUmockdev re-executes the process with umockdev's preload library so the testbed applies.
 */
#include "support/usb_emulator.h"

#include <arpa/inet.h>
#include <errno.h>
#include <link.h>
#include <linux/usbdevice_fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/base/cvDefs.h"
#include "tests/support/umockdev_testbed.h"

namespace usbemu {

namespace {

// Bit 7 set marks an IN endpoint; submit sends any non-control URB whose endpoint has that bit to
// the IN queue.
constexpr uint8_t kInEndpoint = 0x81;
constexpr uint8_t kOutEndpoint = 0x01;
// A packet whose first byte is this gets the two bytes {moduleAddress, 0} back from
// ScriptedAnswer.
constexpr uint8_t kSyncAddress = 0xAD;
// A packet whose first byte is this gets no answer from ScriptedAnswer.
constexpr uint8_t kRouteAddress = 0xAF;
// Reported as-is to USBDEVFS_GET_CAPABILITIES; it does not change how this code handles URBs.
constexpr uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
// A reap that finds nothing answers after a pause, so libusb's event loop
// (which sees the node as always ready) does not spin flat out: short while
// URBs come and go, longer once the device has been idle for a while. Bytes
// for the host end the pause at once; only the host's own next call waits.
constexpr auto kIdleReapPause = std::chrono::milliseconds(1);
// Used once idleReaps passes kReapsBeforeQuiet, so the 201st consecutive empty reap waits 20 ms
// instead of 1 ms.
constexpr auto kQuietReapPause = std::chrono::milliseconds(20);
// idleReaps goes back to 0 on any successful reap and on any ioctl other than a reap.
constexpr int kReapsBeforeQuiet = 200;

// Appends x little-endian, for example 0x1234 as 0x34 then 0x12.
void Le16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(x & 0xFF);
    v.push_back(x >> 8);
}

// Builds a string descriptor: a length byte of 2 + 2n, type 3, then each character as a 16-bit
// little-endian unit. For example, "Corvel" gives 14 bytes starting 0x0E 0x03.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) Le16(d, static_cast<uint8_t>(c));
    return d;
}

}  // namespace

// Default device behaviour: packets shorter than two bytes and route packets get nothing, and a
// sync packet gets an empty reply. Anything else is echoed with its first byte replaced, so module
// 0x22 answers {0x10, 1, 0x05} with {0x22, 1, 0x05}.
std::vector<uint8_t> ScriptedAnswer(uint8_t moduleAddress, const std::vector<uint8_t>& packet) {
    if (packet.size() < 2) return {};
    if (packet[0] == kSyncAddress) return {moduleAddress, 0};
    if (packet[0] == kRouteAddress) return {};
    std::vector<uint8_t> echo(packet);
    echo[0] = moduleAddress;
    return echo;
}

// Adds and plugs in a device whose responder answers one specific 5-byte packet with a fixed
// 6-byte reply and leaves every other packet to ScriptedAnswer. Until setResponder runs, fromHost
// falls back to ScriptedAnswer anyway.
EmulatedDevice& AddDeviceWithModel(uint32_t serialNumber, uint8_t moduleAddress) {
    DeviceSpec spec;
    spec.serialNumber = serialNumber;
    spec.moduleAddress = moduleAddress;
    EmulatedDevice& added = UsbEmulator::instance().add(spec);
    added.setResponder([moduleAddress](const std::vector<uint8_t>& p) {
        if (p.size() == 5 && p[0] == moduleAddress && p[2] == 0x03 && p[3] == 0x48 && p[4] == 0x20)
            return std::vector<uint8_t>{moduleAddress, 4, 0x03, 0x48, 0x20, 0x21};
        return ScriptedAnswer(moduleAddress, p);
    });
    return added;
}

// umockdev's testbed calls are made from the tests' threads and from followers.
std::mutex gTestbedLock;

// Holds all state of one emulated device. Fields from `lock` down are guarded by it, the atomic
// flags are read without it, and `testbed` is used only under gTestbedLock.
struct EmulatedDevice::Impl {
    DeviceSpec spec;
    uint16_t vendorId;
    std::string serial;
    std::string nodePath;                // the usbfs node's file inside the testbed
    int number = 0;                      // its place on the bus: sysfs 1-N, device number N + 1
    UMockdevTestbed* testbed = nullptr;  // once plugged in; guarded by gTestbedLock
    std::string sysPath;                 // the device's sysfs path, for uevents
    // When set, the follower thread sends "add" and "remove" uevents for sysPath as the followed
    // device comes and goes.
    std::atomic<bool> announceReplugs{false};

    mutable std::mutex lock;
    std::condition_variable hostData;  // bytes for the host (or a pulled device) end an idle pause
    int idleReaps = 0;                 // consecutive reaps that found nothing
    // A non-zero value makes every USBDEVFS_CLAIMINTERFACE fail with this errno, ahead of the
    // interface-number check.
    int claimErrno = 0;
    bool isClaimed = false;
    bool unplugged = false;
    // The next outFaults OUT URBs complete with -EPIPE for Halt or -EPROTO otherwise. They are
    // neither recorded nor passed to the responder.
    Fault outFault = Fault::Halt;
    int outFaults = 0;
    // The same countdown for IN URBs. It is applied in serviceIn, so a URB that has no data yet
    // can still take the fault.
    Fault inFault = Fault::Halt;
    int inFaults = 0;
    // Called with the device lock held, from fromHost. A responder must therefore not call
    // EmulatedDevice methods that take that lock.
    Responder responder;
    std::deque<uint8_t> toHost;
    std::vector<uint8_t> packet;  // host packet being assembled
    // outSizes, outData, inSizes and halts are observations for tests only. clearObservations
    // empties them.
    std::vector<size_t> outSizes;
    std::vector<uint8_t> outData;
    std::vector<size_t> inSizes;
    // Counts USBDEVFS_CLEAR_HALT calls per endpoint address (the low byte of the argument).
    std::map<uint8_t, int> halts;

    // Bridge to a device served over TCP.
    int bridgeFd = -1;
    // Stops readBridge's loop. The loop checks it at least every 100 ms, after each poll timeout.
    std::atomic<bool> bridging{false};
    std::thread bridgeReader;

    // Following a simulated device: absent while it is away.
    std::atomic<bool> following{false};
    // Guarded by lock. It is set by follow() and by the follower thread whenever the simulator is
    // not connected.
    bool absent = false;
    std::thread follower;

    // URBs as umockdev resolved them (one reference held each).
    std::deque<UMockdevIoctlData*> pendingIn;
    // URBs that are finished and waiting for a reap, handed back oldest first.
    std::deque<UMockdevIoctlData*> completed;
    std::vector<UMockdevIoctlData*> retired;  // reaped; released at a later reap

    // 18 bytes: USB 2.00, class 0, 64-byte EP0, vendor and product, bcdDevice 1.00, string indexes
    // 1, 2, 3 (served by control()), and one configuration.
    std::vector<uint8_t> deviceDescriptor() const {
        std::vector<uint8_t> d{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40};
        Le16(d, vendorId);
        Le16(d, spec.productId);
        Le16(d, 0x0100);
        d.insert(d.end(), {1, 2, 3, 1});
        return d;
    }

    // The total length is 9 (configuration) + 9 (interface) + 7 per endpoint: 32 bytes with the IN
    // endpoint and 25 without. Both bulk endpoints have a 512-byte maximum packet size.
    std::vector<uint8_t> configDescriptor() const {
        uint8_t endpoints = spec.inEndpoint ? 2 : 1;
        std::vector<uint8_t> c{0x09, 0x02};
        Le16(c, 9 + 9 + 7 * endpoints);
        c.insert(c.end(), {1, 1, 0, 0x80, 50});
        c.insert(c.end(), {0x09, 0x04, 0, 0, endpoints, 0xFF, 0x88, 0x10, 0});
        if (spec.inEndpoint) c.insert(c.end(), {0x07, 0x05, kInEndpoint, 0x02, 0x00, 0x02, 0});
        c.insert(c.end(), {0x07, 0x05, kOutEndpoint, 0x02, 0x00, 0x02, 0});
        return c;
    }

    // The device descriptor followed by the configuration descriptor. plugIn writes this both as
    // the usbfs node content and as the sysfs descriptors attribute.
    std::vector<uint8_t> descriptors() const {
        std::vector<uint8_t> all = deviceDescriptor();
        std::vector<uint8_t> c = configDescriptor();
        all.insert(all.end(), c.begin(), c.end());
        return all;
    }

    // Answers a control request's data stage; false stalls it.
    bool control(const uint8_t* setup, std::vector<uint8_t>& answer) const {
        // Setup layout: byte 1 is bRequest and bytes 2..3 are wValue, little-endian. For
        // GET_DESCRIPTOR the high byte is the descriptor type and the low byte is the index.
        uint8_t request = setup[1];
        uint16_t value = setup[2] | setup[3] << 8;
        if (request == 0x08) {  // GET_CONFIGURATION
            answer = {1};
            return true;
        }
        if (request != 0x06) return false;  // only GET_DESCRIPTOR beyond that
        // Type 1 is the device descriptor, 2 the configuration descriptor and 3 a string
        // descriptor.
        switch (value >> 8) {
            case 1:
                answer = deviceDescriptor();
                return true;
            case 2:
                answer = configDescriptor();
                return true;
            case 3:
                switch (value & 0xFF) {
                    case 0:
                        // String index 0 is the language list, here the single language ID 0x0409.
                        answer = {0x04, 0x03, 0x09, 0x04};
                        return true;
                    case 1:
                        answer = StringDescriptor("Tessaro");
                        return true;
                    case 2:
                        answer = StringDescriptor("Corvel");
                        return true;
                    case 3:
                        // Index 3 matches iSerialNumber in the device descriptor and the sysfs
                        // serial attribute.
                        answer = StringDescriptor(serial);
                        return true;
                }
        }
        // Other descriptor types, string indexes above 3, and every other request stall.
        return false;
    }

    // Host bytes into packets; each complete packet goes to the responder.
    void fromHost(const uint8_t* bytes, size_t n) {
        // While bridged, the bytes go to the TCP peer raw, with no packet assembly. Answers come
        // back through readBridge.
        if (bridgeFd >= 0) {
            // Loopback TCP takes a few bytes at once; a failure drops them, as a cable would.
            while (n > 0) {
                ssize_t sent = send(bridgeFd, bytes, n, MSG_NOSIGNAL);
                if (sent <= 0) break;
                bytes += sent;
                n -= static_cast<size_t>(sent);
            }
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            packet.push_back(bytes[i]);
            // Byte 1 is the payload length, so a packet is complete at 2 + packet[1] bytes. For
            // example, {0x22, 3, a, b, c} completes at 5 bytes. A partial packet carries over to
            // the next OUT URB, and one URB may complete several packets.
            if (packet.size() >= 2 && packet.size() == 2u + packet[1]) {
                std::vector<uint8_t> answer =
                    responder ? responder(packet) : ScriptedAnswer(spec.moduleAddress, packet);
                toHost.insert(toHost.end(), answer.begin(), answer.end());
                packet.clear();
            }
        }
    }

    // Completes waiting IN URBs from the bytes the device has to send.
    void serviceIn() {
        // Works strictly in FIFO order and stops at the first URB it cannot complete, so IN URBs
        // always finish in the order they were submitted.
        while (!pendingIn.empty()) {
            auto* urb = reinterpret_cast<usbdevfs_urb*>(pendingIn.front()->data);
            // A gone device ends every pending IN URB with -ESHUTDOWN and no data.
            if (unplugged || absent) {
                urb->status = -ESHUTDOWN;
                urb->actual_length = 0;
            } else if (inFaults > 0) {
                --inFaults;
                urb->status = inFault == Fault::Halt ? -EPIPE : -EPROTO;
                urb->actual_length = 0;
            } else if (!toHost.empty()) {
                // A URB takes at most its buffer length; the rest waits for the next IN URB. For
                // example, 10 queued bytes and a 4-byte buffer complete with 4, leaving 6.
                size_t n = std::min<size_t>(urb->buffer_length, toHost.size());
                auto* buffer = static_cast<uint8_t*>(urb->buffer);
                for (size_t i = 0; i < n; ++i) {
                    buffer[i] = toHost.front();
                    toHost.pop_front();
                }
                urb->status = 0;
                urb->actual_length = static_cast<int>(n);
            } else {
                // With nothing to send, the URB stays pending. A later reap retries it through
                // serviceIn.
                return;
            }
            completed.push_back(pendingIn.front());
            pendingIn.pop_front();
        }
    }

    bool submit(UMockdevIoctlData* arg) {
        GError* error = nullptr;
        // Maps the client's usbdevfs_urb into local memory. The data buffer is resolved next, and
        // the code afterwards reads and writes urb->buffer directly.
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (urbData == nullptr) {
            g_clear_error(&error);
            return false;
        }
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        if (urb->buffer_length > 0) {
            UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                                    urb->buffer_length, &error);
            if (buffer == nullptr) {
                g_clear_error(&error);
                return false;
            }
        }
        // One reference is held while the URB is queued. It is dropped by a reap after the one
        // that returns it, or by release().
        g_object_ref(urbData);
        auto* bytes = static_cast<uint8_t*>(urb->buffer);
        urb->actual_length = 0;
        urb->status = 0;
        // Control URBs carry the 8 setup bytes first, then the data stage. The answer is capped by
        // wLength and by the room after the setup. For example, a device descriptor request with
        // wLength 64 and a 72-byte buffer copies min(18, 64, 64) = 18 bytes.
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            std::vector<uint8_t> answer;
            if (urb->buffer_length < 8 || !control(bytes, answer)) {
                urb->status = -EPIPE;
            } else {
                uint16_t wanted = bytes[6] | bytes[7] << 8;
                size_t n = std::min<size_t>({answer.size(), wanted, size_t(urb->buffer_length - 8)});
                memcpy(bytes + 8, answer.data(), n);
                urb->actual_length = static_cast<int>(n);
            }
            completed.push_back(urbData);
        } else if (urb->endpoint & 0x80) {
            inSizes.push_back(urb->buffer_length);
            pendingIn.push_back(urbData);
        } else {
            // OUT URBs complete at once. Their bytes are recorded and fed to fromHost unless a
            // fault is armed.
            if (outFaults > 0) {
                --outFaults;
                urb->status = outFault == Fault::Halt ? -EPIPE : -EPROTO;
            } else {
                outSizes.push_back(urb->buffer_length);
                outData.insert(outData.end(), bytes, bytes + urb->buffer_length);
                fromHost(bytes, urb->buffer_length);
                urb->actual_length = urb->buffer_length;
            }
            completed.push_back(urbData);
        }
        return true;
    }

    // Hands the oldest finished URB back; -1/EAGAIN when none.
    bool reap(UMockdevIoctlData* arg) {
        // URBs returned by the previous reap are released only now. Their references thus outlive
        // the umockdev_ioctl_client_complete call that followed that reap in handle().
        for (UMockdevIoctlData* old : retired) g_object_unref(old);
        retired.clear();
        // Done first so bytes that arrived since the last call complete pending IN URBs before
        // completed is checked.
        serviceIn();
        if (completed.empty()) return false;
        idleReaps = 0;
        GError* error = nullptr;
        // The reap argument is a slot for one pointer; it receives the finished URB.
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        if (slot == nullptr) {
            g_clear_error(&error);
            return false;
        }
        UMockdevIoctlData* urbData = completed.front();
        completed.pop_front();
        umockdev_ioctl_data_set_ptr(slot, 0, urbData);
        retired.push_back(urbData);
        return true;
    }

    bool discard(UMockdevIoctlData* arg) {
        unsigned long address = 0;
        // The argument holds the client-side URB address. Only IN URBs still pending can be
        // matched; any other address returns false, which handle turns into EINVAL.
        memcpy(&address, arg->data, std::min<size_t>(sizeof address, arg->data_len));
        for (auto it = pendingIn.begin(); it != pendingIn.end(); ++it) {
            if ((*it)->client_addr != address) continue;
            auto* urb = reinterpret_cast<usbdevfs_urb*>((*it)->data);
            urb->status = -ENOENT;
            urb->actual_length = 0;
            completed.push_back(*it);
            // Returns right after erasing, so the now-invalid iterator is never advanced.
            pendingIn.erase(it);
            return true;
        }
        return false;
    }

    // A synchronous control transfer; returns the data length or -1.
    long syncControl(UMockdevIoctlData* arg, int* error) {
        // Rebuilds the 8 setup bytes from the usbdevfs_ctrltransfer fields so that control()
        // serves both URB and synchronous control requests.
        GError* gerr = nullptr;
        UMockdevIoctlData* ctrlData =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), &gerr);
        if (ctrlData == nullptr) {
            g_clear_error(&gerr);
            *error = EFAULT;
            return -1;
        }
        auto* ctrl = reinterpret_cast<usbdevfs_ctrltransfer*>(ctrlData->data);
        uint8_t setup[8] = {ctrl->bRequestType,
                            ctrl->bRequest,
                            static_cast<uint8_t>(ctrl->wValue & 0xFF),
                            static_cast<uint8_t>(ctrl->wValue >> 8),
                            static_cast<uint8_t>(ctrl->wIndex & 0xFF),
                            static_cast<uint8_t>(ctrl->wIndex >> 8),
                            static_cast<uint8_t>(ctrl->wLength & 0xFF),
                            static_cast<uint8_t>(ctrl->wLength >> 8)};
        std::vector<uint8_t> answer;
        if (!control(setup, answer)) {
            *error = EPIPE;
            return -1;
        }
        // A zero-length answer or a zero wLength returns 0 without resolving the data pointer.
        size_t n = std::min<size_t>(answer.size(), ctrl->wLength);
        if (n == 0) return 0;
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(ctrlData, offsetof(usbdevfs_ctrltransfer, data),
                                                              ctrl->wLength, &gerr);
        if (data == nullptr) {
            g_clear_error(&gerr);
            *error = EFAULT;
            return -1;
        }
        memcpy(data->data, answer.data(), n);
        return static_cast<long>(n);
    }

    // Maps an ioctl argument of type T into local memory. Returns nullptr, with the GLib error
    // cleared, when that fails.
    template <typename T>
    T* resolveArg(UMockdevIoctlData* arg) {
        GError* error = nullptr;
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), &error);
        if (d == nullptr) {
            g_clear_error(&error);
            return nullptr;
        }
        return reinterpret_cast<T*>(d->data);
    }

    // True exactly when serviceIn would complete at least one pending IN URB. This is the
    // condition that ends an idle pause early.
    bool deliverable() const {
        return !pendingIn.empty() && (unplugged || absent || inFaults > 0 || !toHost.empty());
    }

    // Called without the lock held; it takes the lock itself. Each empty reap raises idleReaps, so
    // the first 200 wait up to 1 ms and later ones up to 20 ms, unless a notify arrives while
    // deliverable() holds.
    void pauseIdle() {
        std::unique_lock<std::mutex> guard(lock);
        const auto pause = ++idleReaps > kReapsBeforeQuiet ? kQuietReapPause : kIdleReapPause;
        hostData.wait_for(guard, pause, [this] { return deliverable(); });
    }

    // Decides the result under the device lock, pauses after an empty reap, and only then
    // completes the ioctl. The client therefore sees EAGAIN only after the pause.
    void handle(UMockdevIoctlClient* client) {
        unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        bool idleReap = false;
        long result = 0;
        int error = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Any other request counts as activity, so the next empty reaps pause briefly again.
            if (request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) idleReaps = 0;
            const bool reaping = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
            // A followed device that is away is gone as an unplugged one is.
            if (unplugged || absent) {
                // Gone: only the URBs that ended with the device still come back.
                if (!reaping || !reap(arg)) {
                    // A gone device fails every request with ENODEV, or EINVAL for DISCARDURB. An
                    // empty reap while gone still pauses. For example, SUBMITURB after
                    // setUnplugged(true) returns -1 with ENODEV.
                    result = -1;
                    error = request == USBDEVFS_DISCARDURB ? EINVAL : ENODEV;
                    idleReap = reaping;
                }
            } else if (request == USBDEVFS_GET_CAPABILITIES) {
                // The result stays 0 even when the argument cannot be mapped.
                if (auto* caps = resolveArg<uint32_t>(arg)) *caps = kCapabilities;
            } else if (request == USBDEVFS_CLAIMINTERFACE) {
                // Only interface 0 exists, and an armed claimErrno takes precedence over the
                // number check.
                auto* number = resolveArg<unsigned int>(arg);
                if (claimErrno != 0) {
                    result = -1, error = claimErrno;
                } else if (number == nullptr || *number != 0) {
                    result = -1, error = ENOENT;
                } else {
                    isClaimed = true;
                }
            } else if (request == USBDEVFS_RELEASEINTERFACE) {
                // Release always succeeds, whether or not the interface was claimed.
                isClaimed = false;
            } else if (request == USBDEVFS_CLEAR_HALT || request == USBDEVFS_RESETEP) {
                auto* endpoint = resolveArg<unsigned int>(arg);
                // Both requests succeed, but only CLEAR_HALT is counted for haltsCleared.
                if (endpoint != nullptr && request == USBDEVFS_CLEAR_HALT) halts[*endpoint & 0xFF]++;
            } else if (request == USBDEVFS_SUBMITURB) {
                if (!submit(arg)) result = -1, error = EINVAL;
            } else if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
                // Both reap variants are non-blocking here. An empty queue returns EAGAIN after
                // pauseIdle.
                if (!reap(arg)) result = -1, error = EAGAIN, idleReap = true;
            } else if (request == USBDEVFS_DISCARDURB) {
                if (!discard(arg)) result = -1, error = EINVAL;
            } else if (request == USBDEVFS_CONTROL) {
                result = syncControl(arg, &error);
            } else {
                // Any other usbfs request is answered as unsupported.
                result = -1, error = ENOTTY;
            }
        }
        // pauseIdle takes the non-recursive device lock itself, so it must run after the guarded
        // block has ended.
        if (idleReap) pauseIdle();
        umockdev_ioctl_client_complete(client, result, error);
    }

    // Polls every 100 ms so that stopBridge is noticed. Received bytes are appended to toHost and
    // wake idle pauses. On end of stream or error it returns, leaving bridgeFd open until
    // stopBridge.
    void readBridge(int fd) {
        while (bridging) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;  // the served device went away
            std::lock_guard<std::mutex> guard(lock);
            toHost.insert(toHost.end(), buf, buf + n);
            hostData.notify_all();
        }
    }

    // Joins the reader before closing, so the reader never polls a closed or reused descriptor.
    // The close happens under the lock because fromHost sends on bridgeFd while holding it.
    void stopBridge() {
        bridging = false;
        if (bridgeReader.joinable()) bridgeReader.join();
        std::lock_guard<std::mutex> guard(lock);
        if (bridgeFd >= 0) close(bridgeFd);
        bridgeFd = -1;
    }

    // One control-channel question: is the simulated device there under our serial number?
    static bool simulatorServes(const sockaddr_in& control, const std::string& serial) {
        // One-second receive timeout. The reply is read up to its first newline and must contain
        // "serial=<serial> " and " present=1", for example "serial=0000001A present=1".
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        timeval timeout{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string answer;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&control), sizeof control) == 0 &&
            send(fd, "status\n", 7, MSG_NOSIGNAL) == 7) {
            char buffer[512];
            ssize_t n;
            while (answer.find('\n') == std::string::npos && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return answer.find("serial=" + serial + " ") != std::string::npos &&
               answer.find(" present=1") != std::string::npos;
    }

    // Loops until stopped. It checks every 20 ms that the simulator serves this serial and
    // connects to the device port. On connect it resets the session and announces "add". It then
    // reads until the peer drops, marks the device absent, drops the claim, and announces
    // "remove".
    void follow(sockaddr_in device, sockaddr_in control) {
        while (following) {
            int fd = -1;
            if (simulatorServes(control, serial)) {
                fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&device), sizeof device) != 0) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                bridgeFd = fd;
                // Discards a half-built packet and unread bytes from the previous session so they
                // cannot mix with the new one.
                packet.clear();
                toHost.clear();
                absent = false;
            }
            // Called outside the device lock. announce takes gTestbedLock, and plugIn takes the
            // emulator lock before gTestbedLock.
            announce("add");
            while (following) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                uint8_t buf[512];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;  // the simulated device dropped off
                std::lock_guard<std::mutex> guard(lock);
                // Unlike readBridge, this path does not notify hostData. A reap that is pausing
                // picks the bytes up when its pause ends.
                toHost.insert(toHost.end(), buf, buf + n);
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                close(bridgeFd);
                bridgeFd = -1;
                absent = true;
                isClaimed = false;
                hostData.notify_all();  // URBs still pending end with the device
            }
            announce("remove");
        }
    }

    // Does nothing unless replug announcements are on and the device has been plugged into a
    // testbed.
    void announce(const char* action) {
        if (!announceReplugs || testbed == nullptr) return;
        std::lock_guard<std::mutex> guard(gTestbedLock);
        umockdev_testbed_uevent(testbed, sysPath.c_str(), action);
    }

    void stopFollowing() {
        following = false;
        if (follower.joinable()) follower.join();
    }

    // Stops both threads first so that nothing touches the queues, then drops the reference held
    // for every queued or recently reaped URB.
    void release() {
        stopFollowing();
        stopBridge();
        for (auto* q : {&pendingIn, &completed})
            for (UMockdevIoctlData* d : *q) g_object_unref(d);
        for (UMockdevIoctlData* d : retired) g_object_unref(d);
    }
};

// A vendorId of 0 selects CV_USB_VENDOR_ID. An empty serialText becomes eight uppercase hex digits
// of serialNumber, for example 0x1A as "0000001A".
EmulatedDevice::EmulatedDevice(DeviceSpec spec) : impl_(std::make_unique<Impl>()) {
    impl_->spec = spec;
    impl_->vendorId = spec.vendorId != 0 ? spec.vendorId : CV_USB_VENDOR_ID;
    if (spec.serialText.empty()) {
        char text[16];
        snprintf(text, sizeof text, "%08X", spec.serialNumber);
        impl_->serial = text;
    } else {
        impl_->serial = spec.serialText;
    }
    impl_->claimErrno = spec.claimErrno;
}

// Stops the follower and bridge threads and releases URB references; the device is not removed
// from the testbed.
EmulatedDevice::~EmulatedDevice() { impl_->release(); }

const DeviceSpec& EmulatedDevice::spec() const { return impl_->spec; }
std::string EmulatedDevice::serialText() const { return impl_->serial; }

// Fails before plugIn, when nodePath is still empty. Otherwise it changes the node file inside the
// testbed, for example mode 0 to make opening it fail.
bool EmulatedDevice::setNodeMode(unsigned mode) {
    return !impl_->nodePath.empty() && chmod(impl_->nodePath.c_str(), static_cast<mode_t>(mode)) == 0;
}

void EmulatedDevice::setClaimErrno(int error) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->claimErrno = error;
}

// No notify is needed because OUT faults take effect at the next submit.
void EmulatedDevice::failOut(Fault fault, int count) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->outFault = fault;
    impl_->outFaults = count;
}

// Notifies so that a reap pausing on a pending IN URB completes it with the fault right away.
void EmulatedDevice::failIn(Fault fault, int count) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->inFault = fault;
    impl_->inFaults = count;
    impl_->hostData.notify_all();
}

// Queued bytes go to pending or future IN URBs and wake an idle pause.
void EmulatedDevice::sendToHost(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->toHost.insert(impl_->toHost.end(), bytes.begin(), bytes.end());
    impl_->hostData.notify_all();
}

// While unplugged, every request except a reap of already finished URBs fails. Pending IN URBs end
// with -ESHUTDOWN at the next reap. Passing false makes the device usable again, but unclaimed.
void EmulatedDevice::setUnplugged(bool unplugged) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->unplugged = unplugged;
    if (unplugged) impl_->isClaimed = false;  // the kernel drops the claim with the device
    impl_->hostData.notify_all();
}

void EmulatedDevice::setResponder(Responder responder) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->responder = std::move(responder);
}

// Replaces any earlier bridge. Returns false for an unparsable address or a failed connect. Bytes
// already queued for the host are kept; only the half-built packet is cleared.
bool EmulatedDevice::bridgeTo(const std::string& ipv4, uint16_t port) {
    unbridge();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->bridgeFd = fd;
        impl_->packet.clear();
    }
    // Set before the thread starts, so readBridge's loop does not exit at once.
    impl_->bridging = true;
    impl_->bridgeReader = std::thread([impl = impl_.get(), fd] { impl->readBridge(fd); });
    return true;
}

void EmulatedDevice::unbridge() { impl_->stopBridge(); }

// Stops any earlier follower and bridge and marks the device absent until the simulator serves it.
// Port 0 leaves the device absent with no follower. The control port is reached on the same IPv4
// address.
void EmulatedDevice::follow(const std::string& ipv4, uint16_t port, uint16_t controlPort) {
    impl_->stopFollowing();
    unbridge();
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->absent = true;
    }
    if (port == 0) return;
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4.c_str(), &device.sin_addr) != 1) return;
    sockaddr_in control = device;
    control.sin_port = htons(controlPort);
    impl_->following = true;
    impl_->follower = std::thread([impl = impl_.get(), device, control] { impl->follow(device, control); });
}

// Takes effect on the follower's next add or remove.
void EmulatedDevice::announceReplugs(bool announce) { impl_->announceReplugs = announce; }

// Besides the observations, this also drops bytes queued for the host and any half-built packet.
void EmulatedDevice::clearObservations() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->outSizes.clear();
    impl_->outData.clear();
    impl_->inSizes.clear();
    impl_->halts.clear();
    impl_->toHost.clear();
    impl_->packet.clear();
}

std::vector<size_t> EmulatedDevice::outTransferSizes() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->outSizes;
}

std::vector<uint8_t> EmulatedDevice::outBytes() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->outData;
}

std::vector<size_t> EmulatedDevice::inRequestSizes() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->inSizes;
}

// Returns 0 for an endpoint that never had its halt cleared.
int EmulatedDevice::haltsCleared(uint8_t endpoint) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto it = impl_->halts.find(endpoint);
    return it == impl_->halts.end() ? 0 : it->second;
}

bool EmulatedDevice::claimed() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->isClaimed;
}

namespace {

// user is the EmulatedDevice::Impl registered in plugIn. Returning TRUE tells umockdev that the
// ioctl is handled and will be completed.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    static_cast<EmulatedDevice::Impl*>(user)->handle(client);
    return TRUE;
}

}  // namespace

// The devices are held by unique_ptr in a deque, so references returned by add() stay valid as
// more devices are added.
struct UsbEmulator::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::string root;  // the testbed's directory
    std::mutex lock;
    std::deque<std::unique_ptr<EmulatedDevice>> devices;
    std::vector<UMockdevIoctlBase*> handlers;
};

// root is the testbed directory as returned by umockdevtest::RootRemovedAtExit; device node paths
// are built under it.
UsbEmulator::UsbEmulator() : impl_(new Impl) {
    impl_->testbed = umockdev_testbed_new();
    impl_->root = umockdevtest::RootRemovedAtExit(impl_->testbed);
}

// Never deleted, so devices, handlers and the testbed stay alive through static destruction.
UsbEmulator& UsbEmulator::instance() {
    static UsbEmulator* emulator = new UsbEmulator;  // lives as long as the process
    return *emulator;
}

EmulatedDevice& UsbEmulator::add(const DeviceSpec& spec) {
    EmulatedDevice& device = make(spec);
    plugIn(device);
    return device;
}

// number is the 1-based count of devices made so far. The first device is therefore sysfs 1-1 with
// node bus/usb/001/002.
EmulatedDevice& UsbEmulator::make(const DeviceSpec& spec) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->devices.push_back(std::make_unique<EmulatedDevice>(spec));
    impl_->devices.back()->impl()->number = static_cast<int>(impl_->devices.size());
    return *impl_->devices.back();
}

// Writes one udev record for the device: its sysfs path, its usbfs node with the descriptors as
// content, properties and attributes. It then attaches an ioctl handler to that node. For number
// 1, devnum is 2, DEVNUM is "002" (node + 12 skips "bus/usb/001/"), and MINOR is 1.
void UsbEmulator::plugIn(EmulatedDevice& device) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    std::lock_guard<std::mutex> testbedGuard(gTestbedLock);
    EmulatedDevice::Impl* d = device.impl();
    int number = d->number;
    int devnum = number + 1;
    char node[64];
    snprintf(node, sizeof node, "bus/usb/001/%03d", devnum);
    std::ostringstream text;
    text << "P: /devices/pci0000:00/0000:00:14.0/usb1/1-" << number << "\n"
         << "N: " << node << "=" << umockdevtest::Hex(d->descriptors()) << "\n"
         << "E: SUBSYSTEM=usb\n"
         << "E: DEVNAME=/dev/" << node << "\n"
         << "E: DEVTYPE=usb_device\n"
         << "E: DRIVER=usb\n"
         << "E: BUSNUM=001\n"
         << "E: DEVNUM=" << node + 12 << "\n"
         << "E: MAJOR=189\n"
         << "E: MINOR=" << devnum - 1 << "\n"
         << "A: busnum=1\n"
         << "A: devnum=" << devnum << "\n"
         << "A: devpath=" << number << "\n"
         << "A: speed=480\n"
         << "A: bConfigurationValue=1\n"
         << "A: bNumConfigurations=1\n"
         << "A: serial=" << d->serial << "\n"
         << "H: descriptors=" << umockdevtest::Hex(d->descriptors()) << "\n";
    GError* error = nullptr;
    // Failures are only printed; the handler is attached regardless.
    if (!umockdev_testbed_add_from_string(impl_->testbed, text.str().c_str(), &error)) {
        fprintf(stderr, "usb emulator: cannot add device: %s\n", error ? error->message : "?");
        g_clear_error(&error);
    }
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    // d is passed raw, which works because neither devices nor handlers are ever removed from the
    // emulator.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(OnIoctl), d);
    std::string path = std::string("/dev/") + node;
    // The node's real file inside the testbed directory, used by setNodeMode.
    d->nodePath = impl_->root + path;
    d->testbed = impl_->testbed;
    d->sysPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(number);
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, path.c_str(), handler, &error)) {
        fprintf(stderr, "usb emulator: cannot attach ioctl handler: %s\n", error ? error->message : "?");
        g_clear_error(&error);
    }
    // Kept only so that every handler stays referenced for the life of the process.
    impl_->handlers.push_back(handler);
}

namespace {

// Collects the full paths of loaded sanitizer runtimes as a colon-separated list. Returning 0
// keeps dl_iterate_phdr going through all objects.
int CollectSanitizerRuntimes(dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<std::string*>(data);
    const char* name = info->dlpi_name;
    if (name == nullptr) return 0;
    for (const char* runtime : {"libasan.so", "libtsan.so", "libubsan.so"}) {
        if (strstr(name, runtime) != nullptr) {
            if (!out->empty()) *out += ":";
            *out += name;
        }
    }
    return 0;
}

// Sets the flag if any loaded object's name contains libumockdev-preload.
int FindPreload(dl_phdr_info* info, size_t, void* data) {
    if (info->dlpi_name != nullptr && strstr(info->dlpi_name, "libumockdev-preload") != nullptr)
        *static_cast<bool*>(data) = true;
    return 0;
}

bool PreloadLoaded() {
    bool found = false;
    dl_iterate_phdr(FindPreload, &found);
    return found;
}

constexpr const char* kReexecMark = "USBEMU_REEXECUTED";

}  // namespace

// Returns true when the preload is already loaded. Otherwise it re-executes the process once, with
// LD_PRELOAD set to the sanitizers, then the preload, then the old value, for example
// "/usr/lib/libasan.so.8:libumockdev-preload.so.0". It returns only on failure. The mark variable
// stops a second re-execution if the preload still does not load.
bool RunUnderUmockdev(std::string* reason) {
    if (PreloadLoaded()) return true;
    if (getenv(kReexecMark) != nullptr) {
        if (reason) *reason = "umockdev's preload library did not take effect";
        return false;
    }
    // Sanitizer runtimes must stay ahead of the preload library.
    std::string preload;
    dl_iterate_phdr(CollectSanitizerRuntimes, &preload);
    if (!preload.empty()) preload += ":";
    preload += "libumockdev-preload.so.0";
    if (const char* old = getenv("LD_PRELOAD"); old != nullptr && old[0] != '\0')
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv(kReexecMark, "1", 1);

    // /proc/self/cmdline holds the arguments separated by NUL bytes, so getline with '\0' recovers
    // them exactly.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Flushes stdio buffers so that output written before exec is not lost.
    fflush(nullptr);
    execv("/proc/self/exe", argv.data());
    if (reason) *reason = std::string("cannot re-execute under umockdev: ") + strerror(errno);
    return false;
}

// Each spec is added and plugged in through the singleton and indexed by serialNumber. A repeated
// serial number still plugs in both devices, but only the later one stays reachable here.
Bus::Bus(std::initializer_list<DeviceSpec> specs) {
    for (const DeviceSpec& spec : specs) devices_[spec.serialNumber] = &UsbEmulator::instance().add(spec);
}

// at() throws std::out_of_range for a serial number that was not in the list.
EmulatedDevice& Bus::operator[](uint32_t serialNumber) const { return *devices_.at(serialNumber); }

}  // namespace usbemu
