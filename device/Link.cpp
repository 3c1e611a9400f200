/*
 * Wraps one C-layer link handle and builds the device protocol on it: connection by discovery or a
 * stored link specifier, raw packets matched by prefix, UEI requests encoded and replies decoded
 * by size, multi-packet store-slot and factory-data transfers, and a packet log. Stream packets
 * are caught by a filter the C layer calls on its reader thread; it caches values in a map guarded
 * by streamLock and queues packet copies for callbacks, which a worker thread runs after a futex
 * wake. The filter and worker exist only while the map is non-empty and a handle is set, so
 * registering, unregistering and connecting all re-check that. Most request methods first require
 * the link to report running.
 */
#include "device/Link.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base/cvFile.h"
#include "common/base/cvTime.h"
#include "common/base/cvTrace.h"
#include "common/discovery/cvDiscovery.h"
#include "common/link/cvLink.h"
#include "common/packet/cvUEI.h"
#include "common/share/cvServer.h"
#include "device/StreamQueue.h"
#include "device/internal/PacketLogger.h"

namespace Tessaro::Corvel {

namespace {

// Default wait for one reply; receivePacketFrom takes its own timeout and a store open waits
// kStoreOpenTimeoutMs instead.
constexpr uint32_t kReplyTimeoutMs = CV_LINK_REPLY_TIMEOUT_MS;
constexpr uint32_t kStoreOpenTimeoutMs = 3000;
// 200 rounds of 10 ms give a new link about two seconds to reach running.
constexpr uint32_t kLinkWaitRounds = 200;
constexpr uint32_t kLinkWaitStepMs = 10;
constexpr uint32_t kNoLinkStatus = cvLinkStatusQueueError;  // 8: what a missing link reports
// The worker sleeps on its wake-up word at most this long between looks at
// the stop signal.
constexpr long kWorkerIdleMs = 100;
constexpr uint32_t kLogIdleMs = 5;
constexpr uint32_t kLogRecordMax = 64;

// Protocol bytes for the stream-control, store and factory-data commands; kStoreChunk and
// kFactoryChunk are the data bytes each write packet carries after its header.
constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint8_t kStreamEnableOption = 0x01;
constexpr uint8_t kStreamDisableOption = 0x02;
constexpr uint8_t kStoreCommand = 0x04;
constexpr uint8_t kStoreCapacity = 1, kStoreSize = 2, kStoreOpenRead = 3, kStoreOpenWrite = 4, kStoreRead = 6,
                  kStoreWrite = 7, kStoreClose = 8;
// storeOpen's result for any failure, so a handle of 0xFF from the device would read as a failure.
constexpr uint8_t kStoreNoHandle = 0xFF;
constexpr size_t kStoreChunk = 25;
constexpr uint8_t kFactoryCommand = 0x5E;
constexpr uint8_t kFactoryFirstGet = 0x40, kFactoryClose = 0x20, kFactoryFirstSet = 0x50, kFactorySet = 0x10;
constexpr size_t kFactoryChunk = 26;

// Module addresses are even and non-zero: 2 passes, while 0 and 3 make the senders return
// cvErrPacket.
bool validModule(uint8_t address) { return address != 0 && (address & 1) == 0; }

// Returns 0 for an empty packet, which the stream checks treat the same as a zero last byte.
uint8_t lastByte(const cvPacket* p) { return p->dataSize > 0 ? p->data[p->dataSize - 1] : 0; }

// Wraps modulo 256, so 0xFF plus 0x02 gives 0x01; compared with the device's echo of each store
// write.
uint8_t sum8(const uint8_t* bytes, size_t length) {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = uint8_t(sum + bytes[i]);
    return sum;
}

// Destroys the packet it holds when the scope ends, so every early return after a wait frees the
// reply; copying is forbidden so one packet is never destroyed twice.
struct PacketOwner {
    explicit PacketOwner(cvPacket* p) : packet(p) {}
    ~PacketOwner() {
        if (packet != nullptr) cvPacket_Destroy(&packet);
    }
    PacketOwner(const PacketOwner&) = delete;
    PacketOwner& operator=(const PacketOwner&) = delete;
    cvPacket* packet;
};

// An event count the worker sleeps on; the reader bumps it after each push.
// The count and the sleeper count are sequentially consistent so that a
// signal and a sleeper never miss each other (a miss would cost one bounded
// wait, not a call).
class WakeWord {
  public:
    uint32_t current() const { return count_.load(); }
    // Wakes every sleeper, and skips the system call when nobody is waiting.
    void signal() {
        count_.fetch_add(1);
        if (sleepers_.load() > 0)
            syscall(SYS_futex, &count_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
    // Registers as a sleeper before re-checking the count, so a signal that lands after the check
    // sees the sleeper and wakes it; if the count has already moved the futex call returns at
    // once.
    void wait(uint32_t seen, long ms) {
        sleepers_.fetch_add(1);
        // Example: 100 ms becomes 0 seconds and 100000000 nanoseconds, a relative timeout.
        timespec relative{ms / 1000, (ms % 1000) * 1000000L};
        if (count_.load() == seen)
            syscall(SYS_futex, &count_, FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
        sleepers_.fetch_sub(1);
    }

  private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");
    std::atomic<uint32_t> count_{0};
    std::atomic<int> sleepers_{0};
};

// One key's state: fresh marks a sample not yet read through getStreamValue, and callback, when
// set, receives copies of matching packets.
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;
    StreamCallback callback;
    void* user = nullptr;
    uint32_t value = 0;
};

// Owns a full packet copy so the call can run after the reader has let go of its packet.
struct AsyncPacket {
    StreamCallback callback;
    void* user = nullptr;
    cvPacket packet{};  // the queue's own copy
};

// Each requested element either equals the key's element or is the wildcard; unlike the filter's
// lookup, the module may be a wildcard here.
bool keyMatches(uint64_t key, uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                uint8_t subindex) {
    auto match = [&](int element, uint8_t wanted) {
        return wanted == kStreamWildcard || Link::getStreamKeyElement(key, element) == wanted;
    };
    return match(streamKeyModule, module) && match(streamKeyCommand, command) &&
           match(streamKeyOption, option) && match(streamKeyIndex, index) &&
           match(streamKeySubindex, subindex);
}

}  // namespace

// State shared by the caller's thread, the C layer's reader through streamFilter, and the callback
// worker.
struct Link::Impl {
    explicit Impl(Link* o, const char* n) : owner(o) {
        // Names longer than kLinkNameMax are cut, and the source is read no further than that.
        if (n != nullptr) name.assign(n, strnlen(n, kLinkNameMax));
        resetStopSignal();
    }

    Link* owner;
    // Atomic because the packet-log reader loads it through this Impl while connect and disconnect
    // may change it.
    std::atomic<cvLinkHandle> handle{0};
    std::unique_ptr<PacketLogger> logger;
    SkylanConfig config;
    std::optional<linkSpec> specifier;
    std::string name;

    // Guards the stream map only; taken by the filter on the reader thread.
    std::mutex streamLock;
    std::map<uint64_t, StreamEntry> streams;

    // Handle the stream filter is installed on (0 = none). Changed only on
    // the caller's thread, never under streamLock.
    cvLinkHandle filterHandle = 0;
    std::thread worker;
    // A worker that ended from inside one of its own callbacks, joined later.
    std::thread retiredWorker;
    // Each worker start copies stopSignal; setting the promise stops that worker, and
    // resetStopSignal makes a fresh pair for the next one.
    std::promise<void> stopPromise;
    std::shared_future<void> stopSignal;
    WakeWord wake;
    // One producer, the reader through the filter, and one consumer, the worker; its fixed slot
    // count bounds how many calls can be waiting.
    LocklessQueue_SPSC<AsyncPacket, kStreamCallbackSlots> callbacks;

