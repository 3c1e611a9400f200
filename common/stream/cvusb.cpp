#include "common/stream/internal/cvusb.h"

#include <errno.h>
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "common/base/cvDefs.h"
#include "common/base/cvThread.h"
#include "common/base/cvTime.h"
#include "common/base/cvTrace.h"
#include "common/stream/internal/cvStreamWait.h"

namespace {

constexpr uint32_t kSerialTextMax = 52;
constexpr unsigned kOutTimeoutMs = 50;
// Bulk IN transfers kept submitted per device: one fills while the reader
// hands out the bytes of the other.
constexpr int kInTransfers = 2;
// Closing waits this long for cancelled IN transfers to come back.
constexpr uint64_t kCancelWaitMs = 1000;
// The event thread sleeps in libusb this long at most when no transfer
// completes; a stop interrupts it at once, so this is only a safety bound.
constexpr int kEventWaitMs = 10000;
constexpr int kWritePasses = 100;
constexpr int kKernelWriteCalls = 1000;
// How long a kernel-node write waits for room before it counts one call.
constexpr int kKernelWriteWaitMs = 10;
constexpr uint32_t kUsbMagic = 0xC0DE5B;

// gContextLock guards the shared context, the event thread handle and its
// user count. The event thread itself never takes it, so it may be held while
// the thread is joined.
std::mutex gContextLock;
libusb_context* gContext = nullptr;
cvThread* gEventThread = nullptr;
int gEventUsers = 0;
std::atomic<bool> gEventStop{false};

// The bulk IN side of one libusb device. Transfers complete on the event
// thread (or on any thread inside libusb's event handling, such as a
// synchronous write); their callback touches nothing but this record, under
// `lock`. Locking:
//   lock    guards every slot's `state` and `submitError`, the `done` queue,
//           `pending` and `closing`; it is never held while calling into
//           libusb, so a completion delivered inside a libusb call of ours
//           (a synchronous write handling events) cannot deadlock on it.
//   changed is signalled (with lock held, so a closer that sees pending == 0
//           may free the record) when a slot completes.
// A slot in state Pending belongs to libusb; in Done or Idle to the reader
// thread, which alone submits, hands out bytes and resubmits. Closing runs
// while the reader does not: it cancels what is pending and waits (bounded)
// until nothing is, before the transfers and buffers are freed.
struct InPipe;

enum class SlotState : uint8_t { Idle, Pending, Done };

struct InSlot {
    InPipe* pipe = nullptr;
    libusb_transfer* transfer = nullptr;
    SlotState state = SlotState::Idle;
    // Done: 0 when the transfer's own status tells, else the error of a
    // submission that failed.
    int submitError = 0;
    uint8_t buffer[CV_USB_IN_TRANSFER];
};

struct InPipe {
    std::mutex lock;
    std::condition_variable changed;
    InSlot slots[kInTransfers];
    InSlot* done[kInTransfers] = {};  // completed slots, oldest first
    int doneCount = 0;
    int pending = 0;
    bool closing = false;
    // Set by a wake: ends the reader's current or next wait.
    bool woken = false;
};

}  // namespace

struct cvusb {
    uint32_t check;
    uint8_t mode;
    char serialText[kSerialTextMax];
    int fd;
    int wakeFd;  // kernel mode: ends a wait early
    libusb_device_handle* handle;
    // Both the reader and the writer thread move the state and the count.
    std::atomic<uint32_t> state;
    uint8_t interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    // libusb mode: the IN transfers and their buffers; reader thread only,
    // apart from the pipe's locked part.
    InPipe* in;
    InSlot* current;  // the completed transfer whose bytes are being handed out
    uint8_t* next;
    uint32_t unread;
    std::atomic<uint8_t> errors;
    bool eventUser;  // holds a use of the event thread
};

