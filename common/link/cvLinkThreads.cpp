// The reader and writer threads of a link, synchronisation with the device,
// and starting and stopping the pair.
#include <time.h>

#include <algorithm>
#include <chrono>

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
// With nothing due, the reader and the writer sleep this long at most; what
// needs them sooner (bytes, a packet to send, a stop, a synchronisation, a
// caller taking over the reading) wakes them, so this is only a safety bound.
constexpr uint32_t kIdleWaitMs = 10000;
constexpr uint32_t kWriterWaitMs = kIdleWaitMs;
// After a caller has read its own reply, the reader thread stays out of the
// way this long, so a caller's next request finds the stream free instead of
// having to wake the reader and take it over. Bytes nobody waits for in that
// time are read (heartbeats answered, filters called) this much later.
constexpr uint64_t kStandAsideMs = 20;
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

// When the last byte came, read for every byte: the coarse clock is enough for
// the partial-packet time-out and costs far less than the precise one.
uint64_t ByteClockMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

// The thread reading the link now (the reader thread, or a caller leading),
// so a filter that awaits a packet on the same link does not try to lead it.
thread_local const LinkRecord* tReading = nullptr;

// Sleeps up to ms, returning early once the link stops.
void PauseWhileRunning(LinkRecord& link, uint32_t ms) {
    std::unique_lock<std::mutex> lock(link.asideMutex);
    link.asideChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !link.running; });
}

// Wakes the reader thread out of its stand-aside or pause sleep.
void NotifyReader(LinkRecord& link) {
    { std::lock_guard<std::mutex> lock(link.asideMutex); }
    link.asideChanged.notify_all();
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

// A complete packet: logged, shown to the user filter, a heartbeat answered,
// else handed to claim's caller when claim accepts it (*claimed), else queued.
cvErr HandlePacket(LinkRecord& link, cvPacketFilterProc claim, void* claimReference, cvPacket** claimed) {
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
        } else if (claim != nullptr && claim(packet, claimReference)) {
            *claimed = cvPacket_Copy(packet);
            if (*claimed == nullptr) rc = cvPacketFifo_Put(link.inbound, packet);
        } else {
            rc = cvPacketFifo_Put(link.inbound, packet);
        }
    }
    cvPacket_Reset(packet);
    return rc;
}

// cvLink_Sync has sent the burst itself; await its answers.
void TakeSyncRequest(LinkRecord& link) {
    const uint64_t requested = link.syncRequests;
    if (requested == link.syncServing) return;
    link.syncServing = requested;
    link.status = cvLinkStatusSyncing;
    link.syncState = kSyncAwaitAddress;
    cvPacket_Reset(link.assembly);
    link.lastBurstMs = cvTime_GetMonotonicMS();
    link.burstRetryMs = 0;
}

// Nothing came within a wait: repeat a synchronisation, or give up a packet
// left half-assembled too long.
void NoByte(LinkRecord& link) {
    if (link.status == cvLinkStatusSyncing) {
        IdleWhileSyncing(link);
    } else if (link.assembly->curSize > 0 &&
               ByteClockMs() - link.lastByteMs >= kPartialPacketTimeoutMs) {
        cvTrace(CV_TRACE_LINK, "cvLink %u: partial packet timed out\n", link.handle);
        SendBurst(link);
    }
}

// How long the reader may sleep on the stream before NoByte has work to do.
uint32_t NextDueMs(const LinkRecord& link) {
    const uint64_t now = cvTime_GetMonotonicMS();
    auto until = [now](uint64_t due) { return due > now ? uint32_t(std::min<uint64_t>(due - now, kIdleWaitMs)) : 0u; };
    if (link.status == cvLinkStatusSyncing) {
        if (link.syncState == kSyncNone) return 0;
        if (link.syncState == kSyncBurstQueued) return until(link.lastBurstMs + kBurstMinGapMs);
        return until(link.lastBurstMs + (link.burstRetryMs == 0 ? kBurstRetryFirstMs : link.burstRetryMs));
    }
    if (link.assembly->curSize > 0) {
        const uint64_t byteNow = ByteClockMs();
        const uint64_t due = link.lastByteMs + kPartialPacketTimeoutMs;
        return due > byteNow ? uint32_t(due - byteNow) : 0u;
    }
    return kIdleWaitMs;
}

