/*
 * Emulates one USB HID device behind a hidraw node in a umockdev testbed, for code that reaches it
 * through hidapi. The constructor describes the sysfs tree of the node, its HID device, USB
 * interface and USB device, adds the missing device link, and attaches an ioctl handler whose
 * three signals land in Impl. Reports the host writes are recorded and passed to a test-supplied
 * Responder, and the reports it returns queue up for the host's reads. Because the node is a
 * pseudo-terminal, Poll answers POLLIN waits on it from that queue, finding the device through
 * gDevice and recognising the node by the path in gNodePath.
 */
#include "tests/support/hid_emulator.h"

#include <dlfcn.h>
#include <errno.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "tests/support/umockdev_testbed.h"

namespace {
// The process's one emulated device, published (after gNodePath) for poll() on any thread.
std::atomic<hidemu::HidDevice::Impl*> gDevice{nullptr};
// Set once in create before gDevice is stored with release order, so a Poll that loads a non-null
// gDevice with acquire order sees the complete path.
std::string gNodePath;  // what the emulated node's descriptors lead to
}  // namespace

namespace hidemu {

namespace {

// Vendor page; output reports 1 (16 bytes) and 2 (1024), input reports 3 (4) and 4 (64).
const std::vector<uint8_t> kReportDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                                      //
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
    0x95, 0x10, 0x91, 0x02,                                                        //
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
    0x96, 0x00, 0x04, 0x91, 0x02,                                                  //
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
    0x95, 0x04, 0x81, 0x02,                                                        //
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
    0x95, 0x40, 0x81, 0x02,                                                        //
    0xC0};

}  // namespace

// State shared by the testbed callbacks and the test's calls: lock guards responder, toHost,
// written and timedOutWaits, and reportQueued wakes pollIn when write has run.
struct HidDevice::Impl {
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string root;
    uint16_t vendorId = 0;
    uint16_t productId = 0;

    mutable std::mutex lock;
    std::condition_variable reportQueued;
    Responder responder;
    std::deque<std::vector<uint8_t>> toHost;
    std::vector<std::vector<uint8_t>> written;
    int timedOutWaits = 0;

    // Answers the three hidraw queries from the static descriptor and the ids; every path
    // completes the client itself and returns true.
    bool ioctl(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        GError* error = nullptr;
        std::lock_guard<std::mutex> guard(lock);
        if (request == HIDIOCGRDESCSIZE) {
            // Maps the caller's int argument into this process; an argument that cannot be
            // resolved completes with EFAULT.
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
            if (d == nullptr) return fail(client, &error);
            int size = static_cast<int>(kReportDescriptor.size());
            std::memcpy(d->data, &size, sizeof size);
        } else if (request == HIDIOCGRDESC) {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &error);
            if (d == nullptr) return fail(client, &error);
            auto* descriptor = reinterpret_cast<hidraw_report_descriptor*>(d->data);
            // The descriptor is written whole, with its own size, whatever size the caller put in
            // the struct.
            descriptor->size = static_cast<uint32_t>(kReportDescriptor.size());
            std::memcpy(descriptor->value, kReportDescriptor.data(), kReportDescriptor.size());
        } else if (request == HIDIOCGRAWINFO) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), &error);
            if (d == nullptr) return fail(client, &error);
            auto* info = reinterpret_cast<hidraw_devinfo*>(d->data);
            info->bustype = 3;  // USB
            // The struct's id fields are signed 16-bit, hence the casts; the bits are unchanged.
            info->vendor = static_cast<int16_t>(vendorId);
            info->product = static_cast<int16_t>(productId);
        } else {
            // Any other request fails with ENOTTY, the error the kernel gives for an ioctl a
            // device does not support.
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return true;
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }

    bool fail(UMockdevIoctlClient* client, GError** error) {
        g_clear_error(error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return true;
    }

    // One report per read, as hidraw delivers them; nothing queued reads as "try again".
    bool read(UMockdevIoctlClient* client) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard<std::mutex> guard(lock);
        if (toHost.empty()) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return true;
        }
        std::vector<uint8_t> report = std::move(toHost.front());
        toHost.pop_front();
        // Copies at most the caller's buffer length, a negative length counting as 0; a 64-byte
        // report read into a 16-byte buffer yields 16 bytes, and the rest of that report is gone
        // because it was already popped.
        const size_t n = std::min(report.size(), static_cast<size_t>(std::max(arg->data_len, 0)));
        std::memcpy(arg->data, report.data(), n);
        umockdev_ioctl_client_complete(client, static_cast<long>(n), 0);
        return true;
    }

    // poll() for POLLIN on the node: ready once a report is queued, within the time-out.
    int pollIn(int timeoutMs) {
        std::unique_lock<std::mutex> guard(lock);
        auto ready = [this] { return !toHost.empty(); };
        // A negative time-out would make poll wait for ever; here it becomes ten seconds.
        if (timeoutMs < 0) timeoutMs = 10000;  // nothing here waits for ever
        if (reportQueued.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready)) return 1;
        // Counts polls that ended with nothing queued, as reported by timedOutWaits.
        ++timedOutWaits;
        return 0;
    }

    bool write(UMockdevIoctlClient* client) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::vector<uint8_t> report(arg->data, arg->data + std::max(arg->data_len, 0));
        std::lock_guard<std::mutex> guard(lock);
        written.push_back(report);
        // The responder runs under lock, so it must not call setResponder, written or
        // timedOutWaits on this device, which take the same non-recursive mutex.
        if (responder) {
            for (auto& answer : responder(report)) toHost.push_back(std::move(answer));
        }
        // Waiters recheck toHost, so a write that queued no answers wakes them without making them
        // ready.
        reportQueued.notify_all();
        umockdev_ioctl_client_complete(client, static_cast<long>(report.size()), 0);
        return true;
    }
};