namespace {

std::string NodePath(const char* serialText) {
    const char* dir = getenv(CV_USB_DEVICE_DIR_ENV);
    if (dir == nullptr || dir[0] == '\0') dir = "/dev";
    return std::string(dir) + "/corvel." + serialText;
}

bool NodeExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

cvErr OpenKernel(cvusb* dev, const std::string& path) {
    dev->mode = cvusbMode_Kernel;
    // Non-blocking, so a read on an idle device answers at once.
    dev->fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (dev->fd < 0) {
        if (errno == EBUSY) return cvErrBusy;
        // A node the user may not open needs the udev rule, not a retry.
        return errno == EACCES || errno == EPERM ? cvErrPermission : cvErrIO;
    }
    dev->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (dev->wakeFd < 0) {
        close(dev->fd);
        dev->fd = -1;
        return cvErrResource;
    }
    dev->unread = 0;
    dev->errors = 0;
    dev->state = cvusbState_Ready;
    return cvErrNone;
}

cvErr ClaimError(int rc) {
    switch (rc) {
        case LIBUSB_ERROR_BUSY:
        case LIBUSB_ERROR_NO_DEVICE:
            return cvErrBusy;
        case LIBUSB_ERROR_ACCESS:
            return cvErrPermission;
        default:
            return cvErrUnknown;
    }
}

void* EventLoop(void* argument) {
    auto* context = static_cast<libusb_context*>(argument);
    pthread_setname_np(pthread_self(), "cvusb-events");
    while (!gEventStop.load()) {
        timeval wait{kEventWaitMs / 1000, (kEventWaitMs % 1000) * 1000};
        libusb_handle_events_timeout_completed(context, &wait, nullptr);
    }
    return nullptr;
}

// One use of the process-wide event thread, started by the first user.
bool AcquireEventThread() {
    std::lock_guard<std::mutex> guard(gContextLock);
    if (gContext == nullptr) return false;
    if (gEventUsers == 0) {
        gEventStop = false;
        gEventThread = cvThread_Create(EventLoop, gContext);
        if (gEventThread == nullptr) return false;
    }
    ++gEventUsers;
    return true;
}

void StopEventThreadLocked() {
    if (gEventThread == nullptr) return;
    gEventStop = true;
    libusb_interrupt_event_handler(gContext);
    cvThread_Destroy(&gEventThread);
}

// The last user stops the thread, so no thread outlives the devices.
void ReleaseEventThread() {
    std::lock_guard<std::mutex> guard(gContextLock);
    if (gEventUsers > 0 && --gEventUsers == 0) StopEventThreadLocked();
}

void LIBUSB_CALL InCompleted(libusb_transfer* transfer) {
    auto* slot = static_cast<InSlot*>(transfer->user_data);
    InPipe* pipe = slot->pipe;
    std::lock_guard<std::mutex> guard(pipe->lock);
    --pipe->pending;
    if (pipe->closing) {
        slot->state = SlotState::Idle;
    } else {
        slot->state = SlotState::Done;
        slot->submitError = 0;
        pipe->done[pipe->doneCount++] = slot;
    }
    pipe->changed.notify_all();
}

// Hands the slot to libusb; a refused submission becomes a completed slot
// with the error, so the reader counts it like a failed transfer.
void Submit(InSlot* slot) {
    InPipe* pipe = slot->pipe;
    {
        std::lock_guard<std::mutex> guard(pipe->lock);
        if (pipe->closing) return;
        slot->state = SlotState::Pending;
        ++pipe->pending;
    }
    const int r = libusb_submit_transfer(slot->transfer);
    if (r == 0) return;
    std::lock_guard<std::mutex> guard(pipe->lock);
    --pipe->pending;
    slot->state = SlotState::Done;
    slot->submitError = r;
    pipe->done[pipe->doneCount++] = slot;
}

// The oldest completed slot, waiting at most waitMs for one; null if none.
InSlot* TakeDone(InPipe* pipe, int waitMs) {
    std::unique_lock<std::mutex> guard(pipe->lock);
    pipe->changed.wait_for(guard, std::chrono::milliseconds(waitMs), [pipe] { return pipe->doneCount > 0; });
    if (pipe->doneCount == 0) return nullptr;
    InSlot* slot = pipe->done[0];
    for (int i = 1; i < pipe->doneCount; ++i) pipe->done[i - 1] = pipe->done[i];
    pipe->done[--pipe->doneCount] = nullptr;
    slot->state = SlotState::Idle;
    return slot;
}

InPipe* CreatePipe(libusb_device_handle* handle, uint8_t endpoint) {
    auto* pipe = new (std::nothrow) InPipe;
    if (pipe == nullptr) return nullptr;
    for (InSlot& slot : pipe->slots) {
        slot.pipe = pipe;
        slot.transfer = libusb_alloc_transfer(0);
        if (slot.transfer == nullptr) {
            for (InSlot& made : pipe->slots) libusb_free_transfer(made.transfer);
            delete pipe;
            return nullptr;
        }
        // No time-out: the transfer waits for the device; gets wait on the pipe.
        libusb_fill_bulk_transfer(slot.transfer, handle, endpoint, slot.buffer, CV_USB_IN_TRANSFER,
                                  InCompleted, &slot, 0);
    }
    return pipe;
}

// Cancels what is pending and waits for it to come back. False when it did
// not within the bound: the transfers may still be written, so nothing they
// point to may be freed.
bool DrainPipe(InPipe* pipe) {
    libusb_transfer* cancel[kInTransfers] = {};
    {
        std::lock_guard<std::mutex> guard(pipe->lock);
        pipe->closing = true;
        for (int i = 0; i < kInTransfers; ++i)
            if (pipe->slots[i].state == SlotState::Pending) cancel[i] = pipe->slots[i].transfer;
    }
    for (libusb_transfer* transfer : cancel)
        if (transfer != nullptr) libusb_cancel_transfer(transfer);
    std::unique_lock<std::mutex> guard(pipe->lock);
    return pipe->changed.wait_for(guard, std::chrono::milliseconds(kCancelWaitMs),
                                  [pipe] { return pipe->pending == 0; });
}

void FreePipe(InPipe* pipe) {
    for (InSlot& slot : pipe->slots) libusb_free_transfer(slot.transfer);
    delete pipe;
}

// Finds the vendor interface and its bulk endpoints in configuration 0.
bool FindEndpoints(libusb_device* device, cvusb* dev) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) != 0) return false;
    bool haveInterface = false;
    dev->inEndpoint = 0;
    dev->outEndpoint = 0;
    for (int i = 0; i < config->bNumInterfaces && !haveInterface; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting && !haveInterface; ++a) {
            const libusb_interface_descriptor& alt = itf.altsetting[a];
            if (alt.bInterfaceClass != CV_USB_INTERFACE_CLASS ||
                alt.bInterfaceSubClass != CV_USB_INTERFACE_SUBCLASS ||
                alt.bInterfaceProtocol != CV_USB_INTERFACE_PROTOCOL)
                continue;
            haveInterface = true;
            dev->interfaceNumber = alt.bInterfaceNumber;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                if ((ep.bmAttributes & 0x02) == 0) continue;  // bulk or interrupt only
                if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    if (dev->inEndpoint == 0) dev->inEndpoint = ep.bEndpointAddress;
                } else if (dev->outEndpoint == 0) {
                    dev->outEndpoint = ep.bEndpointAddress;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    return haveInterface && dev->inEndpoint != 0 && dev->outEndpoint != 0;
}

