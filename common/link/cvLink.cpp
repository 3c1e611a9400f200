// The process-wide link table and the cvLink_ calls on it.
#include "common/link/cvLink.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "common/link/internal/cvLinkInternal.h"
#include "common/link/internal/cvLinkTable.h"
#include "common/base/cvTime.h"
#include "common/base/cvTrace.h"

namespace cv {

LinkRecord::LinkRecord() {
    char name[CV_MUTEX_IDENTIFIER_MAX];
    snprintf(name, sizeof name, "cvLink(%p)->userFilterSema", static_cast<void*>(this));
    filterMutex = cvMutex_Create(name);
    snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(this));
    logMutex = cvMutex_Create(name);
}

LinkRecord::~LinkRecord() {
    delete log;
    cvMutex_Destroy(&logMutex);
    cvMutex_Destroy(&filterMutex);
    check = 0;
}

}  // namespace cv

namespace {

using cv::LinkRecord;
using cv::LinkRef;

constexpr uint32_t kGenericIdentifier = 0xFFFFFFFF;
// A creator finding the same device still being started by another waits this
// long for it to settle (a start and a synchronisation take at most ~4 s).
constexpr auto kStartingWait = std::chrono::seconds(10);
// Reset re-makes the stream this many times, this far apart.
constexpr int kResetAttempts = 20;
constexpr uint32_t kResetRetryMs = 100;

struct Entry {
    cvLinkHandle handle = 0;
    cvLinkHandle inner = 0;
    void* server = nullptr;
    cvLinkServerDestroyProc serverDestroy = nullptr;
    uint32_t identifier = 0;
    uint32_t port = 0;
    uint32_t instance = 0;
    uint32_t type = cvLinkTypeGeneric;
    int16_t useCount = 0;
    // Until its creator has started it, an entry is not handed to anyone else.
    bool starting = true;
    LinkRef link;
};

using EntryRef = std::shared_ptr<Entry>;

// Guards entries, use counts and the entry fields above; held only for
// look-ups and changes, never while a link starts or stops.
struct Table {
    std::mutex mutex;  // "cvLink_Managed"
    // Signalled whenever an entry finishes starting or is dropped.
    std::condition_variable settled;
    std::list<EntryRef> entries;
    cvLinkHandle nextHandle = 1;
    uint32_t clientCounter = 0;
    cvLinkClientStreamFactory clientFactory = nullptr;
};

Table& table() {
    // Never destroyed: link threads may still run while the process exits.
    static Table* instance = new Table;
    return *instance;
}

EntryRef findEntryLocked(cvLinkHandle handle) {
    if (handle == 0) return nullptr;
    for (const EntryRef& entry : table().entries) {
        if (entry->handle == handle) return entry;
    }
    return nullptr;
}

EntryRef findEntry(cvLinkHandle handle) {
    std::lock_guard<std::mutex> lock(table().mutex);
    return findEntryLocked(handle);
}

LinkRef findLink(cvLinkHandle handle) {
    EntryRef entry = findEntry(handle);
    if (!entry || !entry->link || entry->link->check != CV_LINK_MAGIC) return nullptr;
    return entry->link;
}

// A fresh entry with a new record and use count 1, not yet in the table.
EntryRef makeEntry(uint32_t type, uint32_t identifier, uint32_t port, uint32_t instance) {
    try {
        auto entry = std::make_shared<Entry>();
        entry->link = std::make_shared<LinkRecord>();
        if (entry->link->filterMutex == nullptr || entry->link->logMutex == nullptr) return nullptr;
        entry->type = type;
        entry->identifier = identifier;
        entry->port = port;
        entry->instance = instance;
        entry->useCount = 1;
        return entry;
    } catch (...) {
        return nullptr;
    }
}

// Gives the entry its handle and puts it at the head of the table; caller holds the table mutex.
void insertLocked(const EntryRef& entry) {
    entry->handle = table().nextHandle++;
    entry->link->handle = entry->handle;
    table().entries.push_front(entry);
}

struct Acquired {
    cvLinkHandle shared = 0;  // an existing, started entry that gained a use
    EntryRef fresh;           // else a new entry in the table for the caller to start
};

// Finds the running entry for this device (same type, identifier and port)
// and adds a use, or adds a new entry, in one step so two creators never make
// two entries for one device. An entry
// still being started is waited for, not shared. USB entries served by a
// sharing server are not shared directly: *served is set.
Acquired acquireEntry(uint32_t type, uint32_t identifier, uint32_t port, bool* served = nullptr) {
    EntryRef fresh = makeEntry(type, identifier, port, 0);
    std::unique_lock<std::mutex> lock(table().mutex);
    const auto deadline = std::chrono::steady_clock::now() + kStartingWait;
    for (;;) {
        EntryRef match;
        for (const EntryRef& entry : table().entries) {
            // A TCP device is its address and port: several devices may sit
            // behind one address (port forwarding, simulators on one host).
            if (entry->type == type && entry->identifier == identifier && entry->port == port) {
                match = entry;
                break;
            }
        }
        if (!match) break;
        if (match->server != nullptr && served != nullptr) {
            *served = true;
            return {};
        }
        if (!match->starting) {
            if (match->useCount >= INT16_MAX) return {};
            match->useCount++;
            return {match->handle, nullptr};
        }
        if (table().settled.wait_until(lock, deadline) == std::cv_status::timeout) {
            cvTrace(CV_TRACE_LINK, "cvLink: entry for %08X still starting, giving up\n", identifier);
            return {};
        }
    }
    if (!fresh) return {};
    insertLocked(fresh);
    return {0, fresh};
}

// A new entry with a fresh record, use count 1, at the head of the table.
EntryRef addEntry(uint32_t type, uint32_t identifier, uint32_t port, uint32_t instance) {
    EntryRef entry = makeEntry(type, identifier, port, instance);
    if (!entry) return nullptr;
    std::lock_guard<std::mutex> lock(table().mutex);
    insertLocked(entry);
    return entry;
}

// Releases what the threads used; they must have been joined.
void releaseRunningParts(LinkRecord& link) {
    uint64_t id = link.inbound.exchange(0);
    if (id != 0) cvPacketFifo_Destroy(&id);
    id = link.outbound.exchange(0);
    if (id != 0) cvPacketFifo_Destroy(&id);
    if (link.assembly != nullptr) cvPacket_Destroy(&link.assembly);
    if (link.stream != nullptr) cvStream_Destroy(&link.stream);
}

cvLinkHandle initLink(LinkRecord& link, cvStream* stream) {
    if (link.running) return 0;
    releaseRunningParts(link);
    link.check = CV_LINK_MAGIC;
    link.stream = stream;
    link.streamPeerClosed = 0;
    link.status = stream != nullptr ? cvLinkStatusIdle : cvLinkStatusNoStream;
    link.heartbeatState = cv::kHeartbeatIdle;
    link.inbound = cvPacketFifo_Create();
    link.outbound = cvPacketFifo_Create();
    link.assembly = cvPacket_Create();
    if (link.inbound == 0 || link.outbound == 0 || link.assembly == nullptr) return 0;
    return link.handle;
}

// Stops the link and frees everything the entry holds. The record itself
// lives on until the last caller still holding it lets go.
cvErr tearDown(const EntryRef& entry) {
    LinkRecord& link = *entry->link;
    cvMutex_Lock(link.filterMutex);
    link.userFilter = nullptr;
    link.userFilterReference = nullptr;
    cvMutex_Unlock(link.filterMutex);
    cv::StopThreads(link);
    // The queues go before a server attached to the link: destroying a queue
    // wakes everyone waiting on it, so a server's request worker blocked on
    // this link returns at once and cannot hold up the server's destruction.
    cvErr rc = cvErrNone;
    if (link.inbound != 0) {
        uint64_t id = link.inbound.exchange(0);
        cvPacketFifo_Destroy(&id);
    }
    if (link.outbound != 0) {
        uint64_t id = link.outbound.exchange(0);
        rc = cvPacketFifo_Destroy(&id);
    }
    if (entry->server != nullptr && entry->serverDestroy != nullptr) entry->serverDestroy(&entry->server);
    entry->server = nullptr;
    if (entry->inner != 0) {
        cvLinkHandle inner = entry->inner;
        entry->inner = 0;
        cvLink_Destroy(&inner);
    }
    releaseRunningParts(link);
    cvMutex_Lock(link.logMutex);
    delete link.log;
    link.log = nullptr;
    cvMutex_Unlock(link.logMutex);
    link.check = 0;
    link.status = cvLinkStatusNoStream;
    return rc;
}

// A creator whose start failed gives up its own use only; the entry goes when
// no use is left. Waiting creators are told either way.
void failStart(const EntryRef& entry) {
    bool last;
    {
        std::lock_guard<std::mutex> lock(table().mutex);
        entry->useCount--;
        last = entry->useCount <= 0;
        if (last) table().entries.remove(entry);
        entry->starting = false;
    }
    table().settled.notify_all();
    if (last) tearDown(entry);
}

// Initialises and starts a new entry's link around stream; optionally
// synchronises and routes on. A failure gives up the creator's use.
cvLinkHandle startEntry(const EntryRef& entry, cvStream* stream, bool sync) {
    bool ok = initLink(*entry->link, stream) != 0 && cv::StartThreads(*entry->link) == cvErrNone;
    if (ok && sync) {
        const uint8_t on = 1;
        ok = cv::SyncLink(*entry->link) == cvErrNone &&
             cv::QueueControl(*entry->link, CV_LINK_ROUTE_ADDRESS, 1, &on) == cvErrNone;
    }
    if (!ok) {
        failStart(entry);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(table().mutex);
        entry->starting = false;
    }
    table().settled.notify_all();
    cvTrace(CV_TRACE_LINK, "cvLink %u: created (type %u, id %08X)\n", entry->handle, entry->type,
            entry->identifier);
    return entry->handle;
}

cvLinkHandle createEntry(uint32_t type, uint32_t identifier, uint32_t port, uint32_t instance,
                         cvStream* stream, bool sync) {
    EntryRef entry = addEntry(type, identifier, port, instance);
    if (!entry) {
        if (stream != nullptr) cvStream_Destroy(&stream);
        return 0;
    }
    return startEntry(entry, stream, sync);
}

cvErr makeStream(const Entry& entry, cvStream** stream) {
    switch (entry.type) {
        case cvLinkTypeUSB:
            return cvStream_CreateUSB(entry.identifier, stream);
        case cvLinkTypeTCPIP:
            return cvStream_CreateSocket(entry.identifier, uint16_t(entry.port), stream);
        case cvLinkTypeClient: {
            cvLinkClientStreamFactory factory;
            {
                std::lock_guard<std::mutex> lock(table().mutex);
                factory = table().clientFactory;
            }
            return factory != nullptr ? factory(entry.identifier, entry.port, stream) : cvErr(cvErrParam);
        }
        default:
            return cvErrParam;
    }
}

}  // namespace

