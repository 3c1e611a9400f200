#include "common/stream/cvUsbHotplug.h"

#include <libusb.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "common/base/cvDefs.h"
#include "common/base/cvTrace.h"
#include "common/stream/internal/cvusb.h"

namespace {

// A stop interrupts the event thread at once; the bound only caps a wait should that interruption be
// missed, so an idle watch wakes about once a second rather than ten times.
constexpr int kEventWaitMs = 1000;
// A device just announced may still be settling (permissions, descriptors): a few short tries.
constexpr int kOpenTries = 3;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(100);
constexpr uint32_t kWatchMagic = 0xC0DE5C;

uint32_t Key(libusb_device* device) {
    return static_cast<uint32_t>(libusb_get_bus_number(device)) << 8 | libusb_get_device_address(device);
}

bool OfTheFamily(libusb_device* device) {
    libusb_device_descriptor descriptor;
    return libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.idVendor == CV_USB_VENDOR_ID;
}

}  // namespace

struct cvUsbWatch {
    uint32_t check = kWatchMagic;
    libusb_context* context = nullptr;
    bool hotplug = false;
    libusb_hotplug_callback_handle callback = 0;
    std::thread worker;

    // lock guards the queue and the stop flag; it is never held while calling into libusb, except
    // for the reference taken on a queued device (which does no I/O and takes no lock of ours).
    std::mutex lock;
    std::condition_variable changed;     // a device was queued, or the watch stops
    std::deque<libusb_device*> arrived;  // each holds one reference
    bool stopping = false;

    std::set<uint32_t> seen;  // rescans: bus and address of the devices on the bus at the last look

    void queue(libusb_device* device) {
        libusb_ref_device(device);
        std::lock_guard<std::mutex> guard(lock);
        arrived.push_back(device);
        changed.notify_all();
    }

    bool stopRequested() {
        std::lock_guard<std::mutex> guard(lock);
        return stopping;
    }

    // The family's devices on the bus now; with report, the ones not there at the last look are queued.
    void rescan(bool report) {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        if (count < 0) return;  // the bus cannot be listed now: the next look tries again
        std::set<uint32_t> now;
        for (ssize_t i = 0; i < count; ++i) {
            if (!OfTheFamily(list[i])) continue;
            now.insert(Key(list[i]));
            if (report && seen.count(Key(list[i])) == 0) queue(list[i]);
        }
        libusb_free_device_list(list, 1);
        seen = std::move(now);
    }

    void runEvents() {
        pthread_setname_np(pthread_self(), "cvusb-hotplug");
        while (!stopRequested()) {
            timeval wait{kEventWaitMs / 1000, (kEventWaitMs % 1000) * 1000};
            libusb_handle_events_timeout_completed(context, &wait, nullptr);
        }
    }

    void runRescans() {
        pthread_setname_np(pthread_self(), "cvusb-rescan");
        std::unique_lock<std::mutex> guard(lock);
        while (!changed.wait_for(guard, std::chrono::milliseconds(CV_USB_WATCH_RESCAN_MS),
                                 [this] { return stopping; })) {
            guard.unlock();
            rescan(true);
            guard.lock();
        }
    }
};

namespace {

bool Valid(const cvUsbWatch* watch) { return watch != nullptr && watch->check == kWatchMagic; }

// Runs on whichever thread handles libusb's events: it only queues the device and wakes the waiter.
int LIBUSB_CALL OnArrival(libusb_context*, libusb_device* device, libusb_hotplug_event, void* user) {
    static_cast<cvUsbWatch*>(user)->queue(device);
    return 0;  // stay registered
}

// Opens the device and reads its serial-number string; 0 or libusb's error.
int ReadSerial(libusb_device* device, const libusb_device_descriptor& descriptor, char* text, size_t size) {
    text[0] = '\0';
    libusb_device_handle* handle = nullptr;
    int rc = libusb_open(device, &handle);
    if (rc != 0) return rc;
    if (descriptor.iSerialNumber != 0) {
        unsigned char serial[cv::kUsbSerialTextMax + 1] = {};
        const int n = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial,
                                                         cv::kUsbSerialTextMax);
        if (n < 0)
            rc = n;
        else
            snprintf(text, size, "%s", reinterpret_cast<const char*>(serial));
    }
    libusb_close(handle);
    return rc;
}