    void resetStopSignal() {
        stopPromise = std::promise<void>();
        stopSignal = stopPromise.get_future().share();
    }

    static bool stopRequested(const std::shared_future<void>& stop) {
        // Polls without blocking: true once the promise has been set.
        return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // Entries without a callback, such as those created only to cache a wildcard match, queue
    // nothing.
    void queueCallback(const StreamEntry& entry, const cvPacket* packet) {
        if (!entry.callback) return;
        AsyncPacket call{entry.callback, entry.user, *packet};
        if (callbacks.push(call)) wake.signal();
        // A full queue drops the call; the value is still cached.
    }

    static bool streamFilter(const cvPacket* packet, void* reference);
    void runWorker(const std::shared_future<void>& stop);
    void installFilter();
    void removeFilter();
    void updateFilter();
    void joinRetired();
};

// Runs on the reader thread for each incoming packet. It returns false only for packets
// getStreamPacketType calls none, and true for every other stream packet whether or not an entry
// matched.
bool Link::Impl::streamFilter(const cvPacket* packet, void* reference) {
    auto* self = static_cast<Impl*>(reference);
    const uint8_t type = getStreamPacketType(packet);
    if (type == streamSampleNone) return false;
    // Subindexed sample types carry the subindex in the fifth data byte; other packets use 0 in
    // the key.
    const uint8_t subindex = isSubindexType(type) ? packet->data[4] : 0;
    const uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1] & kUEIOptionMask,
                                         packet->data[2] & kUEIIndexMask, subindex);
    uint32_t value = 0;
    // Bytes streams and malformed samples still reach callbacks but leave no value to cache.
    const bool sample = getStreamSample(packet, nullptr, &value, nullptr) == cvErrNone;