extern "C" {

cvLinkHandle cvLink_CreateUSB(uint32_t serialNumber) {
    if (serialNumber == 0) return 0;
    bool served = false;
    Acquired got = acquireEntry(cvLinkTypeUSB, serialNumber, 0, &served);
    if (got.shared != 0) return got.shared;
    if (served || !got.fresh) return 0;
    EntryRef entry = got.fresh;
    cvStream* stream = nullptr;
    if (cvStream_CreateUSB(serialNumber, &stream) != cvErrNone || stream == nullptr) {
        failStart(entry);
        return 0;
    }
    return startEntry(entry, stream, true);
}

cvLinkHandle cvLink_CreateTCPIP(uint32_t address, uint32_t port) {
    if (port == 0 || port > 0xFFFF) return 0;
    Acquired got = acquireEntry(cvLinkTypeTCPIP, address, port);
    if (got.shared != 0) return got.shared;
    if (!got.fresh) return 0;
    EntryRef entry = got.fresh;
    cvStream* stream = nullptr;
    if (cvStream_CreateSocket(address, uint16_t(port), &stream) != cvErrNone || stream == nullptr) {
        failStart(entry);
        return 0;
    }
    return startEntry(entry, stream, false);
}

cvLinkHandle cvLink_CreateSerial(uint32_t serialNumber, const char* portPath, uint32_t baudRate) {
    const uint32_t baudIndex = cvStream_BaudIndex(baudRate);
    if (baudIndex == CV_STREAM_BAUD_COUNT || portPath == nullptr) return 0;
    Acquired got = acquireEntry(cvLinkTypeSerial, serialNumber, 0);
    if (got.shared != 0) return got.shared;
    if (!got.fresh) return 0;
    EntryRef entry = got.fresh;
    cvStream* stream = nullptr;
    if (cvStream_CreateSerial(portPath, baudIndex, false, 0, 0, &stream) != cvErrNone || stream == nullptr) {
        failStart(entry);
        return 0;
    }
    return startEntry(entry, stream, false);
}

cvLinkHandle cvLink_Create(cvStream* stream) {
    if (stream == nullptr) return 0;
    return createEntry(cvLinkTypeGeneric, kGenericIdentifier, 0, 0, stream, false);
}

cvLinkHandle cvLink_CreateEntry(uint32_t type, uint32_t identifier, uint32_t port, uint32_t instance,
                                cvStream* stream, bool sync) {
    if (stream == nullptr) return 0;
    return createEntry(type, identifier, port, instance, stream, sync);
}

cvLinkHandle cvLink_AddUse(cvLinkHandle handle) {
    std::lock_guard<std::mutex> lock(table().mutex);
    EntryRef entry = findEntryLocked(handle);
    if (!entry || entry->useCount >= INT16_MAX) return 0;
    entry->useCount++;
    return handle;
}

cvErr cvLink_SetInnerHandle(cvLinkHandle handle, cvLinkHandle inner) {
    std::lock_guard<std::mutex> lock(table().mutex);
    EntryRef entry = findEntryLocked(handle);
    if (!entry) return cvErrParam;
    entry->inner = inner;
    return cvErrNone;
}

cvErr cvLink_AttachServer(cvLinkHandle handle, void* server, cvLinkServerDestroyProc destroy) {
    std::lock_guard<std::mutex> lock(table().mutex);
    EntryRef entry = findEntryLocked(handle);
    if (!entry) return cvErrParam;
    entry->server = server;
    entry->serverDestroy = destroy;
    return cvErrNone;
}

void* cvLink_GetServer(cvLinkHandle handle) {
    std::lock_guard<std::mutex> lock(table().mutex);
    EntryRef entry = findEntryLocked(handle);
    return entry ? entry->server : nullptr;
}

uint32_t cvLink_GetIdentifier(cvLinkHandle handle) {
    std::lock_guard<std::mutex> lock(table().mutex);
    EntryRef entry = findEntryLocked(handle);
    return entry ? entry->identifier : 0;
}

void cvLink_SetClientStreamFactory(cvLinkClientStreamFactory factory) {
    std::lock_guard<std::mutex> lock(table().mutex);
    table().clientFactory = factory;
}

uint32_t cvLink_TableSize(void) {
    std::lock_guard<std::mutex> lock(table().mutex);
    return uint32_t(table().entries.size());
}

uint32_t cvLink_NextClientInstance(void) {
    std::lock_guard<std::mutex> lock(table().mutex);
    return ++table().clientCounter;
}

cvLinkHandle cvLink_Init(cvLinkHandle handle, cvStream* stream) {
    LinkRef link = findLink(handle);
    if (!link) {
        // A new entry's record has no magic until its first initialisation.
        EntryRef entry = findEntry(handle);
        if (!entry || !entry->link) return 0;
        link = entry->link;
    }
    return initLink(*link, stream);
}

cvErr cvLink_Start(cvLinkHandle handle) {
    LinkRef link = findLink(handle);
    if (!link) return cvErrParam;
    return cv::StartThreads(*link);
}

cvErr cvLink_Stop(cvLinkHandle handle) {
    LinkRef link = findLink(handle);
    if (!link) return cvErrParam;
    return cv::StopThreads(*link);
}

cvErr cvLink_Sync(cvLinkHandle handle) {
    LinkRef link = findLink(handle);
    if (!link) return cvErrParam;
    return cv::SyncLink(*link);
}

cvErr cvLink_ForceRoute(cvLinkHandle handle, uint8_t on) {
    LinkRef link = findLink(handle);
    if (!link) return cvErrNotFound;
    return cv::QueueControl(*link, CV_LINK_ROUTE_ADDRESS, 1, &on);
}

cvErr cvLink_Reset(cvLinkHandle handle) {
    EntryRef entry = findEntry(handle);
    if (!entry || !entry->link || entry->link->check != CV_LINK_MAGIC) return cvErrParam;
    if (entry->type != cvLinkTypeUSB && entry->type != cvLinkTypeTCPIP && entry->type != cvLinkTypeClient) {
        return cvErrParam;
    }
    LinkRecord& link = *entry->link;
    cv::StopThreads(link);
    releaseRunningParts(link);
    cvStream* stream = nullptr;
    cvErr rc = cvErrResource;
    for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
        if (attempt > 0) cvTime_MSSleep(kResetRetryMs);
        rc = makeStream(*entry, &stream);
        if (rc == cvErrNone && stream != nullptr) break;
        stream = nullptr;
    }
    if (stream == nullptr) {
        link.status = cvLinkStatusNoStream;
        return rc != cvErrNone ? rc : cvErr(cvErrResource);
    }
    if (initLink(link, stream) == 0) return cvErrMemory;
    return cv::StartThreads(link);
}

