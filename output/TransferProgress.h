// How far one transfer has come, as a display follows it to draw its bar or print its plain lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct TransferProgress {
    using Clock = std::chrono::steady_clock;

    bool active = false;
    std::string label;
    uint64_t done = 0;
    uint64_t total = 0;
    Clock::time_point start{};
    Clock::time_point lastLine{};  // when the last plain line was printed
    int lastPercent = 0;           // and at what percentage
    uint64_t lastLineBytes = 0;    // and at what count

    // Takes the next count. The first one, another label, another total or a count that went back (the
    // next block) starts a new transfer. Returns the average rate so far, in bytes a second.
    double Advance(const char* label, uint64_t done, uint64_t total, Clock::time_point now);
    // The average rate from the start to `now`, in bytes a second.
    double RateAt(Clock::time_point now) const;
    // A transfer that reached its total without a 100 % plain line is owed one when it ends.
    bool OwesFinalLine() const { return active && total > 0 && done == total && lastPercent != 100; }
};