// The serial-number string the kernel read from a device, through sysfs, which
// anyone may read: it names a device this user may not open. Empty when it
// cannot be read.
std::string SysfsSerial(libusb_device* device) {
    uint8_t ports[8];
    int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    if (depth <= 0) return {};
    std::string path = "/sys/bus/usb/devices/" + std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < depth; ++i) path += (i > 0 ? "." : "") + std::to_string(ports[i]);
    FILE* file = fopen((path + "/serial").c_str(), "re");
    if (file == nullptr) return {};
    char text[cv::kUsbSerialTextMax + 2] = {};
    bool read = fgets(text, sizeof text, file) != nullptr;
    fclose(file);
    if (!read) return {};
    text[strcspn(text, "\n")] = '\0';
    return text;
}

// A claimed device: IN transfers go out at once and stay submitted, served
// by the event thread.
cvErr StartReading(cvusb* dev, libusb_device_handle* handle) {
    InPipe* pipe = CreatePipe(handle, dev->inEndpoint);
    if (pipe == nullptr) return cvErrResource;
    if (!AcquireEventThread()) {
        FreePipe(pipe);
        return cvErrResource;
    }
    dev->handle = handle;
    dev->in = pipe;
    dev->current = nullptr;
    dev->unread = 0;
    dev->errors = 0;
    dev->eventUser = true;
    dev->state = cvusbState_Ready;
    for (InSlot& slot : pipe->slots) Submit(&slot);
    return cvErrNone;
}

