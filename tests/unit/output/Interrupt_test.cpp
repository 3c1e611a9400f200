// Ctrl-C handling and the per-thread byte counter that feeds a download's progress.
#include "output/Interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "output/ReceiveCounter.h"

namespace {

TEST(InterruptTest, DeferredInsideAWindowImmediateOutside) {
    InstallInterruptHandler();
    SetInterruptRequested(false);
    {
        InterruptDeferral window;
        { InterruptDeferral nested; }
        // Still inside the outer window: the signal is only recorded.
        raise(SIGINT);
        EXPECT_TRUE(InterruptRequested());
        // A second Ctrl-C in the same window ends the process at once.
        EXPECT_EXIT(raise(SIGINT), ::testing::ExitedWithCode(INTERRUPT_EXIT_STATUS), "");
    }
    SetInterruptRequested(false);
    EXPECT_EXIT(
        {
            InstallInterruptHandler();
            raise(SIGINT);
        },
        ::testing::ExitedWithCode(INTERRUPT_EXIT_STATUS), "");
}

TEST(ReceiveCounterTest, CountsOnlyForTheThreadThatOpenedTheScope) {
    ReceiveCounter outer{0}, inner{0};
    CountReceivedBytes(5);  // no scope: nowhere
    {
        ReceiveCounting counting(outer);
        CountReceivedBytes(10);
        {
            ReceiveCounting nested(inner);
            CountReceivedBytes(3);
        }
        CountReceivedBytes(1);
        std::thread other([] { CountReceivedBytes(100); });
        other.join();
    }
    CountReceivedBytes(7);
    EXPECT_EQ(outer.load(), 11u);
    EXPECT_EQ(inner.load(), 3u);
}

}  // namespace