    std::lock_guard<std::mutex> lock(self->streamLock);
    // The exact key gets its callback and its cached value; wildcard entries found below only get
    // their callbacks.
    auto exact = self->streams.find(key);
    if (exact != self->streams.end()) {
        self->queueCallback(exact->second, packet);
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool wildcardMatched = false;
    // Every non-empty combination of index (bit 0), option (1), command (2)
    // and subindex (3) replaced by the wildcard; never the module.
    for (unsigned mask = 1; mask < 16; ++mask) {
        // Example: mask 10 sets the option and subindex bytes to 0xFF and keeps module, command
        // and index as they came.
        uint64_t pattern = key;
        if (mask & 1) pattern |= uint64_t(0xFF) << 0;
        if (mask & 2) pattern |= uint64_t(0xFF) << 8;
        if (mask & 4) pattern |= uint64_t(0xFF) << 16;
        if (mask & 8) pattern |= uint64_t(0xFF) << 32;
        // Skipped when every replaced byte was already 0xFF, since that pattern is the exact key
        // handled above.
        if (pattern == key) continue;
        auto it = self->streams.find(pattern);
        if (it == self->streams.end()) continue;
        wildcardMatched = true;
        self->queueCallback(it->second, packet);
    }
    // Only a sample has a value worth caching.
    if (exact == self->streams.end() && wildcardMatched && sample) {
        // A wildcard match with no exact entry creates one without a callback, so getStreamValue
        // can later read this key's value.
        StreamEntry entry;
        entry.key = key;
        entry.fresh = true;
        entry.value = value;
        self->streams.emplace(key, std::move(entry));
    }
    return true;
}

// Each worker keeps the stop signal it was started with: a worker that stops
// itself from a callback may still be finishing when the next one starts, and
// it must not take calls from the queue once told to stop.
void Link::Impl::runWorker(const std::shared_future<void>& stop) {
    for (;;) {
        // The count is read before draining, so a push that lands after the queue looked empty
        // changes it and the wait below returns at once.
        const uint32_t seen = wake.current();
        AsyncPacket call;
        // The stop signal is checked before every pop, so a stopped worker leaves queued calls for
        // the next one.
        while (!stopRequested(stop) && callbacks.pop(call)) {
            call.callback(&call.packet, call.user);
            // Resets call so the callback object and its captures are released before the next pop
            // or the wait.
            call = AsyncPacket{};
        }
        if (stopRequested(stop)) return;
        // Bounded so that a stop whose wake-up was missed is still seen within kWorkerIdleMs.
        wake.wait(seen, kWorkerIdleMs);
    }
}

// A retired worker that is the calling thread cannot join itself; it is left for a later call.
void Link::Impl::joinRetired() {
    if (retiredWorker.joinable() && retiredWorker.get_id() != std::this_thread::get_id())
        retiredWorker.join();
}

void Link::Impl::installFilter() {
    const cvLinkHandle h = handle.load();
    // Does nothing while a filter is installed or before a handle exists; a failed install stays
    // silent and is tried again on the next update or connect.
    if (filterHandle != 0 || h == 0) return;
    if (cvLink_InstallUserPacketFilter(h, &Impl::streamFilter, this) != cvErrNone) return;
    filterHandle = h;
    // The worker outlives disconnect, so a reconnect reuses it; a new one is started only after
    // any retired worker has been joined.
    if (!worker.joinable()) {
        joinRetired();
        worker = std::thread([this, stop = stopSignal] { runWorker(stop); });
    }
}

void Link::Impl::removeFilter() {
    // Not under streamLock: the reader holds the C layer's filter mutex while
    // it waits for streamLock.
    if (filterHandle != 0) {
        cvLink_InstallUserPacketFilter(filterHandle, nullptr, nullptr);
        filterHandle = 0;
    }
    {
        // Clearing the map drops every callback and cached value, so nothing is left to re-install
        // on the next connect.
        std::lock_guard<std::mutex> lock(streamLock);
        streams.clear();
    }
    if (worker.joinable()) {
        stopPromise.set_value();
        wake.signal();
        // Called from a callback on the worker itself, which cannot join itself: it is parked as
        // retiredWorker and joined by the next start or by the destructor.
        if (worker.get_id() == std::this_thread::get_id()) {
            joinRetired();
            retiredWorker = std::move(worker);
        } else {
            worker.join();
        }
        // The next worker needs an unset promise; the stopped one still holds its own copy of the
        // old signal.
        resetStopSignal();
    }
}

// The map's emptiness is read under the lock, but installing or removing happens after it is
// released, keeping the lock order removeFilter describes.
void Link::Impl::updateFilter() {
    bool empty;
    {
        std::lock_guard<std::mutex> lock(streamLock);
        empty = streams.empty();
    }
    if (empty)
        removeFilter();
    else
        installFilter();
}

// ---- Construction ----------------------------------------------------------------

Link::Link(const char* name) : impl_(std::make_unique<Impl>(this, name)) {}

// Only records the specifier; connect must be called separately.
Link::Link(const linkSpec& spec, const char* name) : Link(name) { impl_->specifier = spec; }

// Takes streaming down first so no filter points into this object, then the worker, the logger and
// finally the handle.
Link::~Link() {
    impl_->removeFilter();
    impl_->joinRetired();
    if (impl_->retiredWorker.joinable()) impl_->retiredWorker.detach();  // destroyed from its own callback
    // The logger goes before the handle, since its reader reads the handle through this Impl.
    impl_->logger.reset();
    disconnect();
}

// ---- Connection ------------------------------------------------------------------

namespace {

struct EnumerateContext {
    linkSpec* spec;
    uint8_t model;
};

// Enumeration callback: a device of another model returns true and is skipped; the first match, or
// the first device at all when model is 0, is copied into the spec and false is returned.
bool takeFirstOfModel(const linkSpec* found, bool* success, void* reference) {
    auto* context = static_cast<EnumerateContext*>(reference);
    if (context->model != 0 && found->model != context->model) return true;
    std::memcpy(context->spec, found, sizeof(linkSpec));
    *success = true;
    return false;
}


}  // namespace

// A non-zero serial finds one device directly; serial 0 takes the first enumerated device of the
// model. The found spec is stored only when not already connected, and connect then returns
// cvErrConnection if a handle is already held.
static cvErr discoveryStep(Link& link, const SkylanConfig& config, linkType type, uint32_t serial,
                           uint8_t model) {
    linkSpec* found = nullptr;
    if (serial != 0) {
        found = cvDiscovery_FindModule(type, serial, config.networkInterface);
    } else {
        found = cvLinkSpec_Create(type);
        if (found != nullptr) {
            found->model = model;
            EnumerateContext context{found, model};
            // An enumeration that found nothing returns 0, and the prepared spec is destroyed.
            if (cvDiscovery_EnumerateModules(type, takeFirstOfModel, &context, config.networkInterface) == 0)
                cvLinkSpec_Destroy(&found);
        }
    }
    if (found == nullptr) return cvErrNotFound;
    if (!link.isConnected()) link.setLinkSpecifier(*found);
    cvLinkSpec_Destroy(&found);
    return link.connect();
}

cvErr Link::discoverAndConnect(linkType type, uint32_t serial, uint8_t model) {
    cvErr rc = discoveryStep(*this, impl_->config, type, serial, model);
    // Only failures to find, start or reach the device are worth trying the other transport; any
    // other error is final.
    const bool retryable = rc == cvErrNotFound || rc == cvErrInitialization || rc == cvErrConnection;
    // Falls back from USB to the Skylan client or the other way when config.fallback is set; other
    // link types never fall back.
    if (retryable && (type == linkTypeUSB || type == linkTypeSkylanClient) && impl_->config.fallback) {
        cvTrace(CV_TRACE_LINK, "Executing Fallback: %s\n", type == linkTypeSkylanClient ? "USB" : "Skylan");
        const linkType other = type == linkTypeSkylanClient ? linkTypeUSB : linkTypeSkylanClient;
        rc = discoveryStep(*this, impl_->config, other, serial, model);
    }
    return rc;
}

// Classifies the status once: running succeeds, the three failed states fail at once, stopping
// reports busy and an unknown value reports cvErrDuplicate; only idle, starting and syncing are
// polled.
static cvErr waitForLink(cvLinkHandle handle, uint32_t rounds) {
    uint32_t status = cvLink_GetStatus(handle);
    switch (status) {
        case cvLinkStatusRunning:
            return cvErrNone;
        case cvLinkStatusQueueError:
        case cvLinkStatusNoStream:
        case cvLinkStatusReadError:
            return cvErrConnection;
        case cvLinkStatusStopping:
            return cvErrBusy;
        case cvLinkStatusIdle:
        case cvLinkStatusStarting:
        case cvLinkStatusSyncing:
            break;
        default:
            return cvErrDuplicate;
    }
    // Polls every 10 ms up to rounds times, about two seconds with kLinkWaitRounds.
    for (uint32_t round = 0; status != cvLinkStatusRunning && round < rounds; ++round) {
        cvTime_MSSleep(kLinkWaitStepMs);
        status = cvLink_GetStatus(handle);
        // A link that lost its stream will not come up within the wait.
        if (status == cvLinkStatusNoStream || status == cvLinkStatusReadError ||
            status == cvLinkStatusQueueError)
            break;
    }
    return status == cvLinkStatusRunning ? cvErrNone : cvErrConnection;
}

// Creates the C-layer link for spec's type; a null result from any constructor becomes
// cvErrConnection, and a shared USB server writes its port and interface back into config.
static cvErr createLink(const linkSpec& spec, SkylanConfig& config, cvLinkHandle through,
                        cvLinkHandle* created) {
    *created = 0;
    // USB without config.enabled opens the device directly; with it, the keyed server is used when
    // either certificate string is set.
    switch (spec.type) {
        case linkTypeUSB:
            // Shared: a server in front of the device, reached as its client;
            // the server's port and interface land in the config.
            *created = !config.enabled ? cvLink_CreateUSB(spec.serialNumber)
                       : config.serverCertificate.empty() && config.clientCertificates.empty()
                           ? cvLink_CreateServer(spec.serialNumber, &config.assignedPort, &config.networkInterface,
                                                 config.localOnly)
                           : cvLink_CreateServerWithKeys(spec.serialNumber, &config.assignedPort,
                                                         &config.networkInterface, config.localOnly,
                                                         config.serverCertificate.c_str(),
                                                         config.clientCertificates.c_str());
            break;
        case linkTypeTCPIP:
            *created = cvLink_CreateTCPIP(spec.ipAddress, spec.ipPort);
            break;
        case linkTypeSerial: {
            // One byte longer than the field and zeroed, so a port name filling the whole field
            // still ends in a terminator.
            char port[CV_LINKSPEC_PORTNAME_SIZE + 1] = {};
            std::memcpy(port, spec.portName, CV_LINKSPEC_PORTNAME_SIZE);
            *created = cvLink_CreateSerial(spec.serialNumber, port, spec.baudRate);
            break;
        }
        case linkTypeSkylanClient:
            // A Skylan client needs the config enabled; client keys are set only for a direct
            // connection with a server key configured, never when going through another link.
            if (!config.enabled) return cvErrConfiguration;
            if (through == 0 && !config.serverPublicKey.empty() &&
                cvStream_SetClientKeys(spec.ipAddress, uint16_t(spec.ipPort), config.serverPublicKey.c_str(),
                                       config.clientCertificate.c_str()) != cvErrNone)
                return cvErrConfiguration;
            *created = cvLink_CreateClient(spec.ipAddress, spec.ipPort, through);
            break;
        default:
            return cvErrMode;
    }
    return *created == 0 ? cvErrConnection : cvErrNone;
}

static cvErr connectWith(Link::Impl& impl, cvLinkHandle through);

cvErr Link::connect() {
    // Refuses while any handle is held, even one that never reached running; disconnect clears it
    // first.
    if (impl_->handle.load() != 0) return cvErrConnection;
    return connectWith(*impl_, 0);
}

static cvErr connectWith(Link::Impl& impl, cvLinkHandle through) {
    if (!impl.specifier) return cvErrConfiguration;
    cvLinkHandle created = 0;
    const cvErr rc = createLink(*impl.specifier, impl.config, through, &created);
    if (rc != cvErrNone) return rc;
    // Stored before installFilter, which reads the handle; after a failed wait the handle stays
    // stored.
    impl.handle.store(created);
    bool streaming;
    {
        std::lock_guard<std::mutex> lock(impl.streamLock);
        streaming = !impl.streams.empty();
    }
    // Streams kept across a disconnect get their filter back on the new handle.
    if (streaming) impl.installFilter();
    return waitForLink(created, kLinkWaitRounds);
}

cvErr Link::connectThroughLinkModule(Link& other) {
    // Goes through another link's handle, which that link must already hold.
    const cvLinkHandle through = other.impl_ ? other.impl_->handle.load() : 0;
    if (through == 0) return cvErrInitialization;
    // A handle left from an earlier failed start is let go first: it is ours.
    if (impl_->handle.load() != 0) disconnect();
    return connectWith(*impl_, through);
}

// Only the running status counts; a handle still starting, or one that has failed, reads as not
// connected.
bool Link::isConnected() const {
    const cvLinkHandle h = impl_->handle.load();
    return h != 0 && cvLink_GetStatus(h) == cvLinkStatusRunning;
}

uint32_t Link::getStatus() const {
    const cvLinkHandle h = impl_->handle.load();
    return h != 0 ? cvLink_GetStatus(h) : kNoLinkStatus;
}

uint32_t Link::peerClosedCount() const {
    const cvLinkHandle h = impl_->handle.load();
    return h != 0 ? cvLink_PeerClosedCount(h) : 0;
}

cvErr Link::disconnect() {
    cvLinkHandle h = impl_->handle.load();
    if (h == 0) return cvErrNone;
    // The C-layer link may live on for other holders: take the filter (which
    // points at this object) off it first. Cached values stay for the next
    // connect.
    if (impl_->filterHandle != 0) {
        cvLink_InstallUserPacketFilter(impl_->filterHandle, nullptr, nullptr);
        impl_->filterHandle = 0;
    }
    // The stored handle is cleared before the C-layer destroy, so other threads loading it see 0
    // from here on.
    impl_->handle.store(0);
    cvLink_Destroy(&h);
    return cvErrNone;
}

cvErr Link::reset() {
    const cvLinkHandle h = impl_->handle.load();
    if (h != 0) cvLink_Reset(h);
    return cvErrNone;
}

// The address reply is the packet with no data.
static bool emptyPacketFilter(const cvPacket* packet, void*) { return packet->dataSize == 0; }

cvErr Link::getModuleAddress(uint8_t* address) {
    if (address == nullptr) return cvErrParam;
    *address = 0;
    if (!isConnected()) return cvErrNotReady;
    const uint8_t none = 0;
    // The query is a packet with no data sent to the sync address; the reply's address field
    // becomes the result.
    PacketOwner request(cvPacket_CreateWithData(CV_LINK_SYNC_ADDRESS, 0, &none));
    if (request.packet == nullptr) return cvErrResource;
    cvTrace(CV_TRACE_LINK, "getModuleAddress\n");
    // An answer left over from synchronising is not the answer to this query.
    cvLink_DrainPackets(impl_->handle.load(), emptyPacketFilter, nullptr);
    if (cvLink_PutPacket(impl_->handle.load(), request.packet) != cvErrNone) return cvErrNotReady;
    cvTrace(CV_TRACE_LINK, "getModuleAddress wait\n");
    PacketOwner reply(cvLink_AwaitFirst(impl_->handle.load(), emptyPacketFilter, nullptr, kReplyTimeoutMs));
    if (reply.packet == nullptr) return cvErrNotReady;
    *address = reply.packet->address;
    return cvErrNone;
}

cvErr Link::getConfig(SkylanConfig* config) const {
    if (config == nullptr) return cvErrParam;
    *config = impl_->config;
    return cvErrNone;
}

cvErr Link::setConfig(const SkylanConfig& config) {
    // Applied at the next connect; refused with cvErrMode while running.
    if (isConnected()) return cvErrMode;
    impl_->config = config;
    return cvErrNone;
}

cvErr Link::getLinkSpecifier(linkSpec* spec) const {
    if (spec == nullptr) return cvErrParam;
    if (!impl_->specifier) return cvErrNotFound;
    *spec = *impl_->specifier;
    return cvErrNone;
}

cvErr Link::setLinkSpecifier(const linkSpec& spec) {
    // Refused with cvErrBusy while running, not cvErrMode as for the config.
    if (isConnected()) return cvErrBusy;
    impl_->specifier = spec;
    return cvErrNone;
}

const std::string& Link::getName() const { return impl_->name; }

// ---- Packets -----------------------------------------------------------------------

cvErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
    if (!isConnected()) return cvErrConnection;
    // The command byte takes one of the packet's data bytes, so at most CV_PACKET_MAX_DATA - 1
    // bytes follow it.
    if (length > CV_PACKET_MAX_DATA - 1 || (length > 0 && data == nullptr)) return cvErrParam;
    if (!validModule(address)) return cvErrPacket;
    uint8_t bytes[CV_PACKET_MAX_DATA];
    bytes[0] = command;
    if (length > 0) std::memcpy(bytes + 1, data, length);
    PacketOwner packet(cvPacket_CreateWithData(address, uint8_t(length + 1), bytes));
    if (packet.packet == nullptr) return cvErrResource;
    cvLink_PutPacket(impl_->handle.load(), packet.packet);
    return cvErrNone;
}

namespace {
struct MatchContext {
    const uint8_t* match;
    uint8_t length;
};
// A zero-length match accepts any packet; otherwise the reply must be at least as long as the
// match and begin with it.
bool prefixFilter(const cvPacket* packet, void* reference) {
    const auto* context = static_cast<const MatchContext*>(reference);
    return packet->dataSize >= context->length &&
           (context->length == 0 || std::memcmp(packet->data, context->match, context->length) == 0);
}
}  // namespace

// Matches on the data prefix only: address is checked for validity, but replies from any module
// are accepted, unlike in receivePacketFrom. data must hold a full packet's data, since the whole
// reply is copied.
cvErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* data) {
    if (!isConnected()) return cvErrConnection;
    if (!validModule(address)) return cvErrPacket;
    if (length == nullptr || data == nullptr || *length > CV_PACKET_MAX_DATA ||
        (*length > 0 && match == nullptr))
        return cvErrParam;
    MatchContext context{match, *length};
    PacketOwner reply(cvLink_AwaitFirst(impl_->handle.load(), prefixFilter, &context, kReplyTimeoutMs));
    if (reply.packet == nullptr) return cvErrTimeout;
    *length = reply.packet->dataSize;
    std::memcpy(data, reply.packet->data, reply.packet->dataSize);
    return cvErrNone;
}

namespace {
struct AddressedMatch {
    uint8_t address;
    MatchContext prefix;
};
bool addressedFilter(const cvPacket* packet, void* reference) {
    auto* context = static_cast<AddressedMatch*>(reference);
    return packet->address == context->address && prefixFilter(packet, &context->prefix);
}
}  // namespace

// Like receivePacket, but the reply must also come from address, and the wait lasts timeoutMs.
cvErr Link::receivePacketFrom(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* data,
                              uint32_t timeoutMs) {
    if (!isConnected()) return cvErrConnection;
    if (!validModule(address)) return cvErrPacket;
    if (length == nullptr || data == nullptr || *length > CV_PACKET_MAX_DATA ||
        (*length > 0 && match == nullptr))
        return cvErrParam;
    AddressedMatch context{address, {match, *length}};
    PacketOwner reply(cvLink_AwaitFirst(impl_->handle.load(), addressedFilter, &context, timeoutMs));
    if (reply.packet == nullptr) return cvErrTimeout;
    *length = reply.packet->dataSize;
    std::memcpy(data, reply.packet->data, reply.packet->dataSize);
    return cvErrNone;
}

// Returns how many queued packets from address with the prefix were discarded; bad arguments or no
// handle give 0.
uint32_t Link::dropPackets(uint8_t address, const uint8_t* match, uint8_t matchLength) {
    const cvLinkHandle handle = impl_->handle.load();
    if (handle == 0 || matchLength > CV_PACKET_MAX_DATA || (matchLength > 0 && match == nullptr)) return 0;
    AddressedMatch context{address, {match, matchLength}};
    return cvLink_DrainPackets(handle, addressedFilter, &context);
}

// ---- UEI -----------------------------------------------------------------------------

static cvErr putBytes(cvLinkHandle handle, uint8_t address, uint8_t length, const uint8_t* bytes) {
    PacketOwner packet(cvPacket_CreateWithData(address, length, bytes));
    if (packet.packet == nullptr) return cvErrResource;
    return cvLink_PutPacket(handle, packet.packet);
}

// Lays a request out as command, option, specifier, an optional subindex, then the payload: a
// byte, or a two-byte short or four-byte int written by the cvUEI store helpers. Example: an int
// set with a subindex is 3 + 1 + 4 = 8 bytes.
static cvErr sendEncoded(Link::Impl& impl, const uei& value, const uint8_t* subindex) {
    uint8_t bytes[CV_PACKET_MAX_DATA];
    bytes[0] = value.command;
    bytes[1] = value.option;
    bytes[2] = value.specifier;
    uint8_t at = 3;
    if (subindex != nullptr) bytes[at++] = *subindex;
    switch (value.type) {
        case ueiTypeNone:
            break;
        case ueiTypeByte:
            bytes[at++] = value.value.byteVal;
            break;
        case ueiTypeShort:
            cvUEI_StoreShort(bytes + at, value.value.shortVal);
            at += 2;
            break;
        case ueiTypeInt:
            cvUEI_StoreInt(bytes + at, value.value.intVal);
            at += 4;
            break;
        // Byte payloads are split over several packets, each with command, option and specifier, a
        // chunk, then a sequence byte carrying the more-follows flag on every packet but the last.
        case ueiTypeBytes: {
            if (subindex != nullptr) return cvErrParam;  // no subindex form
            if (value.length > kUEIMaxBytes) return cvErrSize;
            if (value.length > 0 && value.value.bytes == nullptr) return cvErrParam;
            size_t sent = 0;
            uint8_t sequence = 0;
            // A do loop, so an empty payload still sends one packet: four bytes, sequence 0 and no
            // flag.
            do {
                const size_t chunk = std::min(kUEIBytesPerPacket, value.length - sent);
                if (chunk > 0) std::memcpy(bytes + 3, value.value.bytes + sent, chunk);
                sent += chunk;
                // Example: one full chunk plus one byte goes out as sequence 0 with the flag, then
                // sequence 1 with one byte and no flag.
                bytes[3 + chunk] = uint8_t(sequence | (sent < value.length ? kUEIMoreFollows : 0));
                const cvErr rc = putBytes(impl.handle.load(), value.module, uint8_t(chunk + 4), bytes);
                if (rc != cvErrNone) return rc;
                ++sequence;
            } while (sent < value.length);
            return cvErrNone;
        }
        default:
            return cvErrParam;
    }
    return putBytes(impl.handle.load(), value.module, at, bytes);
}

cvErr Link::sendUEI(const uei& value) {
    if (!isConnected()) return cvErrConnection;
    if (!validModule(value.module)) return cvErrPacket;
    return sendEncoded(*impl_, value, nullptr);
}

cvErr Link::sendUEI(const uei& value, uint8_t subindex) {
    if (!isConnected()) return cvErrConnection;
    if (!validModule(value.module)) return cvErrPacket;
    return sendEncoded(*impl_, value, &subindex);
}

// Matches replies on the module, command and option held in *value and on the specifier masked to
// the index, then decodes the matched reply into that same value; callers therefore set those
// fields to the reply's form before waiting.
bool Link::ueiFilter(const cvPacket* packet, void* reference) {
    auto* value = static_cast<uei*>(reference);
    if (packet->address != value->module || packet->dataSize <= 2 || packet->data[0] != value->command ||
        packet->data[1] != value->option || (packet->data[2] & kUEIIndexMask) != value->specifier)
        return false;
    const uint8_t* d = packet->data;
    if (d[2] & kUEISpecError) {
        value->specifier = d[2];
        // An error reply without its code byte still is an error.
        value->value.byteVal = packet->dataSize > 3 && d[3] != 0 ? d[3] : uint8_t(cvErrUnknown);
        value->type = ueiTypeByte;
        return true;
    }
    // The payload type follows from the total size alone: 3 bytes is none, 4 a byte, 5 a short, 7
    // an int; 6 or any other size is invalid but still counts as matched.
    switch (packet->dataSize) {
        case 3:
            value->type = ueiTypeNone;
            break;
        case 4:
            value->type = ueiTypeByte;
            value->value.byteVal = d[3];
            break;
        case 5:
            value->type = ueiTypeShort;
            value->value.shortVal = cvUEI_RetrieveShort(d + 3);
            break;
        case 7:
            value->type = ueiTypeInt;
            value->value.intVal = cvUEI_RetrieveInt(d + 3);
            break;
        default:
            value->type = ueiTypeInvalid;
            break;
    }
    return true;
}

cvErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* value) {
    return receiveUEI(module, command, option, specifier, value, &Link::ueiFilter);
}