enum class Step { Idle, Failed, Byte };

// One byte from the stream and what it means; the caller holds readMutex.
Step ReadStep(LinkRecord& link, cvPacketFilterProc claim, void* claimReference, cvPacket** claimed) {
    uint8_t byte = 0;
    const cvErr rc = cvStream_Read(link.stream, &byte, 1);
    NotePeerClosed(link);
    TakeSyncRequest(link);
    if (rc == cvErrNotReady) {
        NoByte(link);
        return Step::Idle;
    }
    if (rc != cvErrNone) {
        if (link.status != cvLinkStatusReadError) {
            cvTrace(CV_TRACE_LINK, "cvLink %u: read failed: %s\n", link.handle, cvError_GetErrorText(rc));
        }
        link.status = cvLinkStatusReadError;
        return Step::Failed;
    }
    link.lastByteMs = ByteClockMs();
    if (link.status == cvLinkStatusSyncing) {
        SyncByte(link, byte);
        return Step::Byte;
    }
    if (cvPacket_AddByte(link.assembly, byte) != cvErrNone) {
        cvTrace(CV_TRACE_LINK, "cvLink %u: framing lost at byte %02X\n", link.handle, byte);
        SendBurst(link);
        return Step::Byte;
    }
    if (cvPacket_IsComplete(link.assembly) &&
        HandlePacket(link, claim, claimReference, claimed) != cvErrNone) {
        link.status = cvLinkStatusQueueError;
    }
    return Step::Byte;
}

// Sleeps while a caller leads, wants to, or led moments ago (and no other
// caller waits for the reader); false when there was nothing to stand aside for.
bool StandAside(LinkRecord& link) {
    std::unique_lock<std::mutex> lock(link.asideMutex);
    bool stood = false;
    while (link.running) {
        const bool leading = link.callerLeads || link.leadersWanted > 0;
        const uint64_t last = link.lastLeadMs;
        const uint64_t now = cvTime_GetMonotonicMS();
        const bool recent = !leading && link.followers == 0 && link.status == cvLinkStatusRunning &&
                            last != 0 && now - last < kStandAsideMs;
        if (!leading && !recent) break;
        stood = true;
        const uint64_t ms = leading ? kStandAsideMs : last + kStandAsideMs - now;
        link.asideChanged.wait_for(lock, std::chrono::milliseconds(ms));
    }
    return stood;
}