cvErr OpenLibusb(cvusb* dev) {
    dev->mode = cvusbMode_Libusb;
    cvErr rc = cvErrNotFound;
    // When the system will not let us open the wanted device, "not found" would
    // hide the real cause. A refused device whose serial number cannot be
    // learnt at all may be the wanted one too.
    bool refused = false;
    const bool listed = cv::usbWalk([&](const cv::UsbCandidate& candidate) {
        if (candidate.handle == nullptr) {
            if (candidate.openError == LIBUSB_ERROR_ACCESS) {
                std::string serial = SysfsSerial(candidate.device);
                if (serial.empty() || serial == dev->serialText) refused = true;
            }
            return false;
        }
        if (strcmp(candidate.serialText, dev->serialText) != 0) return false;
        dev->state = cvusbState_Opening;
        if (!FindEndpoints(candidate.device, dev)) {
            dev->state = cvusbState_Closed;
            rc = cvErrConfiguration;
            libusb_close(candidate.handle);
            return true;
        }
        int claim = libusb_claim_interface(candidate.handle, dev->interfaceNumber);
        if (claim != 0) {
            dev->state = cvusbState_Closed;
            rc = ClaimError(claim);
            libusb_close(candidate.handle);
            return true;
        }
        rc = StartReading(dev, candidate.handle);
        if (rc != cvErrNone) {
            libusb_release_interface(candidate.handle, dev->interfaceNumber);
            libusb_close(candidate.handle);
            dev->state = cvusbState_Closed;
        }
        return true;
    });
    if (!listed) return Corvel_libusb_context() == nullptr ? cvErrInitialization : cvErrIO;
    if (rc == cvErrNotFound && refused) rc = cvErrPermission;
    return rc;
}

// Transfers need an open device; the other states say why not.
cvErr StateError(uint32_t state) {
    switch (state) {
        case cvusbState_Ready:
            return cvErrNone;
        case cvusbState_Created:
        case cvusbState_Opening:
            return cvErrNotReady;
        case cvusbState_Closed:
            return cvErrConnection;
        default:
            return cvErrIO;
    }
}

// Four consecutive I/O errors are tolerated (a write reports success, a read
// that nothing is ready); the fifth and later ones mark the device failed.
cvErr Tolerate(cvusb* dev, cvErr rc, bool writing) {
    if (rc != cvErrIO) {
        dev->errors = 0;
        return rc;
    }
    uint8_t before = dev->errors.load();
    if (before < UINT8_MAX) dev->errors = before + 1;
    if (before < CV_USB_TOLERATED_ERRORS) return writing ? cvErrNone : cvErrNotReady;
    dev->state = cvusbState_Failed;
    return cvErrIO;
}

