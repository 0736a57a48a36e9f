#include "common/InterruptableSleep.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "VirtualWaitClock.h"

using namespace Zembrix::Kzp;
namespace KzpTest = Zembrix::Kzp::Test;
using namespace std::chrono_literals;

namespace {

class InterruptableSleepTest : public ::testing::Test {
protected:
    // Starts `sleeper` on a thread and checks that it is still waiting while
    // virtual time stands still, then ends it by advancing the clock.
    template <typename F>
    void ExpectBlocksUntil(std::chrono::hours advance, F sleeper) {
        std::atomic<bool> done{false};
        std::thread thread([&] {
            sleeper();
            done = true;
        });
        ASSERT_TRUE(clock->AwaitWaiters(1));
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(done);
        clock->Advance(advance);
        thread.join();
        EXPECT_TRUE(done);
    }

    KzpTest::ScopedVirtualClock clock{KzpTest::VirtualWaitClock::Mode::Manual};
    Trune::InterruptableSleep sleep;
};

TEST_F(InterruptableSleepTest, InterruptBeforeTheSleepEndsItAtOnceAndIsConsumed) {
    sleep.interrupt();
    sleep.interrupt();  // several count as one
    sleep.sleep_until(clock->Now() + 1h);
    EXPECT_EQ(clock->Elapsed(), 0s);
    ExpectBlocksUntil(1h, [&] { sleep.sleep_until(clock->Now() + 1h); });
}

TEST_F(InterruptableSleepTest, InterruptDuringTheSleepWakesIt) {
    std::thread sleeper([&] { sleep.sleep_until(clock->Now() + 1h); });
    ASSERT_TRUE(clock->AwaitWaiters(1));
    sleep.interrupt();
    sleeper.join();
    EXPECT_EQ(clock->Elapsed(), 0s);
    ExpectBlocksUntil(1h, [&] { sleep.sleep_for(1h); });
}

TEST_F(InterruptableSleepTest, PastTimePointReturnsAndClearsAPendingInterrupt) {
    sleep.interrupt();
    sleep.sleep_until(clock->Now() - 1s);
    ExpectBlocksUntil(1h, [&] { sleep.sleep_until(clock->Now() + 1h); });
}

TEST_F(InterruptableSleepTest, DeadlinePassingEndsTheSleepWithoutInterrupt) {
    ExpectBlocksUntil(2h, [&] { sleep.sleep_for(90min); });
    // An interrupt while a sleep without limit waits ends it.
    std::thread sleeper([&] { sleep.sleep(); });
    sleep.interrupt();
    sleeper.join();
}

}  // namespace
