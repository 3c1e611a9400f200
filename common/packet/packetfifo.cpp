/*
 * Keeps every queue in a process-wide directory keyed by an identifier and shares each Queue
 * through shared_ptr. A call that has looked a queue up therefore keeps it alive even if
 * cvPacketFifo_Destroy removes it meanwhile. Each Queue's mutex guards its deque and liveness:
 * producers append under it and then notify the Arrivals futex, while waiters sleep on that futex
 * between checks under the mutex. Entries carry rising ids, so a filtered wait can tell which
 * packets it has already offered.
 */
#include "common/packet/packetfifo.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace {

// CLOCK_MONOTONIC, which the futex deadlines below are measured on.
using Clock = std::chrono::steady_clock;

// The queue's condition: an event count on a futex. A waiter notes the count
// under the queue mutex, releases the mutex and sleeps until the count moves
// or its deadline passes. Unlike std::condition_variable it wakes no one when
// nobody waits, and a woken waiter re-takes the mutex as an ordinary lock, so
// its unlock costs no further system call.
class Arrivals {
  public:
    // Wakes every waiter; the changes they look for are made under the queue
    // mutex before this call.
    void notifyAll() {
        // The count moves before waiters_ is read, while a waiter raises waiters_ before reading
        // the count. With these sequentially consistent atomics, either this call sees the waiter
        // and wakes it, or the waiter sees the new count and its futex wait returns at once.
        count_.fetch_add(1);
        if (waiters_.load() > 0)
            syscall(SYS_futex, &count_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

    // As std::condition_variable::wait_until with a predicate: true once
    // ready() holds, false when the deadline passes first.
    template <class Ready>
    bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Ready ready) {
        for (;;) {
            if (ready()) return true;
            if (Clock::now() >= deadline) return false;
            waiters_.fetch_add(1);
            const uint32_t seen = count_.load();
            lock.unlock();
            // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, so the deadline is
            // split into whole seconds and a remainder: 12.5 s since the clock's epoch becomes
            // tv_sec 12, tv_nsec 500000000.
            const auto sinceStart = deadline.time_since_epoch();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceStart);
            timespec until{};
            until.tv_sec = time_t(seconds.count());
            until.tv_nsec =
                long(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceStart - seconds).count());
            // Returns at once when the count has moved since it was noted.
            syscall(SYS_futex, &count_, FUTEX_WAIT_BITSET_PRIVATE, seen, &until, nullptr,
                    FUTEX_BITSET_MATCH_ANY);
            // A wake-up, a time-out or a spurious return all lead back to checking ready() under
            // the lock, so the syscall's result needs no checking.
            lock.lock();
            waiters_.fetch_sub(1);
        }
    }

  private:
    // The futex word; its value matters only as a change from what a waiter noted.
    std::atomic<uint32_t> count_{0};
    // Waiters between registering and re-taking the lock; at zero, notifyAll skips the syscall.
    std::atomic<uint32_t> waiters_{0};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");
};

struct Entry {
    // Taken from nextId at insertion, so ids rise from the front to the back of the deque.
    int64_t id;
    cvPacket* packet;
};

struct Queue {
    std::mutex mutex;
    Arrivals arrived;
    std::deque<Entry> entries;
    std::atomic<bool> alive{true};
    // Written only under mutex; atomics so diagnostics may read them unlocked.
    std::atomic<int64_t> windowStart{0};
    std::atomic<int64_t> nextId{0};

    ~Queue() { freeAll(); }

    void freeAll() {
        for (Entry& entry : entries) cvPacket_Destroy(&entry.packet);
        entries.clear();
    }

    // With no entries, the window starts at the id the next packet will get, so a filtered wait
    // begun then offers exactly the packets that arrive later.
    void updateWindow() { windowStart = entries.empty() ? nextId.load() : entries.front().id; }

    // Copies the entry's packet and, only when that worked, erases the entry.
    cvPacket* take(std::deque<Entry>::iterator position) {
        cvPacket* copy = cvPacket_Copy(position->packet);
        if (copy == nullptr) return nullptr;
        cvPacket_Destroy(&position->packet);
        entries.erase(position);
        updateWindow();
        return copy;
    }
};

using QueueRef = std::shared_ptr<Queue>;

// Process-wide directory; never destroyed so that threads still running at
// exit never meet a dead map.
struct Directory {
    std::mutex mutex;
    std::map<uint64_t, QueueRef> queues;
    std::atomic<uint64_t> counter{1};
};

Directory& directory() {
    static Directory* instance = new Directory;
    return *instance;
}