// The command, option and specifier arguments are unused: the filter reads its keys from *value,
// so they must already be set there.
cvErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* value, cvPacketFilterProc filter) {
    if (value == nullptr || filter == nullptr) return cvErrParam;
    if (!isConnected()) return cvErrConnection;
    if (!validModule(module)) return cvErrPacket;
    PacketOwner reply(cvLink_AwaitFirst(impl_->handle.load(), filter, value, kReplyTimeoutMs));
    return reply.packet == nullptr ? cvErrTimeout : cvErrNone;
}

// Drains replies to this module, command, option and index, and returns cvErrNone however many
// were dropped.
cvErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    if (!isConnected()) return cvErrConnection;
    if (!validModule(module)) return cvErrPacket;
    uei match;
    match.module = module;
    match.command = command;
    match.option = option;
    match.specifier = index;
    // The filter writes each accepted value into match; only its four keys matter.
    struct Context {
        uei pattern;
        uei scratch;
    } context{match, match};
    cvLink_DrainPackets(
        impl_->handle.load(),
        [](const cvPacket* packet, void* reference) {
            auto* c = static_cast<Context*>(reference);
            // Refreshed for every packet because ueiFilter overwrites the value it is given, the
            // specifier of an error reply included, which would spoil the next comparison.
            c->scratch = c->pattern;
            return ueiFilter(packet, &c->scratch);
        },
        &context);
    return cvErrNone;
}