namespace {

// Trampolines from the handler's GObject signals to the Impl passed as user data when they were
// connected.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    return static_cast<HidDevice::Impl*>(user)->ioctl(client);
}
gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    return static_cast<HidDevice::Impl*>(user)->read(client);
}
gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    return static_cast<HidDevice::Impl*>(user)->write(client);
}

}  // namespace

HidDevice::HidDevice(uint16_t vendorId, uint16_t productId) : impl_(std::make_unique<Impl>()) {
    impl_->vendorId = vendorId;
    impl_->productId = productId;
    impl_->testbed = umockdev_testbed_new();
    // root is the testbed's directory; the device link below is made under its sys tree.
    impl_->root = umockdevtest::RootRemovedAtExit(impl_->testbed);

    // vendorId 0x12AB and productId 0x34CD give ids "12AB:34CD" and hidId
    // "0003:000012AB:000034CD".
    char ids[64];
    std::snprintf(ids, sizeof ids, "%04X:%04X", vendorId, productId);
    char hidId[64];
    std::snprintf(hidId, sizeof hidId, "0003:%08X:%08X", vendorId, productId);
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    const std::string interface = usb + "/1-1:1.0";
    const std::string hid = interface + "/0003:" + ids + ".0001";
    std::ostringstream text;
    // std::hex serves the nibble-by-nibble idVendor and idProduct output below: 0x12AB is written
    // as 1, 2, a, b, giving "12ab", and leading zero nibbles are kept, so 0x00AB gives "00ab".
    text << std::hex;
    text << "P: " << hid << "/hidraw/hidraw0\n"
         << "N: hidraw0\n"
         << "E: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw0\nE: MAJOR=241\nE: MINOR=0\n\n"
         << "P: " << hid << "\n"
         << "E: SUBSYSTEM=hid\nE: DRIVER=hid-generic\n"
         << "E: HID_ID=" << hidId << "\nE: HID_NAME=NXP SE Blank\nE: HID_PHYS=usb-0000:00:14.0-1/input0\n"
         << "E: HID_UNIQ=\nE: MODALIAS=hid:b0003g0001v0000" << ids << "\n"
         << "H: report_descriptor=" << umockdevtest::Hex(kReportDescriptor) << "\n\n"
         << "P: " << interface << "\n"
         << "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=usbhid\n"
         << "A: bInterfaceNumber=00\nA: bInterfaceClass=03\nA: bInterfaceSubClass=00\nA: "
            "bInterfaceProtocol=00\n\n"
         << "P: " << usb << "\n"
         << "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=002\n"
         << "A: idVendor=" << (vendorId >> 12 & 0xF) << (vendorId >> 8 & 0xF) << (vendorId >> 4 & 0xF)
         << (vendorId & 0xF) << "\n"
         << "A: idProduct=" << (productId >> 12 & 0xF) << (productId >> 8 & 0xF) << (productId >> 4 & 0xF)
         << (productId & 0xF) << "\n"
         << "A: manufacturer=NXP\nA: product=SE Blank\nA: bcdDevice=0001\nA: busnum=1\nA: devnum=2\n"
         << "A: speed=480\nA: bConfigurationValue=1\nA: bNumConfigurations=1\n";
    // Failures here and below are printed and construction carries on, so a broken setup shows
    // later as a missing or silent device.
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->testbed, text.str().c_str(), &error)) {
        std::fprintf(stderr, "hid emulator: cannot add device: %s\n", error ? error->message : "?");
        g_clear_error(&error);
    }
    // Real sysfs links a hidraw node to its HID device as "device"; hidapi reads the
    // device's uevent and report descriptor through that link, which umockdev does not make.
    std::error_code linkError;
    // The link sits in the hidraw0 directory, so "../.." leads up past hidraw to the HID device
    // directory.
    std::filesystem::create_directory_symlink("../..", impl_->root + "/sys" + hid + "/hidraw/hidraw0/device",
                                              linkError);
    if (linkError)
        std::fprintf(stderr, "hid emulator: cannot link the HID device: %s\n", linkError.message().c_str());
    // The signals are connected before the handler is attached, so no read, write or ioctl on the
    // node arrives before the callbacks exist.
    impl_->handler = umockdev_ioctl_base_new();
    g_signal_connect(impl_->handler, "handle-ioctl", G_CALLBACK(OnIoctl), impl_.get());
    g_signal_connect(impl_->handler, "handle-read", G_CALLBACK(OnRead), impl_.get());
    g_signal_connect(impl_->handler, "handle-write", G_CALLBACK(OnWrite), impl_.get());
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, "/dev/hidraw0", impl_->handler, &error)) {
        std::fprintf(stderr, "hid emulator: cannot attach handler: %s\n", error ? error->message : "?");
        g_clear_error(&error);
    }
}