cvErr cvLink_Destroy(cvLinkHandle* handle) {
    if (handle == nullptr) return cvErrParam;
    const cvLinkHandle value = *handle;
    *handle = 0;
    EntryRef entry;
    {
        std::lock_guard<std::mutex> lock(table().mutex);
        entry = findEntryLocked(value);
        if (!entry) return cvErrParam;
        entry->useCount--;
        if (entry->useCount > 0) return cvErrNone;
        table().entries.remove(entry);
    }
    cvTrace(CV_TRACE_LINK, "cvLink %u: destroyed\n", value);
    return tearDown(entry);
}

uint32_t cvLink_GetStatus(cvLinkHandle handle) {
    LinkRef link = findLink(handle);
    return link ? link->status.load() : uint32_t(cvLinkStatusNoStream);
}

uint32_t cvLink_PeerClosedCount(cvLinkHandle handle) {
    LinkRef link = findLink(handle);
    return link ? link->peerClosed.load(std::memory_order_acquire) : 0;
}

cvErr cvLink_PutPacket(cvLinkHandle handle, const cvPacket* packet) {
    LinkRef link = findLink(handle);
    if (!link) return cvErrParam;
    return cv::SendPacket(*link, packet);
}

cvPacket* cvLink_GetPacket(cvLinkHandle handle) {
    LinkRef link = findLink(handle);
    if (!link) return nullptr;
    cv::CatchUp(*link);
    return cvPacketFifo_Get(link->inbound);
}

