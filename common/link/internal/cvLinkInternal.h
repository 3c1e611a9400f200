// The link record shared by the link table and the link's threads (C++ only).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/link/cvLink.h"
#include "common/base/cvMutex.h"
#include "common/packet/internal/cvPacketLog.h"
#include "common/base/cvThread.h"

#define CV_LINK_MAGIC 0xCEEDu

namespace cv {

// A lock with a bounded wait (a std::timed_mutex's timed lock is not seen by
// the thread sanitizer, which then reports every access under it as a race).
class ReadGate {
  public:
    bool try_lock() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!freed_.wait_for(guard, wait, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        freed_.wait(guard, [this] { return !held_; });
        held_ = true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
        }
        freed_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
};

// Heartbeat states.
enum : uint32_t { kHeartbeatIdle = 0, kHeartbeatUp = 2, kHeartbeatDown = 3 };

struct LinkRecord {
    LinkRecord();
    ~LinkRecord();
    LinkRecord(const LinkRecord&) = delete;
    LinkRecord& operator=(const LinkRecord&) = delete;

    std::atomic<uint16_t> check{0};
    cvLinkHandle handle = 0;
    std::atomic<bool> running{false};
    std::atomic<uint32_t> status{cvLinkStatusNoStream};
    std::atomic<uint64_t> inbound{0};
    std::atomic<uint64_t> outbound{0};
    cvThread* reader = nullptr;
    cvThread* writer = nullptr;
    std::atomic<bool> readerReady{false};
    std::atomic<bool> writerReady{false};
    cvStream* stream = nullptr;  // used by the two threads only while they run
    // Held by whoever writes to the stream (the writer thread, or a caller
    // sending straight away) and by the writer while it takes packets from
    // the outbound queue, so packets leave in the order they were put.
    std::mutex writeMutex;
    std::atomic<uint32_t> heartbeatState{kHeartbeatIdle};
    std::atomic<cvLinkHeartbeatProc> heartbeatNotification{nullptr};
    // Each cvLink_Sync takes the next request number and sends a fresh burst
    // itself; the reader, seeing the number, awaits the answers whatever
    // state an earlier, unanswered synchronisation left behind, and on
    // getting in step acknowledges the number it was serving. A caller is
    // done only when its own number is acknowledged, never by an earlier
    // synchronisation finishing.
    std::atomic<uint64_t> syncRequests{0};
    std::atomic<uint64_t> syncAcknowledged{0};
    // Times the device at the other end closed or reset the connection since
    // the link was made, over all its streams (a socket stream reconnects by
    // itself, so this is how a caller sees the device go). Written by the
    // reader, read by anyone.
    std::atomic<uint32_t> peerClosed{0};

    // Reading the stream. Whoever holds readMutex reads it and owns the
    // "reader" fields below: normally the reader thread, but a caller awaiting
    // a reply on a stream that can wait takes over (it "leads") and reads its
    // reply itself, saving the hand-over from the reader thread. The reader
    // thread then stands aside: it leaves the mutex when a caller wants it
    // (leadersWanted, and a stream wake ends its wait) and stays away while a
    // caller leads or led moments ago, unless other callers (followers) wait
    // on the inbound queue with nobody reading for them.
    ReadGate readMutex;
    std::atomic<bool> streamWaits{false};  // the stream can wait and be woken; set before a start
    std::atomic<bool> callerLeads{false};
    std::atomic<uint32_t> leadersWanted{0};
    std::atomic<uint32_t> followers{0};
    std::atomic<uint64_t> lastLeadMs{0};
    // The reader thread sleeps on asideChanged while it stands aside (and while it pauses after a failure).
    std::mutex asideMutex;
    std::condition_variable asideChanged;
    // Held while waking the stream from outside the reading thread, so Stop can
    // make sure nobody still touches a stream it is about to release.
    std::mutex wakeMutex;

    // The reading side only (see readMutex).
    uint64_t syncServing = 0;  // the request number the current burst answers
    cvPacket* assembly = nullptr;
    uint32_t syncState = 0;
    uint8_t syncAddress = 1;
    uint64_t lastBurstMs = 0;
    uint32_t burstRetryMs = 0;
    uint64_t lastByteMs = 0;
    // The current stream's own count when the reader last looked; reset with the stream.
    uint32_t streamPeerClosed = 0;

    // Packet log, guarded by logMutex (which exists from initialisation so
    // the threads may look for the log safely).
    cvMutex* logMutex = nullptr;
    PacketLog* log = nullptr;
    uint32_t logSize = 0;

    cvMutex* filterMutex = nullptr;
    cvPacketFilterProc userFilter = nullptr;  // guarded by filterMutex
    void* userFilterReference = nullptr;
};

using LinkRef = std::shared_ptr<LinkRecord>;

// Starts the reader and writer threads of a stopped link (cvLink_Start's work).
cvErr StartThreads(LinkRecord& link);
// Stops and joins them (cvLink_Stop's work).
cvErr StopThreads(LinkRecord& link);
// Asks the reader to re-synchronise and waits for it (cvLink_Sync's work).
cvErr SyncLink(LinkRecord& link);
// Sends a caller's packet: straight to the stream when nothing is queued
// before it and no one else is writing, otherwise through the outbound queue.
cvErr SendPacket(LinkRecord& link, const cvPacket* packet);
// Records one packet in the log when it exists and is enabled.
void LogPacket(LinkRecord& link, uint8_t direction, const cvPacket* packet);
// Puts a control packet into the outbound queue.
cvErr QueueControl(LinkRecord& link, uint8_t address, uint8_t length, const uint8_t* data);
// Reads what the stream already holds when the reader thread stands aside
// (see readMutex), so a look at the inbound queue finds what the reader
// thread would have queued by now.
void CatchUp(LinkRecord& link);
// Waits for the first inbound packet proc accepts (any packet when proc is
// null), leading the reading when it can. whileRunning: give up (null) as
// soon as the link is not running in step.
cvPacket* AwaitReply(LinkRecord& link, cvPacketFilterProc proc, void* reference, uint32_t timeoutMs,
                     bool whileRunning);

}  // namespace cv