HidDevice& HidDevice::create(uint16_t vendorId, uint16_t productId) {
    // Never deleted, so the device lasts until the process exits; calls after the first ignore
    // their ids and return the first device.
    static HidDevice* device = nullptr;  // one testbed, one device per process
    if (device == nullptr) {
        device = new HidDevice(vendorId, productId);
        // umockdev backs the node with a pseudo-terminal and takes its reads, writes and
        // ioctls; its far end names the node's descriptors.
        const int master = umockdev_testbed_get_dev_fd(device->impl_->testbed, "/dev/hidraw0");
        char name[128];
        // When the node cannot be named, gNodePath stays empty and Poll recognises no descriptor.
        if (master >= 0 && ptsname_r(master, name, sizeof name) == 0) gNodePath = name;
        gDevice.store(device->impl_.get(), std::memory_order_release);
    }
    return *device;
}

void HidDevice::setResponder(Responder responder) {
    // Taken under the same lock that write holds while calling the responder, so a swap never
    // overlaps a call.
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->responder = std::move(responder);
}

std::vector<std::vector<uint8_t>> HidDevice::written() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // A copy, so the caller can inspect it while the host keeps writing.
    return impl_->written;
}

int HidDevice::timedOutWaits() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->timedOutWaits;
}

}  // namespace hidemu

namespace {

// True for a descriptor of the emulated hidraw node.
bool IsEmulatedNode(int fd) {
    char link[64], target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not terminate the target, so the length n bounds the comparison.
    const ssize_t n = readlink(link, target, sizeof target);
    return n > 0 && gNodePath == std::string(target, static_cast<size_t>(n));
}

}  // namespace

int hidemu::Poll(struct pollfd* fds, nfds_t count, int timeout) {
    using PollFunction = int (*)(struct pollfd*, nfds_t, int);
    // The next poll in symbol lookup order, looked up once on first use.
    static PollFunction next = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
    hidemu::HidDevice::Impl* device = gDevice.load(std::memory_order_acquire);
    // Only a single-descriptor POLLIN wait on the emulated node is answered from the queue;
    // anything else, and every call before create has published the device, goes to the next poll.
    if (device != nullptr && count == 1 && (fds[0].events & POLLIN) && IsEmulatedNode(fds[0].fd)) {
        const int ready = device->pollIn(timeout);
        // revents becomes POLLIN alone or 0, and the return value counts the one ready descriptor.
        fds[0].revents = ready ? POLLIN : 0;
        return ready;
    }
    return next(fds, count, timeout);
}