QueueRef lookUp(uint64_t id) {
    Directory& dir = directory();
    std::lock_guard<std::mutex> lock(dir.mutex);
    auto found = dir.queues.find(id);
    return found == dir.queues.end() ? nullptr : found->second;
}

Clock::time_point deadlineAfter(uint32_t timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

extern "C" {

uint64_t cvPacketFifo_Create(void) {
    try {
        auto queue = std::make_shared<Queue>();
        Directory& dir = directory();
        uint64_t id = dir.counter.fetch_add(1);
        // After a wrap-around the counter hands out 0, which is skipped because 0 is the failure
        // value.
        if (id == 0) id = dir.counter.fetch_add(1);
        std::lock_guard<std::mutex> lock(dir.mutex);
        dir.queues.emplace(id, std::move(queue));
        return id;
    } catch (...) {
        return 0;
    }
}

cvErr cvPacketFifo_Destroy(uint64_t* id) {
    if (id == nullptr) return cvErrParam;
    try {
        QueueRef queue;
        {
            // Removing the queue from the directory first makes later lookups fail, while callers
            // already holding the shared pointer keep a live Queue.
            Directory& dir = directory();
            std::lock_guard<std::mutex> lock(dir.mutex);
            auto found = dir.queues.find(*id);
            if (found == dir.queues.end()) return cvErrNotFound;
            queue = std::move(found->second);
            dir.queues.erase(found);
        }
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            queue->freeAll();
            queue->windowStart = queue->nextId.load();
            queue->alive = false;
        }
        // Wakes waiters only after alive became false under the lock, so each waiter's next check
        // sees the queue gone and returns.
        queue->arrived.notifyAll();
        *id = 0;
        return cvErrNone;
    } catch (...) {
        return cvErrUnknown;
    }
}

uint32_t cvPacketFifo_GetLength(uint64_t id) {
    try {
        QueueRef queue = lookUp(id);
        if (!queue) return 0;
        std::lock_guard<std::mutex> lock(queue->mutex);
        return uint32_t(queue->entries.size());
    } catch (...) {
        return 0;
    }
}

cvErr cvPacketFifo_Put(uint64_t id, const cvPacket* packet) {
    QueueRef queue;
    try {
        queue = lookUp(id);
    } catch (...) {
        return cvErrResource;
    }
    if (!queue || !cvPacket_IsValid(packet)) return cvErrParam;
    cvPacket* copy = cvPacket_Copy(packet);
    if (copy == nullptr) return cvErrParam;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (!queue->alive) {
            cvPacket_Destroy(&copy);
            return cvErrParam;
        }
        try {
            queue->entries.push_back(Entry{queue->nextId.load(), copy});
        } catch (...) {
            cvPacket_Destroy(&copy);
            return cvErrResource;
        }
        queue->nextId++;
        queue->updateWindow();
        // The 1001st held packet empties the queue, that packet included. The call still reports
        // success and wakes nobody, as nothing is left to take.
        if (queue->entries.size() > CV_PACKETFIFO_CAPACITY) {
            queue->freeAll();
            queue->windowStart = queue->nextId.load();
            return cvErrNone;
        }
    }
    queue->arrived.notifyAll();
    return cvErrNone;
}

cvPacket* cvPacketFifo_Get(uint64_t id) {
    try {
        QueueRef queue = lookUp(id);
        if (!queue) return nullptr;
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->entries.empty()) return nullptr;
        return queue->take(queue->entries.begin());
    } catch (...) {
        return nullptr;
    }
}

cvPacket* cvPacketFifo_Await(uint64_t id, uint32_t timeoutMs) {
    try {
        QueueRef queue = lookUp(id);
        if (!queue) return nullptr;
        // A timeout of 0 still returns a packet already queued, since the condition is checked
        // before the deadline.
        const auto deadline = deadlineAfter(timeoutMs);
        std::unique_lock<std::mutex> lock(queue->mutex);
        // Returns on a packet or on destruction; a dead queue holds no entries, so the check below
        // then gives null.
        queue->arrived.waitUntil(lock, deadline, [&] { return !queue->entries.empty() || !queue->alive; });
        if (queue->entries.empty()) return nullptr;
        return queue->take(queue->entries.begin());
    } catch (...) {
        return nullptr;
    }
}

bool cvPacketFifo_AwaitNotEmpty(uint64_t id, uint32_t timeoutMs, cvPacketFifoWaitCondition keepWaiting,
                                void* keepRef) {
    try {
        QueueRef queue = lookUp(id);
        if (!queue) return false;
        const auto deadline = deadlineAfter(timeoutMs);
        std::unique_lock<std::mutex> lock(queue->mutex);
        queue->arrived.waitUntil(lock, deadline, [&] {
            return !queue->entries.empty() || !queue->alive ||
                   (keepWaiting != nullptr && !keepWaiting(keepRef));
        });
        // A return caused by keepWaiting or by destruction gives false unless a packet is held and
        // the queue still lives.
        return queue->alive && !queue->entries.empty();
    } catch (...) {
        return false;
    }
}

