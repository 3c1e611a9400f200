// Bytes received by the transfer running on this thread, for a progress display on another one.
// The thread that does the transfer opens a ReceiveCounting scope on a counter it was handed; the
// transport below adds what arrives with CountReceivedBytes, without knowing who is watching.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

using ReceiveCounter = std::atomic<uint64_t>;

class ReceiveCounting {
  public:
    explicit ReceiveCounting(ReceiveCounter& counter);
    ~ReceiveCounting();
    ReceiveCounting(const ReceiveCounting&) = delete;
    ReceiveCounting& operator=(const ReceiveCounting&) = delete;

  private:
    ReceiveCounter* previous;
};

// Adds to the counter of the innermost scope on this thread; nothing without one.
void CountReceivedBytes(size_t bytes);
