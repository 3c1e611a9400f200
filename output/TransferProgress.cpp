/*
 * Tracks one transfer's count and start time, restarting the record whenever the label, the total
 * or a falling count shows a new transfer.
 */
#include "output/TransferProgress.h"

double TransferProgress::Advance(const char* newLabel, uint64_t newDone, uint64_t newTotal,
                                 Clock::time_point now) {
    const std::string name = newLabel != nullptr ? newLabel : "";
    if (!active || label != name || newDone < done || newTotal != total) {
        *this = TransferProgress{};
        active = true;
        label = name;
        start = lastLine = now;
        total = newTotal;
    }
    done = newDone;
    return RateAt(now);
}

double TransferProgress::RateAt(Clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // 5,000,000 bytes after 2 s give 2,500,000; at zero elapsed time the rate is 0 rather than a
    // division by zero.
    return elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
}
