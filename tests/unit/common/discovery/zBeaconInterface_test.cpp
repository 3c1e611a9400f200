// The beacon interface lock: which settings it accepts, backup and restore,
// and that threads changing the setting never interleave.
// ctest-labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/discovery/internal/zBeaconInterface.h"

namespace {

// The cases mark four dotted decimal octets of 0 to 255, the empty string and a lone star as
// valid, and refuse names, three octets, an octet of 256, trailing spaces, a double star and null.
TEST(BeaconInterface, AcceptsDottedAddressesEmptyAndStarOnly) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"10.77.0.1", true}, {"", true},           {"*", true},          {"0.0.0.0", true}, {"eth0", false},
        {"1.2.3", false},    {"256.1.1.1", false}, {"10.0.0.1 ", false}, {"**", false},     {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(zBeaconInterface_setAndLock(c.text), c.valid);
        if (c.valid) {
            // A valid setting reads back exactly as given, so the empty string and "*" are kept as
            // they are and not rewritten.
            EXPECT_STREQ(zBeaconInterface_get(), c.text);
            zBeaconInterface_unlock();
        }
        // A rejected setting took nothing: the lock is free for the next one.
        ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
        zBeaconInterface_unlock();
    }
}

TEST(BeaconInterface, BackupIsRestoredAndTheHolderCannotLockTwice) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("1.2.3.4"));
    zBeaconInterface_unlock();

    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.77.0.1"));
    EXPECT_FALSE(zBeaconInterface_setAndLock("10.77.0.2")) << "a second take by the holder would deadlock";
    EXPECT_STREQ(zBeaconInterface_get(), "10.77.0.1");
    EXPECT_STREQ(zBeaconInterface_getBackup(), "1.2.3.4");
    zBeaconInterface_restoreAndUnlock();

    // getAndLock holds the lock on return, so the caller must unlock afterwards.
    const char* restored = zBeaconInterface_getAndLock();
    ASSERT_NE(restored, nullptr);
    EXPECT_STREQ(restored, "1.2.3.4");
    zBeaconInterface_unlock();
}

TEST(BeaconInterface, OnlyTheHolderReleases) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("1.1.1.1"));
    // This thread does not hold the lock, so its unlock and restoreAndUnlock must do nothing; its
    // setAndLock then blocks until the main thread unlocks.
    std::thread intruder([] {
        zBeaconInterface_unlock();  // not the holder: must not release
        zBeaconInterface_restoreAndUnlock();
        EXPECT_TRUE(zBeaconInterface_setAndLock("2.2.2.2"));
        zBeaconInterface_unlock();
    });
    // Had the intruder released the lock, it would have changed the setting by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_STREQ(zBeaconInterface_get(), "1.1.1.1");
    zBeaconInterface_unlock();
    intruder.join();
    // The intruder's setting stands after the join, so its setAndLock waited for the lock rather
    // than failing.
    EXPECT_STREQ(zBeaconInterface_get(), "2.2.2.2");
}

// Plain reads answer at once while another thread holds the lock (as a
// beacon discovery does for its whole run); only the ...AndLock forms wait.
TEST(BeaconInterface, PlainReadsDoNotWaitForTheHolder) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("3.3.3.3"));
    zBeaconInterface_unlock();
    // The current setting and the backup differ, so the reads can tell them apart.
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("4.4.4.4"));
    auto reads = std::async(std::launch::async, [] {
        auto text = [](const char* value) { return std::string(value != nullptr ? value : "<null>"); };
        std::string current = text(zBeaconInterface_get());
        return std::make_pair(current, text(zBeaconInterface_getBackup()));
    });
    // The bound turns a blocked read into a failure instead of a hang, and the lock is released
    // before asserting so a blocked reader can still finish.
    const bool answered = reads.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    zBeaconInterface_restoreAndUnlock();
    ASSERT_TRUE(answered);
    EXPECT_EQ(reads.get(), std::make_pair(std::string("4.4.4.4"), std::string("3.3.3.3")));
}

// Four threads times 200 rounds give 800 acquisitions. An even round uses the backup form and an
// odd round the plain form, so both pairs compete.
TEST(BeaconInterface, ThreadsChangingTheSettingNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> foreignReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string mine = "10.77.0." + std::to_string(t + 1);
            for (int round = 0; round < kRounds; ++round) {
                const bool backup = round % 2 == 0;
                ASSERT_TRUE(backup ? zBeaconInterface_backupSetAndLock(mine.c_str())
                                   : zBeaconInterface_setAndLock(mine.c_str()));
                // holders counts the threads inside the locked section, so any nonzero value on
                // entry means two holders overlapped.
                if (holders.fetch_add(1) != 0) ++overlaps;
                std::this_thread::yield();
                // Another thread's value here means it changed the setting while this thread held
                // the lock.
                if (mine != zBeaconInterface_get()) ++foreignReads;
                holders.fetch_sub(1);
                if (backup)
                    zBeaconInterface_restoreAndUnlock();
                else
                    zBeaconInterface_unlock();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    // A restore from another thread would also show up here as a foreign read.
    EXPECT_EQ(foreignReads.load(), 0);
}

}  // namespace