cvPacket* cvLink_AwaitPacket(cvLinkHandle handle, uint32_t timeoutMs) {
    LinkRef link = findLink(handle);
    return link ? cv::AwaitReply(*link, nullptr, nullptr, timeoutMs, false) : nullptr;
}

cvPacket* cvLink_GetFirst(cvLinkHandle handle, cvPacketFilterProc proc, void* reference) {
    LinkRef link = findLink(handle);
    if (!link) return nullptr;
    cv::CatchUp(*link);
    return cvPacketFifo_GetFirst(link->inbound, proc, reference);
}

cvPacket* cvLink_AwaitFirst(cvLinkHandle handle, cvPacketFilterProc proc, void* reference,
                            uint32_t timeoutMs) {
    LinkRef link = findLink(handle);
    if (!link || proc == nullptr) return nullptr;
    return cv::AwaitReply(*link, proc, reference, timeoutMs, true);
}

uint32_t cvLink_DrainPackets(cvLinkHandle handle, cvPacketFilterProc proc, void* reference) {
    LinkRef link = findLink(handle);
    if (!link) return 0;
    cv::CatchUp(*link);
    return cvPacketFifo_DrainPackets(link->inbound, proc, reference);
}

cvErr cvLink_InstallUserPacketFilter(cvLinkHandle handle, cvPacketFilterProc proc, void* reference) {
    LinkRef link = findLink(handle);
    if (!link) return cvErrParam;
    cvMutex_Lock(link->filterMutex);
    link->userFilter = proc;
    link->userFilterReference = proc != nullptr ? reference : nullptr;
    cvMutex_Unlock(link->filterMutex);
    return cvErrNone;
}