cvErr WriteLibusb(cvusb* dev, const uint8_t* bytes, uint32_t length) {
    uint32_t state = dev->state;
    cvErr rc = StateError(state);
    if (rc != cvErrNone) {
        cvTrace(CV_TRACE_USB, "libusb WRITE error dev state: %d\n", static_cast<int>(state));
        return Tolerate(dev, rc, true);
    }
    uint32_t offset = 0;
    for (int pass = 0; pass < kWritePasses && offset < length; ++pass) {
        uint8_t chunk[CV_USB_OUT_CHUNK] = {};
        int size = static_cast<int>(length - offset < CV_USB_OUT_CHUNK ? length - offset : CV_USB_OUT_CHUNK);
        memcpy(chunk, bytes + offset, size);
        int sent = 0;
        int r = libusb_bulk_transfer(dev->handle, dev->outEndpoint, chunk, size, &sent, kOutTimeoutMs);
        if (r == 0) {
            offset += size;
            continue;
        }
        if (r == LIBUSB_ERROR_PIPE) {
            int c = libusb_clear_halt(dev->handle, dev->outEndpoint);
            if (c != 0) {
                cvTrace(CV_TRACE_USB, "libusb WRITE error clearing halt: %d\n", c);
                rc = cvErrIO;
            }
            continue;  // the same chunk goes again in the next pass
        }
        if (sent < 0 || sent > size) sent = 0;
        int more = 0;
        r = libusb_bulk_transfer(dev->handle, dev->outEndpoint, chunk + sent, size - sent, &more,
                                 kOutTimeoutMs);
        if (r == 0) {
            offset += size;
            continue;
        }
        cvTrace(CV_TRACE_USB, "libusb WRITE error bulk transfer: %d\n", r);
        rc = cvErrIO;
    }
    if (offset < length) rc = cvErrWrite;
    return Tolerate(dev, rc, true);
}

// What one completed IN transfer means, as a synchronous read of it would
// have reported it; bytes become the ones handed out next.
cvErr TransferResult(cvusb* dev, InSlot* slot) {
    libusb_transfer* t = slot->transfer;
    int got = t->actual_length;
    if (got < 0 || got > CV_USB_IN_TRANSFER) got = 0;
    if (slot->submitError != 0) {
        cvTrace(CV_TRACE_USB, "libusb READ error bulk transfer: %d\n", slot->submitError);
        return cvErrIO;
    }
    switch (t->status) {
        case LIBUSB_TRANSFER_COMPLETED:
        case LIBUSB_TRANSFER_TIMED_OUT:
            if (got == 0) return cvErrNotReady;
            dev->next = slot->buffer;
            dev->unread = static_cast<uint32_t>(got);
            return cvErrNone;
        case LIBUSB_TRANSFER_STALL:
            libusb_clear_halt(dev->handle, dev->inEndpoint);
            return cvErrNotReady;
        case LIBUSB_TRANSFER_CANCELLED:
            return cvErrNotReady;
        default:  // error, overflow, device gone
            cvTrace(CV_TRACE_USB, "libusb READ error bulk transfer: %d\n", static_cast<int>(t->status));
            return cvErrIO;
    }
}

cvErr ReadLibusb(cvusb* dev, uint8_t* byte) {
    if (dev->unread == 0) {
        uint32_t state = dev->state;
        cvErr rc = StateError(state);
        if (rc != cvErrNone) {
            cvTrace(CV_TRACE_USB, "libusb READ error dev state: %d\n", static_cast<int>(state));
            return Tolerate(dev, rc, false);
        }
        InSlot* slot = TakeDone(dev->in, CV_STREAM_IDLE_WAIT_MS);
        if (slot == nullptr) return cvErrNotReady;  // still pending: no transfer result yet
        rc = Tolerate(dev, TransferResult(dev, slot), false);
        if (rc != cvErrNone || dev->unread == 0) {
            dev->unread = 0;
            // A failed device reads nothing more; otherwise the transfer goes again.
            if (dev->state != cvusbState_Failed) Submit(slot);
            return rc != cvErrNone ? rc : static_cast<cvErr>(cvErrNotReady);
        }
        dev->current = slot;
    }
    *byte = *dev->next++;
    if (--dev->unread == 0 && dev->current != nullptr) {
        // Emptied: back to the device at once.
        InSlot* slot = dev->current;
        dev->current = nullptr;
        Submit(slot);
    }
    return cvErrNone;
}

