#include "store/ExpanderThread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

namespace {

// One huge page: the thread takes large pieces (both decoders run faster on them), and the ring costs a
// single page fault.
constexpr size_t kRingBytes = 2u << 20;
// Each wait is bounded; the other side always moves on within it unless it is gone.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

}  // namespace

ExpanderThread::ExpanderThread(ImageExpander& expander) : expander_(expander) {
    ring_ = AllocateImageBytes(kRingBytes);
    if (!ring_) return;
    try {
        worker_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        ring_.reset();
    }
}

ExpanderThread::~ExpanderThread() { Finish(); }

void ExpanderThread::Expect(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    expander_.Expect(bytes);
}

void ExpanderThread::Feed(const unsigned char* data, size_t length) {
    if (!worker_.joinable()) {
        expander_.Feed(data, length);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (length > 0) {
        while (written_ - read_ == kRingBytes) changed_.wait_for(lock, kWaitSlice);
        const size_t at = written_ % kRingBytes;
        const size_t piece = std::min({length, kRingBytes - (written_ - read_), kRingBytes - at});
        // The thread never reads the part of the ring between written_ and read_ + kRingBytes.
        memcpy(ring_.get() + at, data, piece);
        written_ += piece;
        data += piece;
        length -= piece;
        changed_.notify_all();
    }
}

void ExpanderThread::Finish() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void ExpanderThread::Run() {
    pthread_setname_np(pthread_self(), "image-expand");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (written_ == read_ && !ending_) changed_.wait_for(lock, kWaitSlice);
        if (written_ == read_) return;  // ending, and everything fed was expanded
        const size_t at = read_ % kRingBytes;
        const size_t piece = std::min(written_ - read_, kRingBytes - at);
        lock.unlock();
        // Feed only writes at written_, past this piece: the piece stays as it is while it is read.
        expander_.Feed(ring_.get() + at, piece);
        lock.lock();
        read_ += piece;
        changed_.notify_all();
    }
}