void* ReaderMain(void* argument) {
    LinkRecord& link = *static_cast<LinkRecord*>(argument);
    tReading = &link;
    link.heartbeatState = kHeartbeatIdle;
    link.syncAddress = 1;
    link.syncState = kSyncNone;
    link.lastBurstMs = 0;
    link.burstRetryMs = 0;
    link.lastLeadMs = 0;
    // Requests from before this start were given up by their callers.
    link.syncServing = link.syncRequests;
    link.syncAcknowledged = link.syncServing;
    link.readerReady = true;
    link.status = cvLinkStatusRunning;
    while (link.running) {
        if (StandAside(link)) continue;
        std::unique_lock<ReadGate> reading(link.readMutex, std::try_to_lock);
        if (!reading.owns_lock()) {
            // A caller took the stream between the look and the lock.
            PauseWhileRunning(link, uint32_t(kStandAsideMs));
            continue;
        }
        if (link.leadersWanted > 0) continue;
        TakeSyncRequest(link);
        // A stream that can wait sleeps until bytes come or someone wakes it
        // (a stop, a synchronisation, a caller taking over); the get then
        // finds them at once. Other streams wait a little in their get.
        if (cvStream_Wait(link.stream, NextDueMs(link)) == cvErrNotReady) {
            NotePeerClosed(link);
            TakeSyncRequest(link);
            NoByte(link);
            continue;
        }
        if (ReadStep(link, nullptr, nullptr, nullptr) == Step::Failed) {
            reading.unlock();
            PauseWhileRunning(link, kReadFailurePauseMs);
        }
    }
    tReading = nullptr;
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

// Ends the reader's sleep on the stream (from any thread but the reading one).
void WakeStream(LinkRecord& link) {
    std::lock_guard<std::mutex> lock(link.wakeMutex);
    if (link.running && link.stream != nullptr) cvStream_Wake(link.stream);
}

// Clears running and wakes every sleeper that must notice: the writer on its
// queue, the reader on the stream or standing aside.
void EndRunning(LinkRecord& link) {
    {
        std::lock_guard<std::mutex> lock(link.wakeMutex);
        link.running = false;
        if (link.stream != nullptr) cvStream_Wake(link.stream);
    }
    cvPacketFifo_Wake(link.outbound);
    NotifyReader(link);
}

bool InStep(const LinkRecord& link) { return link.running && link.status == cvLinkStatusRunning; }

enum class Lead { Got, TimedOut, Lost };

// Reads the stream in place of the reader thread until a packet proc accepts
// comes (*reply), the deadline passes or the link leaves the running state.
// Lost: the stream could not be taken over, or the link stopped being in step.
Lead LeadReading(LinkRecord& link, cvPacketFilterProc proc, void* reference, uint64_t deadlineMs,
                 cvPacket** reply) {
    link.leadersWanted++;
    std::unique_lock<ReadGate> reading(link.readMutex, std::try_to_lock);
    if (!reading.owns_lock()) {
        // The reader thread sleeps on the stream holding the mutex: wake it;
        // it sees leadersWanted and lets go at once. Another caller may have
        // taken the stream meanwhile and keep it for its whole wait: then
        // this caller gives up soon and follows instead.
        WakeStream(link);
        const uint64_t now = cvTime_GetMonotonicMS();
        const uint64_t waitMs = std::min<uint64_t>(deadlineMs > now ? deadlineMs - now : 0, kStandAsideMs);
        if (!reading.try_lock_for(std::chrono::milliseconds(waitMs))) {
            link.leadersWanted--;
            return Lead::Lost;
        }
    }
    // Set before leadersWanted drops, so the reader never sees neither.
    link.callerLeads = true;
    link.leadersWanted--;
    Lead result = Lead::Lost;
    if (InStep(link) && link.syncRequests == link.syncServing && cvStream_CanWait(link.stream)) {
        const LinkRecord* outer = tReading;
        tReading = &link;
        // What the reader thread queued before it stood aside comes first.
        *reply = cvPacketFifo_GetFirst(link.inbound, proc, reference);
        // The clock is read when a get found nothing and every so many bytes
        // (a device streaming junk must not keep the caller past its time).
        constexpr uint32_t kBytesBetweenClockReads = 64;
        uint32_t bytes = 0;
        while (*reply == nullptr) {
            const Step step = ReadStep(link, proc, reference, reply);
            if (step == Step::Failed || !InStep(link)) break;
            if (step == Step::Byte && ++bytes % kBytesBetweenClockReads != 0) continue;
            if (*reply == nullptr && cvTime_GetMonotonicMS() >= deadlineMs) {
                result = Lead::TimedOut;
                break;
            }
        }
        if (*reply != nullptr) result = Lead::Got;
        tReading = outer;
    }
    link.lastLeadMs = cvTime_GetMonotonicMS();
    link.callerLeads = false;
    reading.unlock();
    // Other callers waiting, or the link left the running state (a
    // synchronisation, a failure): the reader thread takes over now.
    if (link.followers > 0 || !InStep(link)) NotifyReader(link);
    return result;
}

bool KeepFollowing(void* reference) {
    auto* link = static_cast<LinkRecord*>(reference);
    return link->running && link->callerLeads;
}

bool KeepFollowingInStep(void* reference) {
    auto* link = static_cast<LinkRecord*>(reference);
    return InStep(*link) && link->callerLeads;
}

bool StillInStep(void* reference) { return InStep(*static_cast<LinkRecord*>(reference)); }

}  // namespace