bool Gone(int rc) { return rc == LIBUSB_ERROR_NO_DEVICE || rc == LIBUSB_ERROR_NOT_FOUND; }

}  // namespace

extern "C" {

cvErr cvUsbWatch_Start(int mode, cvUsbWatch** watch) {
    if (watch == nullptr) return cvErrParam;
    *watch = nullptr;
    if (Corvel_libusb_init() != cvErrNone) return cvErrInitialization;
    auto* made = new (std::nothrow) cvUsbWatch;
    if (made == nullptr) return cvErrResource;
    made->context = Corvel_libusb_context();
    made->hotplug = mode != cvUsbWatchMode_Rescan && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    if (made->hotplug) {
        // No enumeration flag: the devices already attached are not news.
        const int rc = libusb_hotplug_register_callback(
            made->context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_NO_FLAGS, CV_USB_VENDOR_ID,
            LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, OnArrival, made, &made->callback);
        if (rc != LIBUSB_SUCCESS) {
            cvTrace(CV_TRACE_USB, "usb watch: hotplug registration failed (%d), rescanning instead\n", rc);
            made->hotplug = false;
        }
    }
    try {
        if (made->hotplug) {
            made->worker = std::thread([made] { made->runEvents(); });
        } else {
            made->rescan(false);  // what is attached now is the baseline
            made->worker = std::thread([made] { made->runRescans(); });
        }
    } catch (const std::system_error&) {
        if (made->hotplug) libusb_hotplug_deregister_callback(made->context, made->callback);
        delete made;
        return cvErrResource;
    }
    *watch = made;
    return cvErrNone;
}

bool cvUsbWatch_UsesHotplug(const cvUsbWatch* watch) { return Valid(watch) && watch->hotplug; }

cvErr cvUsbWatch_Next(cvUsbWatch* watch, uint32_t waitMs, cvUsbArrival* arrival) {
    if (!Valid(watch) || arrival == nullptr) return cvErrParam;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        libusb_device* device = nullptr;
        {
            std::unique_lock<std::mutex> guard(watch->lock);
            if (!watch->changed.wait_until(guard, deadline, [watch] { return !watch->arrived.empty(); }))
                return cvErrTimeout;
            device = watch->arrived.front();
            watch->arrived.pop_front();
        }
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
            (descriptor.idProduct & CV_USB_PRODUCT_RESERVED_BIT) != 0) {
            libusb_unref_device(device);
            continue;  // not a device in its normal mode
        }
        *arrival = cvUsbArrival{};
        arrival->bus = libusb_get_bus_number(device);
        arrival->address = libusb_get_device_address(device);
        arrival->productId = descriptor.idProduct;
        int rc = 0;
        for (int attempt = 0; attempt < kOpenTries; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(kOpenRetryPause);
            rc = ReadSerial(device, descriptor, arrival->serialText, sizeof arrival->serialText);
            if (rc == 0 || Gone(rc)) break;
        }
        libusb_unref_device(device);
        if (Gone(rc)) {
            // Came and went (a device re-enumerating on its way through a reboot): nothing to report.
            cvTrace(CV_TRACE_USB, "usb watch: device %u-%u gone before it was read\n", arrival->bus,
                    arrival->address);
            continue;
        }
        arrival->openError = rc;
        arrival->openErrorName = rc != 0 ? libusb_error_name(rc) : nullptr;
        return cvErrNone;
    }
}

void cvUsbWatch_Stop(cvUsbWatch** watch) {
    if (watch == nullptr || !Valid(*watch)) return;
    cvUsbWatch* w = *watch;
    *watch = nullptr;
    if (w->hotplug) libusb_hotplug_deregister_callback(w->context, w->callback);
    {
        std::lock_guard<std::mutex> guard(w->lock);
        w->stopping = true;
        w->changed.notify_all();
    }
    if (w->hotplug) libusb_interrupt_event_handler(w->context);
    if (w->worker.joinable()) w->worker.join();
    for (libusb_device* device : w->arrived) libusb_unref_device(device);
    w->check = 0;
    delete w;
}

}  // extern "C"