cvErr cvLink_InstallHeartbeatNotification(cvLinkHandle handle, cvLinkHeartbeatProc proc) {
    LinkRef link = findLink(handle);
    if (!link) return cvErrParam;
    link->heartbeatNotification = proc;
    return cvErrNone;
}

cvErr cvLink_PacketDebug_SetLogSize(cvLinkHandle handle, int64_t size) {
    LinkRef link = findLink(handle);
    if (!link || size > CV_LINK_LOG_MAX_SIZE) return cvErrParam;
    cvMutex_Lock(link->logMutex);
    cvErr rc = cvErrNone;
    if (link->log != nullptr) {
        rc = cvErrBusy;
    } else {
        link->logSize = size < 0 ? 0 : uint32_t(size);
    }
    cvMutex_Unlock(link->logMutex);
    return rc;
}

cvErr cvLink_PacketDebug_Enable(cvLinkHandle handle) {
    LinkRef link = findLink(handle);
    if (!link) return cvErrParam;
    if (link->logMutex == nullptr) return cvErrResource;
    cvMutex_Lock(link->logMutex);
    cvErr rc = cvErrNone;
    if (link->log == nullptr) {
        try {
            link->log = new cv::PacketLog(link->logSize != 0 ? link->logSize : CV_LINK_LOG_DEFAULT_SIZE);
        } catch (...) {
            rc = cvErrResource;
        }
    }
    if (link->log != nullptr) link->log->enabled = true;
    cvMutex_Unlock(link->logMutex);
    return rc;
}

