// Keeps benchmark threads on chosen processors. In a virtual machine a wake-up across processors
// costs far more than one on the same processor, so a ping-pong's speed depends on where the
// scheduler puts its two ends; pinned, a measurement and its baseline meet the same placement.
#pragma once

#include <pthread.h>
#include <sched.h>

// The set of one processor.
inline cpu_set_t OnlyProcessor(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

// Keeps the calling thread on one processor; false when it cannot.
inline bool PinCurrentThread(int cpu) {
    const cpu_set_t set = OnlyProcessor(cpu);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// While it lives, and only when `wanted`, the calling thread (and every thread it starts) runs on
// processor 0 alone, leaving processor 1 for the other end; it gives the thread back its processors
// at the end. ok() is false when pinning was wanted but processors 0 and 1 are not both there.
class PinnedToFirstProcessor {
  public:
    explicit PinnedToFirstProcessor(bool wanted) {
        if (!wanted) return;
        CPU_ZERO(&before_);
        if (pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) != 0 ||
            !CPU_ISSET(0, &before_) || !CPU_ISSET(1, &before_) || !PinCurrentThread(0)) {
            ok_ = false;
            return;
        }
        pinned_ = true;
    }
    ~PinnedToFirstProcessor() {
        if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
    }
    PinnedToFirstProcessor(const PinnedToFirstProcessor&) = delete;
    PinnedToFirstProcessor& operator=(const PinnedToFirstProcessor&) = delete;

    bool ok() const { return ok_; }

  private:
    cpu_set_t before_{};
    bool pinned_ = false;
    bool ok_ = true;
};