// ---- Streams ---------------------------------------------------------------------------

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    // Bits 0-7 hold the index, 8-15 the option, 16-23 the command, 24-31 the module and 32-39 the
    // subindex; module 2, command 3, option 4, index 1 and subindex 0 give 0x02030401.
    return uint64_t(subindex) << 32 | uint64_t(module) << 24 | uint64_t(command) << 16 |
           uint64_t(option) << 8 | uint64_t(index);
}

// An unknown element number returns 0.
uint8_t Link::getStreamKeyElement(uint64_t key, int element) {
    switch (element) {
        case streamKeyModule:
            return uint8_t(key >> 24);
        case streamKeyCommand:
            return uint8_t(key >> 16);
        case streamKeyOption:
            return uint8_t(key >> 8);
        case streamKeyIndex:
            return uint8_t(key);
        case streamKeySubindex:
            return uint8_t(key >> 32);
        default:
            return 0;
    }
}

bool Link::isStreamPacket(const cvPacket* packet) { return cvUEI_isStreamPacket(packet); }

// A non-zero last byte marks a bytes stream; otherwise the fourth data byte names the sample type,
// and a value outside the known range reads as none.
uint8_t Link::getStreamPacketType(const cvPacket* packet) {
    if (!isStreamPacket(packet)) return streamSampleNone;
    if (lastByte(packet) != 0) return streamSampleBytes;
    const uint8_t type = packet->data[3];
    return type >= streamSampleByte && type <= streamSampleSubInt ? type : uint8_t(streamSampleNone);
}

bool Link::isSubindexType(uint8_t type) { return type >= streamSampleSubByte && type <= streamSampleSubInt; }

