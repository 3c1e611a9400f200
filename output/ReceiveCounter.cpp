/*
 * A thread-local pointer holds the counter of the innermost ReceiveCounting scope; each scope
 * saves and restores the one before, so scopes nest.
 */
#include "output/ReceiveCounter.h"

namespace {
thread_local ReceiveCounter* tCounter = nullptr;
}

ReceiveCounting::ReceiveCounting(ReceiveCounter& counter) : previous(tCounter) { tCounter = &counter; }

ReceiveCounting::~ReceiveCounting() { tCounter = previous; }

void CountReceivedBytes(size_t bytes) {
    if (tCounter != nullptr) tCounter->fetch_add(bytes, std::memory_order_relaxed);
}