cvErr ReadKernel(cvusb* dev, uint8_t* byte) {
    ssize_t n = read(dev->fd, byte, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{dev->fd, POLLIN, 0};
        cvStreamWait_Poll(&p, CV_STREAM_IDLE_WAIT_MS);
        n = read(dev->fd, byte, 1);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return cvErrNotReady;
    }
    if (n == 1) return cvErrNone;
    if (n == 0) {
        // End of data stays readable; pause so a polling reader does not spin.
        cvTime_MSSleep(CV_STREAM_IDLE_WAIT_MS);
        return cvErrNotReady;
    }
    return errno == EFAULT ? cvErrNotReady : cvErrIO;
}

cvErr WriteKernel(cvusb* dev, const uint8_t* bytes, uint32_t length) {
    for (int call = 0; call < kKernelWriteCalls && length > 0; ++call) {
        ssize_t n = write(dev->fd, bytes, length);
        if (n > 0) {
            bytes += n;
            length -= static_cast<uint32_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{dev->fd, POLLOUT, 0};
            cvStreamWait_Poll(&p, kKernelWriteWaitMs);
        } else {
            return cvErrIO;
        }
    }
    return length == 0 ? cvErrNone : cvErrIO;
}

// Sleeps until a completed IN transfer waits to be handed out, or a wake.
cvErr WaitLibusb(cvusb* dev, uint32_t timeoutMs) {
    if (dev->unread > 0 || dev->in == nullptr || dev->state != cvusbState_Ready) return cvErrNone;
    InPipe* pipe = dev->in;
    std::unique_lock<std::mutex> guard(pipe->lock);
    pipe->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [pipe] { return pipe->doneCount > 0 || pipe->woken; });
    pipe->woken = false;
    return pipe->doneCount > 0 ? cvErrNone : cvErrNotReady;
}

cvErr WaitKernel(cvusb* dev, uint32_t timeoutMs) {
    return cvStreamWait_ReadableOrWoken(dev->fd, dev->wakeFd, int(timeoutMs)) ? cvErrNone : cvErrNotReady;
}

bool Valid(const cvusb* dev) { return dev != nullptr && dev->check == kUsbMagic; }

}  // namespace