// Total data size of a well-formed sample: four header bytes, an optional subindex, an eight-byte
// timestamp, the value and a zero last byte; a byte sample is 4 + 8 + 1 + 1 = 14, a subindexed int
// 5 + 8 + 4 + 1 = 18.
static uint8_t sampleLength(uint8_t type) {
    switch (type) {
        case streamSampleByte:
            return 14;
        case streamSampleShort:
        case streamSampleSubByte:
            return 15;
        case streamSampleSubShort:
            return 16;
        case streamSampleInt:
            return 17;
        case streamSampleSubInt:
            return 18;
        default:
            return 0;
    }
}

bool Link::isStreamSample(const cvPacket* packet) {
    const uint8_t type = getStreamPacketType(packet);
    return type != streamSampleNone && type != streamSampleBytes && lastByte(packet) == 0 &&
           packet->dataSize == sampleLength(type);
}

// Each output pointer is optional. A packet that is not a stream packet or has the wrong length
// gives cvErrPacket, a bytes stream cvErrSize, and an unknown type cvErrUnknown.
cvErr Link::getStreamSample(const cvPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
    if (!isStreamPacket(packet)) return cvErrPacket;
    const uint8_t type = getStreamPacketType(packet);
    if (type == streamSampleBytes) return cvErrSize;
    if (type == streamSampleNone) return cvErrUnknown;
    if (!isStreamSample(packet)) return cvErrPacket;
    const uint8_t* d = packet->data;
    size_t at = 4;
    if (isSubindexType(type)) {
        if (subindex != nullptr) *subindex = d[at];
        ++at;
    }
    // The timestamp is two 32-bit words, the high one first.
    if (timestamp != nullptr)
        *timestamp = uint64_t(cvUEI_RetrieveInt(d + at)) << 32 | cvUEI_RetrieveInt(d + at + 4);
    at += 8;
    if (value != nullptr) {
        switch (type) {
            case streamSampleByte:
            case streamSampleSubByte:
                *value = d[at];
                break;
            case streamSampleShort:
            case streamSampleSubShort:
                *value = cvUEI_RetrieveShort(d + at);
                break;
            default:
                *value = cvUEI_RetrieveInt(d + at);
                break;
        }
    }
    return cvErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high != nullptr) *high = uint32_t(timestamp >> 32);
    if (low != nullptr) *low = uint32_t(timestamp);
}

// Registers or removes a callback under a key whose subindex is always the wildcard, then tells
// the device through the stream command; module must be even and not the wildcard.
cvErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                   bool enable, StreamCallback callback, void* user) {
    if ((module & 1) != 0 || module == kStreamWildcard) return cvErrParam;
    const uint64_t key = createStreamKey(module, command, option, index, kStreamWildcard);
    // Removes every entry the request covers, wildcard positions included, so entries created for
    // wildcard matches go too.
    auto removeMatching = [&] {
        std::lock_guard<std::mutex> lock(impl_->streamLock);
        for (auto it = impl_->streams.begin(); it != impl_->streams.end();) {
            // A wildcard position removes the cached values it brought in too.
            if (keyMatches(it->first, module, command, option, index, kStreamWildcard))
                it = impl_->streams.erase(it);
            else
                ++it;
        }
    };
    if (enable) {
        std::lock_guard<std::mutex> lock(impl_->streamLock);
        // Enabling the same key again replaces its callback and user pointer.
        StreamEntry& entry = impl_->streams[key];
        entry.key = key;
        entry.callback = std::move(callback);
        entry.user = user;
    } else {
        removeMatching();
    }
    // The filter is settled before the device is asked, so samples sent right after the device
    // accepts are already caught.
    impl_->updateFilter();

    uei request;
    request.module = module;
    request.command = kStreamCommand;
    request.option = uint8_t(kUEIOptionSet | (enable ? kStreamEnableOption : kStreamDisableOption));
    request.specifier = kUEISpecReplyRequested;
    request.type = ueiTypeInt;
    // Only the low 32 bits of the key, module through index, are sent; the subindex is not.
    request.value.intVal = uint32_t(key);
    cvErr rc = sendUEI(request);
    if (rc == cvErrNone) {
        request.option = uint8_t(kUEIOptionSetReply | (enable ? kStreamEnableOption : kStreamDisableOption));
        request.specifier = 0;
        rc = receiveUEI(module, kStreamCommand, request.option, 0, &request);
        // The error reply's code byte becomes the result; ueiFilter has already turned a 0 code
        // into cvErrUnknown.
        if (rc == cvErrNone && (request.specifier & kUEISpecError)) rc = request.value.byteVal;
    }
    // On any failure the matching entries are removed, ones that existed before this call
    // included, and the filter is re-checked.
    if (rc != cvErrNone) {
        removeMatching();
        impl_->updateFilter();
    }
    return rc;
}

cvErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
    return registerStreamCallback(module, command, option, index, enable, StreamCallback{}, nullptr);
}

// Example: after one sample, the first read returns the value with cvErrNone and clears fresh; a
// second read before the next sample returns the same value with cvErrStreamStale. Keys are exact;
// no wildcard lookup happens here.
cvErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           uint32_t* value) {
    if (value == nullptr) return cvErrParam;
    std::lock_guard<std::mutex> lock(impl_->streamLock);
    auto it = impl_->streams.find(createStreamKey(module, command, option, index, subindex));
    if (it == impl_->streams.end()) return cvErrNotFound;
    *value = it->second.value;
    if (!it->second.fresh) return cvErrStreamStale;
    it->second.fresh = false;
    return cvErrNone;
}

// lock is false for callers that already hold streamLock, which must not be taken twice.
std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    std::vector<uint64_t> keys;
    std::unique_lock<std::mutex> guard(impl_->streamLock, std::defer_lock);
    if (lock) guard.lock();
    for (const auto& [key, entry] : impl_->streams)
        if (keyMatches(key, module, command, option, index, subindex)) keys.push_back(key);
    return keys;
}

// Fills at most capacity entries; one more match returns cvErrSize with *count equal to capacity.
cvErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                            StreamStatusEntry* entries, size_t capacity, size_t* count) {
    if (!isConnected()) return cvErrConnection;
    if (entries == nullptr || count == nullptr || capacity == 0) return cvErrParam;
    *count = 0;
    std::lock_guard<std::mutex> lock(impl_->streamLock);
    for (const auto& [key, entry] : impl_->streams) {
        if (!keyMatches(key, module, command, option, index, subindex)) continue;
        if (*count == capacity) return cvErrSize;
        entries[(*count)++] = StreamStatusEntry{key, entry.value};
    }
    return cvErrNone;
}

// Asks the device for the get form of the enable option on the stream command; the answer must be
// a single byte.
cvErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
    if (state == nullptr) return cvErrParam;
    uei request;
    request.module = module;
    request.command = kStreamCommand;
    request.option = uint8_t(kUEIOptionGet | kStreamEnableOption);
    request.specifier = kUEISpecReplyRequested;
    cvErr rc = sendUEI(request);
    if (rc != cvErrNone) return rc;
    request.option = kStreamEnableOption;
    request.specifier = 0;
    rc = receiveUEI(module, kStreamCommand, request.option, 0, &request);
    if (rc != cvErrNone) return rc;
    if (request.specifier & kUEISpecError) return request.value.byteVal;
    if (request.type != ueiTypeByte) return cvErrSize;
    *state = request.value.byteVal;
    return cvErrNone;
}

// ---- Store slots ---------------------------------------------------------------------------