void cvPacketFifo_Wake(uint64_t id) {
    try {
        QueueRef queue = lookUp(id);
        if (!queue) return;
        // Taking the lock orders the waker's change before any waiter's next check.
        { std::lock_guard<std::mutex> lock(queue->mutex); }
        queue->arrived.notifyAll();
    } catch (...) {
    }
}

cvPacket* cvPacketFifo_GetFirst(uint64_t id, cvPacketFilterProc proc, void* reference) {
    if (proc == nullptr) return nullptr;
    try {
        QueueRef queue = lookUp(id);
        if (!queue) return nullptr;
        std::lock_guard<std::mutex> lock(queue->mutex);
        for (auto it = queue->entries.begin(); it != queue->entries.end(); ++it) {
            // proc runs under the queue lock and sees the queue's own packet, not a copy; the
            // accepted packet is copied out and removed.
            if (proc(it->packet, reference)) return queue->take(it);
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

cvPacket* cvPacketFifo_AwaitFirstWhile(uint64_t id, cvPacketFilterProc proc, void* reference,
                                       uint32_t timeoutMs, cvPacketFifoWaitCondition keepWaiting,
                                       void* keepRef, uint32_t pollMs) {
    if (proc == nullptr) return nullptr;
    try {
        QueueRef queue = lookUp(id);
        if (!queue) return nullptr;
        const auto deadline = deadlineAfter(timeoutMs);
        // pollMs 0 is taken as 1 ms, so each pass still waits for some time.
        const auto step = std::chrono::milliseconds(pollMs == 0 ? 1 : pollMs);
        std::unique_lock<std::mutex> lock(queue->mutex);
        // Starts one below the oldest held id, so every packet already queued is offered once, and
        // later passes see only newer ids.
        int64_t lastExamined = queue->windowStart - 1;
        std::deque<Entry>::iterator accepted;
        bool found = false;
        auto scan = [&] {
            if (!queue->alive) return true;
            for (auto it = queue->entries.begin(); it != queue->entries.end(); ++it) {
                if (it->id - lastExamined <= 0) continue;
                lastExamined = it->id;
                if (proc(it->packet, reference)) {
                    // The iterator is used only after waitUntil returns true with the lock still
                    // held, so no other thread can change the deque before take.
                    accepted = it;
                    found = true;
                    return true;
                }
            }
            return false;
        };
        for (;;) {
            auto until = deadline;
            // With a condition, the wait is cut into steps of at most pollMs: a timeout of 200
            // with pollMs 50 gives up to four passes, with keepWaiting checked between them.
            if (keepWaiting != nullptr) until = std::min(deadline, Clock::now() + step);
            if (queue->arrived.waitUntil(lock, until, scan)) break;
            // waitUntil returned false, so either the overall deadline has passed or only this
            // step ended and the caller's condition decides.
            if (Clock::now() >= deadline) break;
            if (keepWaiting != nullptr) {
                // The condition reads state of the caller; never call it under our lock.
                lock.unlock();
                const bool keep = keepWaiting(keepRef);
                // Packets that arrived while the lock was released are newer than lastExamined, so
                // the next scan offers them.
                lock.lock();
                if (!keep) break;
            }
        }
        if (!queue->alive || !found) return nullptr;
        return queue->take(accepted);
    } catch (...) {
        return nullptr;
    }
}

cvPacket* cvPacketFifo_AwaitFirst(uint64_t id, cvPacketFilterProc proc, void* reference, uint32_t timeoutMs) {
    return cvPacketFifo_AwaitFirstWhile(id, proc, reference, timeoutMs, nullptr, nullptr, 0);
}

uint32_t cvPacketFifo_DrainPackets(uint64_t id, cvPacketFilterProc proc, void* reference) {
    if (proc == nullptr) return 0;
    try {
        QueueRef queue = lookUp(id);
        if (!queue) return 0;
        std::lock_guard<std::mutex> lock(queue->mutex);
        uint32_t removed = 0;
        for (auto it = queue->entries.begin(); it != queue->entries.end();) {
            if (proc(it->packet, reference)) {
                cvPacket_Destroy(&it->packet);
                it = queue->entries.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        // Erasing entries from the front moves windowStart to the new oldest entry.
        queue->updateWindow();
        return removed;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
