#include "output/Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {
// Touched from the signal handler: lock-free atomics only.
std::atomic<int> gDeferring{0};
std::atomic<bool> gRequested{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void on_interrupt(int) {
    if (gDeferring.load() > 0 && !gRequested.exchange(true)) return;
    _exit(INTERRUPT_EXIT_STATUS);
}
}  // namespace

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Blocking calls resume after the flag is set; the work notices it at its next step.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

bool InterruptRequested() { return gRequested.load(); }

void SetInterruptRequested(bool requested) { gRequested.store(requested); }

InterruptDeferral::InterruptDeferral() { gDeferring.fetch_add(1); }

InterruptDeferral::~InterruptDeferral() { gDeferring.fetch_sub(1); }