namespace {

struct StoreMatch {
    uint8_t operation;
    uint8_t store;
    uint8_t slot;
    uint8_t handle;
};

// Store replies are command 4 with the operation in the low seven bits of the second byte;
// capacity, size and open replies are matched by store and slot, read, write and close replies by
// handle.
bool storeFilter(const cvPacket* packet, void* reference) {
    const auto* m = static_cast<const StoreMatch*>(reference);
    const uint8_t* d = packet->data;
    if (packet->dataSize <= 3 || d[0] != kStoreCommand || (d[1] & 0x7F) != m->operation) return false;
    if (m->operation <= kStoreOpenWrite) return d[2] == m->store && d[3] == m->slot;
    return d[2] == m->handle;
}

// The top bit of the operation byte flags an error; callers pass only packets their filters
// accepted, which have at least two bytes.
bool isErrorReply(const cvPacket* packet) { return (packet->data[1] & 0x80) != 0; }

// The code byte at index, or cvErrUnknown when the reply is too short or
// carries 0 (an error must never read as success).
cvErr codeAt(const cvPacket* packet, uint8_t index) {
    return packet->dataSize > index && packet->data[index] != 0 ? cvErr(packet->data[index])
                                                                : cvErr(cvErrUnknown);
}

}  // namespace

struct StoreExchange {
    Link& link;
    uint8_t module;

    // Sends 04 operation bytes... and waits for the matching reply.
    cvErr run(const StoreMatch& match, const uint8_t* args, uint8_t argLength, uint32_t timeoutMs,
              cvPacket** reply, cvLinkHandle handle) {
        uint8_t data[CV_PACKET_MAX_DATA];
        data[0] = match.operation;
        std::memcpy(data + 1, args, argLength);
        const cvErr rc = link.sendPacket(module, kStoreCommand, uint8_t(argLength + 1), data);
        if (rc != cvErrNone) return rc;
        // A copy, since the wait takes a non-const pointer to its match.
        StoreMatch m = match;
        *reply = cvLink_AwaitFirst(handle, storeFilter, &m, timeoutMs);
        return *reply == nullptr ? cvErrTimeout : cvErrNone;
    }
};

// Capacity and size replies are exactly six bytes with a 16-bit result from the fifth byte; an
// error reply carries its code at that same position.
static cvErr storeQuery(Link& link, cvLinkHandle handle, uint8_t module, uint8_t operation, uint8_t store,
                        uint8_t slot, uint16_t* result) {
    if (result == nullptr) return cvErrParam;
    if (!link.isConnected()) return cvErrConnection;
    cvPacket* raw = nullptr;
    const uint8_t args[2] = {store, slot};
    cvErr rc =
        StoreExchange{link, module}.run({operation, store, slot, 0}, args, 2, kReplyTimeoutMs, &raw, handle);
    PacketOwner reply(raw);
    if (rc != cvErrNone) return rc;
    if (isErrorReply(reply.packet)) return codeAt(reply.packet, 4);
    if (reply.packet->dataSize != 6) return cvErrUnknown;
    *result = cvUEI_RetrieveShort(reply.packet->data + 4);
    return cvErrNone;
}

cvErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity) {
    return storeQuery(*this, impl_->handle.load(), module, kStoreCapacity, store, slot, capacity);
}

cvErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size) {
    return storeQuery(*this, impl_->handle.load(), module, kStoreSize, store, slot, size);
}

// The handle is the reply's fifth byte; a send failure, timeout, error reply or short reply all
// become kStoreNoHandle.
static uint8_t storeOpen(Link& link, cvLinkHandle handle, uint8_t module, uint8_t operation, uint8_t store,
                         uint8_t slot) {
    cvPacket* raw = nullptr;
    const uint8_t args[2] = {store, slot};
    const cvErr rc = StoreExchange{link, module}.run({operation, store, slot, 0}, args, 2,
                                                     kStoreOpenTimeoutMs, &raw, handle);
    PacketOwner reply(raw);
    if (rc != cvErrNone || isErrorReply(reply.packet) || reply.packet->dataSize < 5) return kStoreNoHandle;
    return reply.packet->data[4];
}

static cvErr storeClose(Link& link, cvLinkHandle handle, uint8_t module, uint8_t slotHandle) {
    cvPacket* raw = nullptr;
    const cvErr rc = StoreExchange{link, module}.run({kStoreClose, 0, 0, slotHandle}, &slotHandle, 1,
                                                     kReplyTimeoutMs, &raw, handle);
    PacketOwner reply(raw);
    if (rc == cvErrTimeout) return cvErrNone;  // no reply to a close is not an error
    if (rc != cvErrNone) return rc;
    if (isErrorReply(reply.packet)) return codeAt(reply.packet, 3);
    return reply.packet->dataSize == 4 ? cvErrNone : cvErrIO;
}

// Opens the slot for writing, sends 25-byte chunks each checked against an echoed sum, then always
// closes; an earlier error wins over the close result. A length of 0 opens and closes the slot
// with nothing written.
cvErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
    if (!isConnected()) return cvErrConnection;
    if (length > 0 && data == nullptr) return cvErrParam;
    const cvLinkHandle h = impl_->handle.load();
    const uint8_t slotHandle = storeOpen(*this, h, module, kStoreOpenWrite, store, slot);
    if (slotHandle == kStoreNoHandle) return cvErrMedia;
    cvErr rc = cvErrNone;
    for (size_t at = 0; at < length && rc == cvErrNone;) {
        const size_t chunk = std::min(kStoreChunk, length - at);
        uint8_t args[1 + kStoreChunk];
        args[0] = slotHandle;
        std::memcpy(args + 1, data + at, chunk);
        cvPacket* raw = nullptr;
        rc = StoreExchange{*this, module}.run({kStoreWrite, 0, 0, slotHandle}, args, uint8_t(chunk + 1),
                                              kReplyTimeoutMs, &raw, h);
        PacketOwner reply(raw);
        if (rc != cvErrNone) break;
        // A non-error reply's fourth byte must equal the chunk's byte sum, 0x30 for the chunk 0x10
        // 0x20; a mismatch ends the write with cvErrIO.
        if (isErrorReply(reply.packet))
            rc = codeAt(reply.packet, 3);
        else if (reply.packet->data[3] != sum8(data + at, chunk))
            rc = cvErrIO;
        at += chunk;
    }
    const cvErr closed = storeClose(*this, h, module, slotHandle);
    return rc != cvErrNone ? rc : closed;
}

// Reads the slot's size first, then reads until min(capacity, size) bytes are in. Example:
// capacity 100 and size 150 fill all 100 bytes, set *count to 100 and return cvErrOverrun.
cvErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                            size_t* count) {
    if (!isConnected()) return cvErrConnection;
    if (buffer == nullptr || count == nullptr) return cvErrParam;
    *count = 0;
    uint16_t size = 0;
    cvErr rc = storeSlotSize(module, store, slot, &size);
    if (rc != cvErrNone) return rc;
    const cvLinkHandle h = impl_->handle.load();
    const uint8_t slotHandle = storeOpen(*this, h, module, kStoreOpenRead, store, slot);
    if (slotHandle == kStoreNoHandle) return cvErrMedia;
    const size_t wanted = std::min<size_t>(capacity, size);
    size_t stored = 0;
    while (stored < wanted && rc == cvErrNone) {
        cvPacket* raw = nullptr;
        rc = StoreExchange{*this, module}.run({kStoreRead, 0, 0, slotHandle}, &slotHandle, 1, kReplyTimeoutMs,
                                              &raw, h);
        PacketOwner reply(raw);
        if (rc != cvErrNone) break;
        // Each non-error reply must carry at least one byte after its three header bytes, so the
        // loop always advances.
        if (isErrorReply(reply.packet)) {
            rc = codeAt(reply.packet, 3);
        } else if (reply.packet->dataSize <= 3) {
            rc = cvErrUnknown;
        } else {
            // Never more than the buffer holds, whatever the device sends.
            const size_t n = std::min<size_t>(reply.packet->dataSize - 3u, wanted - stored);
            std::memcpy(buffer + stored, reply.packet->data + 3, n);
            stored += n;
        }
    }
    const cvErr closed = storeClose(*this, h, module, slotHandle);
    // A failed read is not hidden by a clean close.
    if (rc == cvErrNone) rc = closed;
    if (rc != cvErrNone) return rc;
    *count = stored;
    return size > capacity ? cvErrOverrun : cvErrNone;
}

