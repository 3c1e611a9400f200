// Ctrl-C during work that must not stop half-way (the firmware write): the signal handler only
// raises a flag, and the loop that owns the work looks at it between steps and winds down cleanly.
// Outside such a window an interrupt ends the process at once with status 130.
#pragma once

// The exit status of a run ended by Ctrl-C (128 + SIGINT), as shells report it.
inline constexpr int INTERRUPT_EXIT_STATUS = 130;

// Installs the SIGINT handler. Called once by main.
void InstallInterruptHandler();

// True once Ctrl-C arrived inside a deferring window.
bool InterruptRequested();

// Marks the work of its lifetime as not to be cut: a Ctrl-C is only recorded, and a second one
// still ends the process at once. Windows nest.
class InterruptDeferral {
  public:
    InterruptDeferral();
    ~InterruptDeferral();
    InterruptDeferral(const InterruptDeferral&) = delete;
    InterruptDeferral& operator=(const InterruptDeferral&) = delete;
};

// For tests: raises or clears the flag as a handled Ctrl-C would.
void SetInterruptRequested(bool requested);
