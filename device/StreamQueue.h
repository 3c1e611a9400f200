// Single-producer single-consumer ring between a link's reader thread (which
// runs the stream filter) and its callback worker: no lock, only the two
// indices. Holds at most N-1 elements; a push onto a full ring is refused.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Tessaro::Corvel {

template <class T, size_t N>
class LocklessQueue_SPSC {
    static_assert(N >= 2 && N <= 0xFFFF, "indices are 16 bits");

  public:
    // Producer only.
    bool push(const T& element) {
        const uint16_t write = write_.load(std::memory_order_relaxed);
        const uint16_t next = advance(write);
        if (next == read_.load(std::memory_order_acquire)) return false;
        slots_[next] = element;
        write_.store(next, std::memory_order_release);
        return true;
    }

    // Consumer only.
    bool pop(T& element) {
        const uint16_t read = read_.load(std::memory_order_relaxed);
        if (read == write_.load(std::memory_order_acquire)) return false;
        const uint16_t next = advance(read);
        element = std::move(slots_[next]);
        slots_[next] = T{};
        read_.store(next, std::memory_order_release);
        return true;
    }

  private:
    static uint16_t advance(uint16_t index) { return uint16_t(index + 1 == N ? 0 : index + 1); }

    std::array<T, N> slots_{};
    std::atomic<uint16_t> write_{0};
    std::atomic<uint16_t> read_{0};
};

}  // namespace Tessaro::Corvel