// ---- Factory data --------------------------------------------------------------------------

namespace {

// Matches a reply's operation against the low nibble of the request's first byte: a first-get for
// store 3, 0x43, matches a second byte of 0x03 or 0x83, and a close, 0x20, matches 0x00.
bool factoryFilter(const cvPacket* packet, void* reference) {
    const uint8_t second = *static_cast<const uint8_t*>(reference);
    return packet->dataSize > 1 && packet->data[0] == kFactoryCommand &&
           (packet->data[1] & 0x7F) == (second & 0x0F);
}

}  // namespace

static cvErr factoryExchange(Link& link, cvLinkHandle handle, uint8_t module, const uint8_t* data,
                             uint8_t length, cvPacket** reply) {
    const cvErr rc = link.sendPacket(module, kFactoryCommand, length, data);
    if (rc != cvErrNone) return rc;
    uint8_t second = data[0];
    *reply = cvLink_AwaitFirst(handle, factoryFilter, &second, kReplyTimeoutMs);
    return *reply == nullptr ? cvErrTimeout : cvErrNone;
}

// The close carries the total byte count as a 16-bit big-endian value; its error code is the third
// reply byte.
static cvErr factoryClose(Link& link, cvLinkHandle handle, uint8_t module, size_t count) {
    const uint8_t request[3] = {kFactoryClose, uint8_t(count >> 8), uint8_t(count)};
    cvPacket* raw = nullptr;
    const cvErr rc = factoryExchange(link, handle, module, request, 3, &raw);
    PacketOwner reply(raw);
    if (rc != cvErrNone) return rc;
    if (isErrorReply(reply.packet)) return codeAt(reply.packet, 2);
    return cvErrNone;
}

// Reads until a reply shorter than a full packet arrives; only the first request carries
// kFactoryFirstGet. The payload follows two header bytes, and stored + n must stay below capacity,
// so the buffer needs a byte to spare. *count is set only when the close succeeds.
cvErr Link::getFactoryData(uint8_t module, uint8_t store, uint8_t* buffer, size_t capacity, size_t* count) {
    if (!isConnected()) return cvErrConnection;
    if (buffer == nullptr || count == nullptr) return cvErrParam;
    const cvLinkHandle h = impl_->handle.load();
    size_t stored = 0;
    for (bool first = true;; first = false) {
        const uint8_t request = first ? uint8_t(store | kFactoryFirstGet) : store;
        cvPacket* raw = nullptr;
        const cvErr rc = factoryExchange(*this, h, module, &request, 1, &raw);
        PacketOwner reply(raw);
        if (rc != cvErrNone) return rc;
        if (reply.packet->dataSize < 2) return cvErrUnknown;
        if (isErrorReply(reply.packet)) return codeAt(reply.packet, 2);
        const size_t n = reply.packet->dataSize - 2u;
        if (stored + n >= capacity) return cvErrOverrun;
        std::memcpy(buffer + stored, reply.packet->data + 2, n);
        stored += n;
        if (reply.packet->dataSize != CV_PACKET_MAX_DATA) break;
    }
    const cvErr rc = factoryClose(*this, h, module, stored);
    if (rc == cvErrNone) *count = stored;
    return rc;
}

cvErr Link::setFactoryData(uint8_t module, uint8_t store, const uint8_t* data, size_t length) {
    if (!isConnected()) return cvErrConnection;
    if (length > 0 && data == nullptr) return cvErrParam;
    if (length > 0xFFFF) return cvErrSize;  // the closing count has 16 bits
    const cvLinkHandle h = impl_->handle.load();
    size_t sent = 0;
    bool first = true;
    do {
        const size_t chunk = std::min(kFactoryChunk, length - sent);
        uint8_t request[1 + kFactoryChunk];
        // Only the first packet carries kFactoryFirstSet; a length of 0 still sends that one
        // packet, with no data, before the close.
        request[0] = uint8_t(store | (first ? kFactoryFirstSet : kFactorySet));
        if (chunk > 0) std::memcpy(request + 1, data + sent, chunk);
        cvPacket* raw = nullptr;
        const cvErr rc = factoryExchange(*this, h, module, request, uint8_t(chunk + 1), &raw);
        PacketOwner reply(raw);
        if (rc != cvErrNone) return rc;
        // Each chunk's reply must be exactly two bytes.
        if (reply.packet->dataSize != 2) return cvErrSize;
        // An error reply too short to carry its code is still an error.
        if (isErrorReply(reply.packet)) return cvErrUnknown;
        sent += chunk;
        first = false;
    } while (sent < length);
    return factoryClose(*this, h, module, length);
}

// ---- Packet log -----------------------------------------------------------------------------

static void logReader(cvFile* file, Link::Impl* impl) {
    uint8_t direction = 0;
    // Reads at most one record per call; the logger calls it over and over.
    uint32_t length = kLogRecordMax;
    uint8_t record[kLogRecordMax];
    const cvErr rc = cvLink_PacketDebug_Read(impl->handle.load(), &direction, &length, record);
    if (rc != cvErrNone) {
        // Empty (or gone): pace the logger's loop.
        cvTime_MSSleep(kLogIdleMs);
        return;
    }
    // Example: a 3-byte sent record 02 03 04 is written as "3 > 0x2 0x3 0x4 " then CRLF; every
    // direction other than sent shows <, markers included, and marker bytes print as characters.
    cvFile_Printf(file, "%d %s ", int(length), direction == CV_LINK_LOG_SENT ? ">" : "<");
    for (uint32_t i = 0; i < length; ++i) {
        if (direction == CV_LINK_LOG_MARKER)
            cvFile_Printf(file, "%c", record[i]);
        else
            cvFile_Printf(file, "0x%X ", record[i]);
    }
    cvFile_Printf(file, "\r\n");
}

// Needs a handle; the logger is created on the first call, so a path passed on a later call is not
// used.
cvErr Link::enablePacketLog(const char* path) {
    const cvLinkHandle h = impl_->handle.load();
    if (h == 0) return cvErrConfiguration;
    if (path == nullptr) return cvErrParam;
    cvErr rc = cvLink_PacketDebug_Enable(h);
    if (rc != cvErrNone) return rc;
    if (!impl_->logger) {
        Impl* impl = impl_.get();
        impl_->logger = PacketLogger::create(path, [impl](cvFile* file) { logReader(file, impl); });
        if (!impl_->logger) return cvErrIO;
    }
    rc = impl_->logger->enable();
    if (rc != cvErrNone) return rc;
    // sizeof includes the terminating NUL, so the marker record is 6 bytes.
    static const uint8_t start[] = "START";
    return cvLink_PacketDebug_Write(h, CV_LINK_LOG_MARKER, sizeof start, start);
}

// Stops logging but keeps the logger object, so a later enable reuses it.
cvErr Link::disablePacketLog() {
    const cvLinkHandle h = impl_->handle.load();
    if (h != 0) cvLink_PacketDebug_Disable(h);
    if (impl_->logger) impl_->logger->disable();
    return cvErrNone;
}

}  // namespace Tessaro::Corvel