void CatchUp(LinkRecord& link) {
    // Only after a caller has read: otherwise the reader thread reads as always.
    if (!link.streamWaits || link.lastLeadMs == 0 || tReading == &link || !InStep(link)) return;
    std::unique_lock<ReadGate> reading(link.readMutex, std::try_to_lock);
    if (!reading.owns_lock()) return;  // someone is reading right now
    if (!InStep(link)) return;
    // A bound, so a device streaming without pause cannot keep the caller here.
    constexpr uint32_t kMaxBytes = 4096;
    const LinkRecord* outer = tReading;
    tReading = &link;
    for (uint32_t n = 0; n < kMaxBytes && InStep(link) && cvStream_Wait(link.stream, 0) == cvErrNone; ++n) {
        if (ReadStep(link, nullptr, nullptr, nullptr) == Step::Failed) break;
    }
    tReading = outer;
    if (!InStep(link)) {
        reading.unlock();
        NotifyReader(link);
    }
}

cvPacket* AwaitReply(LinkRecord& link, cvPacketFilterProc proc, void* reference, uint32_t timeoutMs,
                     bool whileRunning) {
    if (proc == nullptr) proc = AlwaysTrue;
    if (whileRunning && !InStep(link)) return nullptr;
    // Another waiting caller leads the reading (or the reader thread reads)
    // and the waiter is woken through the queue; this is looked at this often.
    constexpr uint32_t kFollowPollMs = 10;
    const uint64_t deadlineMs = cvTime_GetMonotonicMS() + timeoutMs;
    for (;;) {
        if (cvPacket* packet = cvPacketFifo_GetFirst(link.inbound, proc, reference)) return packet;
        const uint64_t now = cvTime_GetMonotonicMS();
        if (now >= deadlineMs || (whileRunning && !InStep(link))) return nullptr;
        const bool canLead = tReading != &link && !link.callerLeads && InStep(link) && link.streamWaits;
        if (canLead) {
            cvPacket* reply = nullptr;
            const Lead lead = LeadReading(link, proc, reference, deadlineMs, &reply);
            if (lead == Lead::Got) return reply;
            if (lead == Lead::TimedOut) return cvPacketFifo_GetFirst(link.inbound, proc, reference);
        }
        // Follow: wait on the queue while someone else reads. A stream that
        // cannot wait is always read by the reader thread: wait out the time.
        const bool leadLater = canLead || (InStep(link) && link.streamWaits && tReading != &link);
        link.followers++;
        if (!link.callerLeads) NotifyReader(link);
        const uint32_t remaining = uint32_t(deadlineMs - std::min(deadlineMs, cvTime_GetMonotonicMS()));
        cvPacketFifoWaitCondition keep = nullptr;
        if (leadLater) keep = whileRunning ? KeepFollowingInStep : KeepFollowing;
        else if (whileRunning) keep = StillInStep;
        cvPacket* packet = cvPacketFifo_AwaitFirstWhile(link.inbound, proc, reference, remaining, keep, &link,
                                                        kFollowPollMs);
        link.followers--;
        if (packet != nullptr) return packet;
        if (!leadLater) return nullptr;
    }
}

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
    link.streamWaits = cvStream_CanWait(link.stream);
    link.running = true;
    link.status = cvLinkStatusStarting;
    link.heartbeatState = kHeartbeatIdle;
    link.readerReady = false;
    link.writerReady = false;
    link.reader = cvThread_Create(ReaderMain, &link);
    if (link.reader != nullptr) link.writer = cvThread_Create(WriterMain, &link);
    if (link.reader == nullptr || link.writer == nullptr) {
        EndRunning(link);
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
        EndRunning(link);
        if (cvThread_Destroy(&link.reader) != 0) rc = cvErrUnknown;
        if (cvThread_Destroy(&link.writer) != 0) rc = cvErrUnknown;
    } else {
        EndRunning(link);
        if (link.reader != nullptr) cvThread_Destroy(&link.reader);
        if (link.writer != nullptr) cvThread_Destroy(&link.writer);
    }
    // A caller still sending straight to the stream finishes before the
    // stream may go away; later callers see running cleared and queue.
    { std::lock_guard<std::mutex> wait(link.writeMutex); }
    // Likewise a caller reading in the reader's place (it looks at running
    // after every read) and one waking the stream.
    { std::lock_guard<ReadGate> wait(link.readMutex); }
    { std::lock_guard<std::mutex> wait(link.wakeMutex); }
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
    // The reader may be asleep on an idle stream: it must take the request now.
    WakeStream(link);
    NotifyReader(link);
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