extern "C" {

cvErr Corvel_libusb_init(void) {
    std::lock_guard<std::mutex> lock(gContextLock);
    if (gContext != nullptr) return cvErrNone;
    return libusb_init(&gContext) == 0 ? cvErrNone : cvErrInitialization;
}

libusb_context* Corvel_libusb_context(void) {
    std::lock_guard<std::mutex> lock(gContextLock);
    return gContext;
}

void Corvel_libusb_exit(void) {
    std::lock_guard<std::mutex> lock(gContextLock);
    StopEventThreadLocked();
    gEventUsers = 0;
    if (gContext != nullptr) libusb_exit(gContext);
    gContext = nullptr;
}

cvusb* cvusb_Create(void) {
    auto* dev = new (std::nothrow) cvusb{};
    if (dev == nullptr) return nullptr;
    dev->check = kUsbMagic;
    dev->mode = cvusbMode_Libusb;
    dev->fd = -1;
    dev->wakeFd = -1;
    dev->state = cvusbState_Created;
    return dev;
}

cvErr cvusb_Open(cvusb* dev, uint32_t serialNumber) {
    if (!Valid(dev)) return cvErrParam;
    uint32_t state = dev->state;
    if (state == cvusbState_Ready || state == cvusbState_Failed) return cvErrBusy;
    snprintf(dev->serialText, sizeof dev->serialText, "%08X", serialNumber);
    std::string node = NodePath(dev->serialText);
    if (NodeExists(node)) return OpenKernel(dev, node);
    return OpenLibusb(dev);
}

cvErr cvusb_Read(cvusb* dev, uint8_t* byte) {
    if (!Valid(dev) || byte == nullptr) return cvErrParam;
    if (dev->mode == cvusbMode_Kernel) {
        cvErr rc = StateError(dev->state);
        return rc != cvErrNone ? rc : ReadKernel(dev, byte);
    }
    return ReadLibusb(dev, byte);
}

cvErr cvusb_Wait(cvusb* dev, uint32_t timeoutMs) {
    if (!Valid(dev)) return cvErrParam;
    if (StateError(dev->state) != cvErrNone) return cvErrNone;  // the get tells why
    return dev->mode == cvusbMode_Kernel ? WaitKernel(dev, timeoutMs) : WaitLibusb(dev, timeoutMs);
}

void cvusb_Wake(cvusb* dev) {
    if (!Valid(dev)) return;
    if (dev->mode == cvusbMode_Kernel) {
        if (dev->wakeFd >= 0) cvStreamWait_Wake(dev->wakeFd);
        return;
    }
    if (InPipe* pipe = dev->in) {
        std::lock_guard<std::mutex> guard(pipe->lock);
        pipe->woken = true;
        pipe->changed.notify_all();
    }
}

cvErr cvusb_Write(cvusb* dev, const uint8_t* bytes, uint32_t length) {
    if (!Valid(dev) || (bytes == nullptr && length > 0)) return cvErrParam;
    if (length == 0) return cvErrNone;
    if (dev->mode == cvusbMode_Kernel) {
        cvErr rc = StateError(dev->state);
        return rc != cvErrNone ? rc : WriteKernel(dev, bytes, length);
    }
    return WriteLibusb(dev, bytes, length);
}

cvErr cvusb_Close(cvusb* dev) {
    if (!Valid(dev)) return cvErrParam;
    cvErr rc = cvErrNone;
    if (dev->mode == cvusbMode_Libusb) {
        bool drained = dev->in == nullptr || DrainPipe(dev->in);
        if (!drained) {
            // A transfer that never came back may still be written: its
            // buffers, the pipe and the handle are left to it, not freed.
            rc = cvErrTimeout;
        } else if (dev->handle != nullptr) {
            libusb_release_interface(dev->handle, dev->interfaceNumber);
            // Closing waits for any thread inside libusb's event handling, so
            // no completion is still being delivered when the pipe goes.
            libusb_close(dev->handle);
        }
        if (drained && dev->in != nullptr) FreePipe(dev->in);
        dev->in = nullptr;
        dev->current = nullptr;
        dev->handle = nullptr;
        if (dev->eventUser) ReleaseEventThread();
        dev->eventUser = false;
        dev->inEndpoint = 0;
        dev->outEndpoint = 0;
    } else if (dev->fd >= 0) {
        if (close(dev->fd) != 0) rc = cvErrCancel;
        dev->fd = -1;
    }
    if (dev->wakeFd >= 0) close(dev->wakeFd);
    dev->wakeFd = -1;
    dev->unread = 0;
    dev->state = cvusbState_Closed;
    return rc;
}

cvErr cvusb_Destroy(cvusb** dev) {
    if (dev == nullptr) return cvErrParam;
    cvusb* d = *dev;
    *dev = nullptr;
    if (!Valid(d)) return cvErrParam;
    cvErr rc = cvusb_Close(d);
    d->check = 0;
    delete d;
    return rc;
}

uint32_t cvusb_GetState(const cvusb* dev) { return Valid(dev) ? dev->state.load() : 0; }
uint32_t cvusb_GetMode(const cvusb* dev) { return Valid(dev) ? dev->mode : 0; }

}  // extern "C"

bool cv::usbWalk(const std::function<bool(const UsbCandidate&)>& visit) {
    if (Corvel_libusb_init() != cvErrNone) return false;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(Corvel_libusb_context(), &list);
    if (count < 0) return false;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = list[i];
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
        if (descriptor.idVendor != CV_USB_VENDOR_ID ||
            (descriptor.idProduct & CV_USB_PRODUCT_RESERVED_BIT) != 0)
            continue;
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(device, &handle);
        unsigned char text[kUsbSerialTextMax + 1] = {};
        if (opened == 0 && descriptor.iSerialNumber != 0 &&
            libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, kUsbSerialTextMax) <=
                0)
            text[0] = '\0';
        const UsbCandidate candidate{device, descriptor, opened == 0 ? handle : nullptr, opened,
                                     reinterpret_cast<const char*>(text)};
        if (visit(candidate)) break;
        if (opened == 0) libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    return true;
}