cvErr cvLink_PacketDebug_Disable(cvLinkHandle handle) {
    LinkRef link = findLink(handle);
    if (!link) return cvErrParam;
    cvMutex_Lock(link->logMutex);
    cvErr rc = cvErrNotReady;
    if (link->log != nullptr) {
        link->log->enabled = false;
        rc = cvErrNone;
    }
    cvMutex_Unlock(link->logMutex);
    return rc;
}

cvErr cvLink_PacketDebug_Write(cvLinkHandle handle, uint8_t direction, uint8_t length, const uint8_t* bytes) {
    LinkRef link = findLink(handle);
    if (!link) return cvErrParam;
    cvMutex_Lock(link->logMutex);
    const cvErr rc = link->log != nullptr ? link->log->write(direction, length, bytes) : cvErr(cvErrNotReady);
    cvMutex_Unlock(link->logMutex);
    return rc;
}

cvErr cvLink_PacketDebug_Read(cvLinkHandle handle, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
    LinkRef link = findLink(handle);
    if (!link) return cvErrParam;
    cvMutex_Lock(link->logMutex);
    const cvErr rc = link->log != nullptr ? link->log->read(direction, length, buffer) : cvErr(cvErrNotReady);
    cvMutex_Unlock(link->logMutex);
    return rc;
}

}  // extern "C"
