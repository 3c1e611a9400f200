// The reader and writer threads of a link, synchronisation with the device,
// and starting and stopping the pair.
#include <algorithm>

#include "common/base/cvTime.h"
#include "common/base/cvTrace.h"
#include "common/link/internal/cvLinkInternal.h"

namespace cv {

namespace {

// Start and Sync look for the threads' answer this often, this many times.
constexpr uint32_t kPollStepMs = 10;
constexpr uint32_t kPollChecks = 200;
// New threads are ready within a millisecond or so: Start looks this often, within the same bound.
constexpr uint32_t kStartStepMs = 1;
// A reader whose stream failed waits this long before reading again.
constexpr uint32_t kReadFailurePauseMs = 100;
// The writer waits this long for a packet before looking round; a stop
// wakes it at once.
constexpr uint32_t kWriterWaitMs = 1000;
// Packets still queued when the writer stops are written for at most this
// long; a dead stream must not hold up the stop.
constexpr uint64_t kWriterDrainMs = 1000;
// Sync leaves the device this long to finish answering before the inbound
// queue is emptied.
constexpr uint32_t kSyncSettleMs = 100;
// Bursts are at least this far apart, so a device streaming junk cannot make
// the link flood it with requests.
constexpr uint64_t kBurstMinGapMs = 20;
// A burst nobody answered is repeated after this long, doubling up to the cap.
constexpr uint32_t kBurstRetryFirstMs = 50;
constexpr uint32_t kBurstRetryMaxMs = 1000;
// A packet left half-assembled this long means the framing was lost (junk
// with a plausible length byte): start over with a synchronisation.
constexpr uint64_t kPartialPacketTimeoutMs = 250;

// Sync machine states.
enum : uint32_t {
    kSyncNone = 0,
    kSyncBurstQueued = 1,
    kSyncAwaitAddress = 2,
    kSyncAwaitZero = 3,
    kSyncAwaitSecondAddress = 4,
    kSyncAwaitSecondZero = 5,
};

bool IsHeartbeat(const cvPacket* packet) { return packet->dataSize == 2 && packet->data[0] == 0; }

// Sleeps up to ms in short steps, returning early once the link stops.
void PauseWhileRunning(LinkRecord& link, uint32_t ms) {
    for (uint32_t slept = 0; slept < ms && link.running; slept += kPollStepMs) cvTime_MSSleep(kPollStepMs);
}

// Carries a close the stream met (in the reader's get or the writer's write)
// over to the link's own count. Bytes of a packet begun on the connection that
// ended can never be completed by the new one, so the half-built packet goes.
void NotePeerClosed(LinkRecord& link) {
    const uint32_t seen = cvStream_PeerClosedCount(link.stream);
    if (seen == link.streamPeerClosed) return;
    cvTrace(CV_TRACE_LINK, "cvLink %u: peer closed the connection\n", link.handle);
    link.peerClosed.fetch_add(seen - link.streamPeerClosed, std::memory_order_release);
    link.streamPeerClosed = seen;
    cvPacket_Reset(link.assembly);
}

// Status 4, sync state 1, framing restarted; six AD 00 requests unless the
// last burst went out too recently (a later byte or idle read retries).
void SendBurst(LinkRecord& link) {
    link.status = cvLinkStatusSyncing;
    link.syncState = kSyncBurstQueued;
    cvPacket_Reset(link.assembly);
    const uint64_t now = cvTime_GetMonotonicMS();
    if (link.lastBurstMs != 0 && now - link.lastBurstMs < kBurstMinGapMs) return;
    link.lastBurstMs = now;
    cvErr rc = cvErrNone;
    for (int i = 0; i < CV_LINK_SYNC_BURST; ++i) rc = QueueControl(link, CV_LINK_SYNC_ADDRESS, 0, nullptr);
    if (rc == cvErrNone) link.syncState = kSyncAwaitAddress;
    cvTrace(CV_TRACE_LINK, "cvLink %u: sync burst\n", link.handle);
}

// No byte while synchronising: ask again when nothing is outstanding, or when
// the outstanding burst has gone unanswered for the retry interval.
void IdleWhileSyncing(LinkRecord& link) {
    if (link.syncState == kSyncNone || link.syncState == kSyncBurstQueued) {
        SendBurst(link);
        return;
    }
    if (link.burstRetryMs == 0) link.burstRetryMs = kBurstRetryFirstMs;
    if (cvTime_GetMonotonicMS() - link.lastBurstMs < link.burstRetryMs) return;
    link.burstRetryMs = std::min(link.burstRetryMs * 2, kBurstRetryMaxMs);
    SendBurst(link);
}

// Accepts A 00 A 00 for one non-zero even address A.
void SyncByte(LinkRecord& link, uint8_t byte) {
    switch (link.syncState) {
        case kSyncAwaitAddress:
            if (byte != 0 && (byte & 1) == 0) {
                link.syncAddress = byte;
                link.syncState = kSyncAwaitZero;
            } else {
                SendBurst(link);
            }
            break;
        case kSyncAwaitZero:
            link.syncState = byte == 0 ? kSyncAwaitSecondAddress : kSyncBurstQueued;
            break;
        case kSyncAwaitSecondAddress:
            link.syncState = byte == link.syncAddress ? kSyncAwaitSecondZero : kSyncBurstQueued;
            break;
        case kSyncAwaitSecondZero:
            if (byte == 0) {
                link.syncState = kSyncNone;
                link.burstRetryMs = 0;
                cvPacket_Reset(link.assembly);
                link.status = cvLinkStatusRunning;
                link.syncAcknowledged = link.syncServing;
                cvTrace(CV_TRACE_LINK, "cvLink %u: in step with module %u\n", link.handle, link.syncAddress);
            } else {
                link.syncState = kSyncBurstQueued;
            }
            break;
        default:
            SendBurst(link);
            break;  // state 1 drops the byte; 0 should not be here
    }
}

void AnswerHeartbeat(LinkRecord& link, const cvPacket* packet) {
    const uint8_t beat = packet->data[1];
    const bool down = (beat & 1) != 0;
    link.heartbeatState = down ? kHeartbeatDown : kHeartbeatUp;
    cvTrace(CV_TRACE_LINK_PACKETS, down ? "sending HB DOWN\n" : "sending HB UP\n");
    const uint8_t reply[] = {0, uint8_t(beat + 2)};
    QueueControl(link, packet->address, sizeof reply, reply);
    link.heartbeatState = kHeartbeatIdle;
    if (cvLinkHeartbeatProc notify = link.heartbeatNotification.load()) notify(down);
}

cvErr HandlePacket(LinkRecord& link) {
    cvPacket* packet = link.assembly;
    LogPacket(link, CV_LINK_LOG_RECEIVED, packet);
    bool consumed = false;
    cvMutex_Lock(link.filterMutex);
    if (link.userFilter != nullptr) consumed = link.userFilter(packet, link.userFilterReference);
    cvMutex_Unlock(link.filterMutex);
    cvErr rc = cvErrNone;
    if (!consumed) {
        const uint32_t beat = link.heartbeatState;
        if (IsHeartbeat(packet) && (beat == 0 || beat == 1)) {
            AnswerHeartbeat(link, packet);
        } else {
            rc = cvPacketFifo_Put(link.inbound, packet);
        }
    }
    cvPacket_Reset(packet);
    return rc;
}

void* ReaderMain(void* argument) {
    LinkRecord& link = *static_cast<LinkRecord*>(argument);
    link.heartbeatState = kHeartbeatIdle;
    link.syncAddress = 1;
    link.syncState = kSyncNone;
    link.lastBurstMs = 0;
    link.burstRetryMs = 0;
    // Requests from before this start were given up by their callers.
    link.syncServing = link.syncRequests;
    link.syncAcknowledged = link.syncServing;
    link.readerReady = true;
    link.status = cvLinkStatusRunning;
    while (link.running) {
        uint8_t byte = 0;
        const cvErr rc = cvStream_Read(link.stream, &byte, 1);
        NotePeerClosed(link);
        if (const uint64_t requested = link.syncRequests; requested != link.syncServing) {
            // cvLink_Sync has sent the burst itself; await its answers.
            link.syncServing = requested;
            link.status = cvLinkStatusSyncing;
            link.syncState = kSyncAwaitAddress;
            cvPacket_Reset(link.assembly);
            link.lastBurstMs = cvTime_GetMonotonicMS();
            link.burstRetryMs = 0;
        }
        if (rc == cvErrNotReady) {
            if (link.status == cvLinkStatusSyncing) {
                IdleWhileSyncing(link);
            } else if (link.assembly->curSize > 0 &&
                       cvTime_GetMonotonicMS() - link.lastByteMs >= kPartialPacketTimeoutMs) {
                cvTrace(CV_TRACE_LINK, "cvLink %u: partial packet timed out\n", link.handle);
                SendBurst(link);
            }
            continue;
        }
        if (rc != cvErrNone) {
            if (link.status != cvLinkStatusReadError) {
                cvTrace(CV_TRACE_LINK, "cvLink %u: read failed: %s\n", link.handle, cvError_GetErrorText(rc));
            }
            link.status = cvLinkStatusReadError;
            PauseWhileRunning(link, kReadFailurePauseMs);
            continue;
        }
        link.lastByteMs = cvTime_GetMonotonicMS();
        if (link.status == cvLinkStatusSyncing) {
            SyncByte(link, byte);
            continue;
        }
        if (cvPacket_AddByte(link.assembly, byte) != cvErrNone) {
            cvTrace(CV_TRACE_LINK, "cvLink %u: framing lost at byte %02X\n", link.handle, byte);
            SendBurst(link);
            continue;
        }
        if (cvPacket_IsComplete(link.assembly) && HandlePacket(link) != cvErrNone) {
            link.status = cvLinkStatusQueueError;
        }
    }
    return nullptr;
}

cvErr WritePacket(LinkRecord& link, const cvPacket* packet) {
    uint8_t wire[CV_PACKET_MAX_WIRE];
    wire[0] = packet->address;
    wire[1] = packet->dataSize;
    std::copy(packet->data, packet->data + packet->dataSize, wire + 2);
    const cvErr rc = cvStream_Write(link.stream, wire, packet->dataSize + 2u);
    if (rc != cvErrNone) {
        cvTrace(CV_TRACE_LINK_PACKETS, "cvLink %u: write of packet to %02X failed: %s\n", link.handle,
                packet->address, cvError_GetErrorText(rc));
    }
    return rc;
}

bool IsRunning(void* reference) { return static_cast<LinkRecord*>(reference)->running; }

// Sends and frees every queued packet; caller holds writeMutex.
void WriteQueued(LinkRecord& link, bool log, uint64_t deadlineMs) {
    while (cvPacket* packet = cvPacketFifo_Get(link.outbound)) {
        if (deadlineMs == 0 || cvTime_GetMonotonicMS() < deadlineMs) {
            // Logged first so the log shows a request before its reply.
            if (log) LogPacket(link, CV_LINK_LOG_SENT, packet);
            WritePacket(link, packet);
        }
        cvPacket_Destroy(&packet);
    }
}

void* WriterMain(void* argument) {
    LinkRecord& link = *static_cast<LinkRecord*>(argument);
    link.writerReady = true;
    while (link.running) {
        if (!cvPacketFifo_AwaitNotEmpty(link.outbound, kWriterWaitMs, IsRunning, &link)) continue;
        std::lock_guard<std::mutex> lock(link.writeMutex);
        WriteQueued(link, true, 0);
    }
    // What was queued before the stop (route off among it) still goes out.
    std::lock_guard<std::mutex> lock(link.writeMutex);
    WriteQueued(link, false, cvTime_GetMonotonicMS() + kWriterDrainMs);
    return nullptr;
}

bool AlwaysTrue(const cvPacket*, void*) { return true; }

}  // namespace

cvErr SendPacket(LinkRecord& link, const cvPacket* packet) {
    if (!cvPacket_IsValid(packet) || packet->dataSize > CV_PACKET_MAX_DATA) return cvErrParam;
    // The shortcut saves a thread hand-over per request. It is taken only
    // when it cannot overtake a queued packet (nothing queued, the writer not
    // between taking and writing one), cannot wait behind another writer (so
    // the caller waits at most one bounded stream write), and only while the
    // link is in step: during a synchronisation packets queue, and what is
    // still queued when it ends is purged as usual.
    if (link.running && link.writerReady && link.status == cvLinkStatusRunning) {
        std::unique_lock<std::mutex> lock(link.writeMutex, std::try_to_lock);
        if (lock.owns_lock() && link.running && link.status == cvLinkStatusRunning &&
            cvPacketFifo_GetLength(link.outbound) == 0) {
            LogPacket(link, CV_LINK_LOG_SENT, packet);
            WritePacket(link, packet);
            return cvErrNone;
        }
    }
    return cvPacketFifo_Put(link.outbound, packet);
}

cvErr QueueControl(LinkRecord& link, uint8_t address, uint8_t length, const uint8_t* data) {
    static const uint8_t kNone[1] = {0};
    cvPacket* packet = cvPacket_CreateWithData(address, length, data != nullptr ? data : kNone);
    if (packet == nullptr) return cvErrMemory;
    const cvErr rc = cvPacketFifo_Put(link.outbound, packet);
    cvPacket_Destroy(&packet);
    return rc;
}

void LogPacket(LinkRecord& link, uint8_t direction, const cvPacket* packet) {
    if (link.logMutex == nullptr) return;
    cvMutex_Lock(link.logMutex);
    if (link.log != nullptr && link.log->enabled) {
        uint8_t wire[CV_PACKET_MAX_WIRE];
        wire[0] = packet->address;
        wire[1] = packet->dataSize;
        std::copy(packet->data, packet->data + packet->dataSize, wire + 2);
        link.log->write(direction, uint8_t(packet->dataSize + 2), wire);
    }
    cvMutex_Unlock(link.logMutex);
}

cvErr StartThreads(LinkRecord& link) {
    if (link.running) return cvErrNone;
    if (link.stream == nullptr) return cvErrParam;
    link.running = true;
    link.status = cvLinkStatusStarting;
    link.heartbeatState = kHeartbeatIdle;
    link.readerReady = false;
    link.writerReady = false;
    link.reader = cvThread_Create(ReaderMain, &link);
    if (link.reader != nullptr) link.writer = cvThread_Create(WriterMain, &link);
    if (link.reader == nullptr || link.writer == nullptr) {
        link.running = false;
        if (link.reader != nullptr) cvThread_Destroy(&link.reader);
        link.status = cvLinkStatusIdle;
        return cvErrResource;
    }
    bool ready = false;
    for (uint32_t check = 0; check < kPollChecks * (kPollStepMs / kStartStepMs); ++check) {
        if (link.readerReady && link.writerReady && link.status == cvLinkStatusRunning) {
            ready = true;
            break;
        }
        cvTime_MSSleep(kStartStepMs);
    }
    if (!ready) return cvErrIndexRange;
    const uint8_t on = 1;
    return QueueControl(link, CV_LINK_ROUTE_ADDRESS, 1, &on);
}

cvErr StopThreads(LinkRecord& link) {
    const uint32_t status = link.status;
    if (status == cvLinkStatusIdle || status == cvLinkStatusStopping) return cvErrNone;
    link.status = cvLinkStatusStopping;
    cvErr rc = cvErrNone;
    if (link.reader != nullptr && link.writer != nullptr) {
        // Queued while the writer still runs, so it reaches the stream.
        const uint8_t off = 0;
        rc = QueueControl(link, CV_LINK_ROUTE_ADDRESS, 1, &off);
        link.running = false;
        cvPacketFifo_Wake(link.outbound);
        if (cvThread_Destroy(&link.reader) != 0) rc = cvErrUnknown;
        if (cvThread_Destroy(&link.writer) != 0) rc = cvErrUnknown;
    } else {
        link.running = false;
        if (link.reader != nullptr) cvThread_Destroy(&link.reader);
        if (link.writer != nullptr) cvThread_Destroy(&link.writer);
    }
    // A caller still sending straight to the stream finishes before the
    // stream may go away; later callers see running cleared and queue.
    { std::lock_guard<std::mutex> wait(link.writeMutex); }
    link.readerReady = false;
    link.writerReady = false;
    cvPacket_Reset(link.assembly);
    link.status = cvLinkStatusIdle;
    link.heartbeatState = kHeartbeatIdle;
    return rc;
}

cvErr SyncLink(LinkRecord& link) {
    // The burst goes out now rather than after the reader's current read;
    // the request is counted first, so the reader restarts its machine
    // before it looks at any answer.
    const uint64_t ticket = ++link.syncRequests;
    link.status = cvLinkStatusSyncing;
    for (int i = 0; i < CV_LINK_SYNC_BURST; ++i) QueueControl(link, CV_LINK_SYNC_ADDRESS, 0, nullptr);
    bool inStep = false;
    for (uint32_t check = 0; check < kPollChecks && link.running; ++check) {
        if (link.syncAcknowledged >= ticket) {
            inStep = true;
            break;
        }
        cvTime_MSSleep(kPollStepMs);
    }
    cvPacketFifo_DrainPackets(link.outbound, AlwaysTrue, nullptr);
    cvTime_MSSleep(kSyncSettleMs);
    cvPacketFifo_DrainPackets(link.inbound, AlwaysTrue, nullptr);
    return inStep ? cvErrNone : cvErrNotReady;
}

}  // namespace cv
