/*
 * Tests SubscriberInstance on a virtual clock that the test advances by hand and that wakes a
 * waiter only when it is notified. The tests cover how pushes ask for executions, how Execute
 * drains the queue and gets past failing handlers, how queue statistics and the handler-time mean
 * are kept, how Stop waits for a call under way up to its deadline, and when a call counts as
 * hanging. Each test runs Execute on threads it starts itself and holds the handler at a Gate, so
 * a call can be frozen while the test moves time by exact amounts. A last test uses the real clock
 * to check that Stop returns promptly once the handler call ends.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "EventTestSupport.h"
#include "LogCapture.h"
#include "Timing.h"
#include "VirtualWaitClock.h"
#include "events/SubscriberInstance.h"

namespace Zembrix::Kzp::Test {
namespace {

using namespace std::chrono_literals;
using Em::SubscriberInstance;

// Executions are driven by the test itself, on its own threads, so each step
// of an instance's life can be held still and inspected.
class SubscriberInstanceTest : public ::testing::Test {
protected:
    // The strand's io_context is never run: every test calls Execute directly instead.
    std::shared_ptr<SubscriberInstance> Make(Em::EventHandler handler, const std::string& name = "subscriber") {
        return std::make_shared<SubscriberInstance>(std::move(handler), name,
                                                    std::make_unique<boost::asio::io_context::strand>(io_));
    }
    // The key is what CleanQueue's predicate sees. The stamp rides in the event's timestamp, so a
    // Recorder can tell deliveries apart.
    static SubscriberInstance::QueueEntry Entry(std::uint64_t key, std::uint64_t stamp) {
        return {key, std::make_shared<const EventBuffer>(MakeEvent(1, 1, stamp))};
    }
    static Em::EventQueueStat Stats(const SubscriberInstance& instance) {
        Em::EventQueueStat stat;
        instance.GetStats(&stat);
        return stat;
    }

    // Only a notification or Advance() ends a wait: a lost wake-up hangs.
    ScopedVirtualClock clock_{VirtualWaitClock::Mode::Manual, VirtualWaitClock::Wakeups::NotifiedOnly};
    boost::asio::io_context io_;
    // Captures log lines so tests can match them by channel, severity and text.
    LogCapture log_;
};

// PushEvent returns true only for the push that finds the queue empty, which is the caller's cue
// to schedule an Execute. One Execute then hands over every queued entry, in push order and
// whatever the key, and leaves both statistics at zero.
TEST_F(SubscriberInstanceTest, OnlyTheFirstEntryOfABurstAsksForAnExecution) {
    Recorder seen;
    const auto instance = Make(seen.Handler());
    EXPECT_TRUE(instance->PushEvent(Entry(1, 10)));
    EXPECT_FALSE(instance->PushEvent(Entry(1, 11)));
    EXPECT_FALSE(instance->PushEvent(Entry(2, 12)));

    instance->Execute();
    EXPECT_EQ(seen.Stamps(), (std::vector<std::uint64_t>{10, 11, 12}));
    EXPECT_EQ(Stats(*instance).queuedEvents, 0u);
    EXPECT_EQ(Stats(*instance).queuedBytes, 0u);
}

TEST_F(SubscriberInstanceTest, EntryPushedDuringTheLastHandlerCallNeedsASecondExecution) {
    Recorder seen;
    std::shared_ptr<SubscriberInstance> instance;
    bool pushedIntoEmpty = false;
    instance = Make([&](std::shared_ptr<const EventBuffer> event) {
        seen.Add(StampOf(event));
        if (StampOf(event) == 1) {
            // Stamp 1 has already been taken off the queue, so this push finds the queue empty and
            // returns true.
            pushedIntoEmpty = instance->PushEvent(Entry(1, 2));
        }
    });
    ASSERT_TRUE(instance->PushEvent(Entry(1, 1)));
    instance->Execute();
    EXPECT_TRUE(pushedIntoEmpty);
    EXPECT_EQ(seen.Stamps(), std::vector<std::uint64_t>{1}) << "the first execution ends with the entry it took";

    // The first Execute stopped after stamp 1 even though stamp 2 was waiting, so the true result
    // above is the only signal that another Execute is needed.
    instance->Execute();
    EXPECT_EQ(seen.Stamps(), (std::vector<std::uint64_t>{1, 2}));
    instance.reset();
}

// A std::exception and a thrown int are both caught. Each is logged once, and the entries after
// them are still handled.
TEST_F(SubscriberInstanceTest, FailingHandlersAreLoggedAndTheQueueGoesOn) {
    Recorder seen;
    const auto instance = Make(
        [&](std::shared_ptr<const EventBuffer> event) {
            seen.Add(StampOf(event));
            if (StampOf(event) == 1) {
                throw std::runtime_error("handler broke");
            }
            if (StampOf(event) == 2) {
                throw 7;
            }
        },
        "Thrower");
    for (std::uint64_t stamp : {1, 2, 3}) {
        instance->PushEvent(Entry(1, stamp));
    }
    instance->Execute();
    EXPECT_EQ(seen.Stamps(), (std::vector<std::uint64_t>{1, 2, 3}));

    // Expects error lines only for stamps 1 and 2, on the EventMachine channel and tagged with the
    // instance name.
    const auto lines = log_.Matching("EventMachine", "(Thrower)");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.severity, error);
        // The text repeats the line number that the prefix carries.
        const auto open = line.message.find("()[");
        const auto close = line.message.find("] ");
        ASSERT_NE(open, std::string::npos);
        // For a message such as "Run()[42] 42: ...", the number is "42", and the text after "] "
        // must start with "42: ".
        const std::string number = line.message.substr(open + 3, close - open - 3);
        EXPECT_EQ(line.message.substr(close + 2, number.size() + 2), number + ": ") << line.message;
    }
    EXPECT_NE(lines[0].message.find(": (Thrower) handler broke"), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[1].message.find(": (Thrower) unexpected exception raised!"), std::string::npos)
        << lines[1].message;
}

// Calling a null handler throws bad_function_call. Both calls are logged, and the mean keeps its
// starting value of 10 because failed calls are not recorded.
TEST_F(SubscriberInstanceTest, AnEmptyHandlerCountsAsAFailedCall) {
    const auto instance = Make(nullptr, "Empty");
    instance->PushEvent(Entry(1, 1));
    instance->PushEvent(Entry(1, 2));
    instance->Execute();
    EXPECT_EQ(log_.Count("EventMachine", error, "(Empty) bad_function_call"), 2u);
    EXPECT_EQ(Stats(*instance).averageHandlerTimeMs, 10);
}

// The mean reported is that of the one-slot ring: 10 before any call, then
// the last successful call's duration; failed and stopped calls leave it.
TEST_F(SubscriberInstanceTest, AverageHandlerTimeIsTheLastSuccessfulCall) {
    Gate gate;
    std::atomic<bool> fail{false};
    const auto instance = Make([&](std::shared_ptr<const EventBuffer>) {
        gate.Pass();
        if (fail) {
            throw std::runtime_error("failed");
        }
    });
    // A fresh instance reports its name, an empty queue and a mean of 10.
    const Em::EventQueueStat fresh = Stats(*instance);
    EXPECT_EQ(fresh.name, "subscriber");
    EXPECT_EQ(fresh.queuedEvents, 0u);
    EXPECT_EQ(fresh.queuedBytes, 0u);
    EXPECT_EQ(fresh.averageHandlerTimeMs, 10);

    instance->PushEvent(Entry(1, 1));
    std::thread first([&] { instance->Execute(); });
    ASSERT_TRUE(gate.AwaitArrivals(1));
    // The handler is held at the gate while 250ms pass, so the call measures exactly 250ms on the
    // virtual clock.
    clock_->Advance(250ms);
    gate.Open();
    first.join();
    EXPECT_EQ(Stats(*instance).averageHandlerTimeMs, 250);

    fail = true;
    // The gate is already open, so this call throws at once and leaves the mean at 250.
    instance->PushEvent(Entry(1, 2));
    clock_->Advance(0ms);
    instance->Execute();
    EXPECT_EQ(Stats(*instance).averageHandlerTimeMs, 250) << "a failed call is not recorded";
}

TEST_F(SubscriberInstanceTest, QueueStatisticsCountEntriesAndBytes) {
    Gate gate;
    const auto instance = Make([&](std::shared_ptr<const EventBuffer>) { gate.Pass(); });
    const auto a = Entry(1, 1);
    const auto b = Entry(2, 2);
    const auto c = Entry(1, 3);
    instance->PushEvent(SubscriberInstance::QueueEntry(a));
    std::thread executor([&] { instance->Execute(); });
    // Entry a has been taken and is being handled, so only b and c count as queued.
    ASSERT_TRUE(gate.AwaitArrivals(1));
    instance->PushEvent(SubscriberInstance::QueueEntry(b));
    instance->PushEvent(SubscriberInstance::QueueEntry(c));
    EXPECT_EQ(Stats(*instance).queuedEvents, 2u);
    // Queued bytes are the sum of the EventBuffer sizes of the waiting entries.
    EXPECT_EQ(Stats(*instance).queuedBytes, b.second->size() + c.second->size());

    // CleanQueue drops every entry whose key the predicate accepts: here only b, with key 2.
    instance->CleanQueue([](std::uint64_t key) { return key == 2; });
    EXPECT_EQ(Stats(*instance).queuedEvents, 1u);
    EXPECT_EQ(Stats(*instance).queuedBytes, c.second->size());
    // A use count of 1 means the test's own copy is now the only owner.
    EXPECT_EQ(b.second.use_count(), 1) << "a cleaned entry lets go of its event";

    // Entry a is no longer queued, so even a predicate that accepts every key leaves nothing
    // behind.
    instance->CleanQueue([](std::uint64_t) { return true; });
    EXPECT_EQ(Stats(*instance).queuedEvents, 0u);
    EXPECT_EQ(Stats(*instance).queuedBytes, 0u);
    gate.Open();
    executor.join();
}

TEST_F(SubscriberInstanceTest, StopWaitsForTheCallUnderWayUpToItsDeadline) {
    Gate gate;
    Recorder seen;
    const auto instance = Make([&](std::shared_ptr<const EventBuffer> event) {
        gate.Pass();
        seen.Add(StampOf(event));
    });
    instance->PushEvent(Entry(1, 1));
    instance->PushEvent(Entry(1, 2));
    std::thread executor([&] { instance->Execute(); });
    ASSERT_TRUE(gate.AwaitArrivals(1));

    // With a call under way, a deadline of 0 fails at once.
    EXPECT_FALSE(instance->Stop(0));
    bool stopped = false;
    // Waits until Stop is blocked on the clock, moves time to 1ms short of the 300ms deadline,
    // then lets the handler finish. Stop can then end only if it is notified that the call ended.
    std::thread opener([&] {
        if (clock_->AwaitWaiters(1)) {
            clock_->Advance(299ms);
        }
        gate.Open();
    });
    // If Stop misses that notification, release moves the clock onto the deadline after kPatience,
    // and the test fails instead of hanging.
    EXPECT_TRUE(EndsUnaided([&] { stopped = instance->Stop(300); }, [&] { clock_->Advance(1ms); }))
        << "Stop missed the end of the handler call";
    opener.join();
    executor.join();
    EXPECT_TRUE(stopped) << "the call ended before the deadline";
    // Stamp 2 stays queued but is never handled.
    EXPECT_EQ(seen.Stamps(), std::vector<std::uint64_t>{1}) << "a stopped instance handles no more entries";
    EXPECT_EQ(Stats(*instance).averageHandlerTimeMs, 10) << "a call that ended in a stop is not recorded";

    // Once stopped, a push never asks for an execution and Execute handles nothing. With no call
    // left under way, Stop(0) succeeds.
    EXPECT_FALSE(instance->PushEvent(Entry(1, 3)));
    instance->Execute();
    EXPECT_EQ(seen.Stamps(), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(instance->Stop(0));
}

TEST_F(SubscriberInstanceTest, StopGivesUpAtTheDeadlineWhileTheHandlerRuns) {
    Gate gate;
    const auto instance = Make([&](std::shared_ptr<const EventBuffer>) { gate.Pass(); });
    instance->PushEvent(Entry(1, 1));
    std::thread executor([&] { instance->Execute(); });
    ASSERT_TRUE(gate.AwaitArrivals(1));

    bool stopped = true;
    std::thread stopper([&] { stopped = instance->Stop(300); });
    // Time must not move until Stop is waiting, or Stop would see a deadline that has already
    // passed.
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(300ms);
    stopper.join();
    // Stop reaches its 300ms deadline with the handler still blocked, so it reports failure.
    EXPECT_FALSE(stopped);

    gate.Open();
    executor.join();
    EXPECT_TRUE(instance->Stop(0));
}

TEST_F(SubscriberInstanceTest, StopOfAnIdleInstanceSucceedsAtOnce) {
    const auto instance = Make([](std::shared_ptr<const EventBuffer>) {});
    EXPECT_TRUE(instance->Stop(0));
    EXPECT_TRUE(instance->Stop(1000));
    // Stopping with no call under way asks the clock for no wait at all, even with a 1000ms
    // deadline.
    EXPECT_TRUE(clock_->Requested().empty()) << "nothing to wait for";
}

TEST_F(SubscriberInstanceTest, AHandlerCallIsHangingOnceItReachesTheThreshold) {
    Gate gate;
    std::thread::id handlerThread;
    const auto instance = Make(
        [&](std::shared_ptr<const EventBuffer>) {
            handlerThread = std::this_thread::get_id();
            gate.Pass();
        },
        "Slow");
    // GetHangedModuleInfo returns null when no call is under way. Otherwise it returns info once
    // the running call has lasted at least the threshold in ms.
    EXPECT_EQ(instance->GetHangedModuleInfo(500), nullptr) << "idle";
    instance->PushEvent(Entry(1, 1));
    std::thread executor([&] { instance->Execute(); });
    ASSERT_TRUE(gate.AwaitArrivals(1));

    // At 499ms a 500ms threshold is not yet reached, while 0 and the negative -5 already report
    // the call. At exactly 500ms the call counts as hanging.
    clock_->Advance(499ms);
    EXPECT_EQ(instance->GetHangedModuleInfo(500), nullptr);
    ASSERT_NE(instance->GetHangedModuleInfo(0), nullptr) << "a threshold of 0 reports every call under way";
    ASSERT_NE(instance->GetHangedModuleInfo(-5), nullptr);
    clock_->Advance(1ms);
    const auto info = instance->GetHangedModuleInfo(500);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "Slow");
    // The info names the instance and the thread running the handler.
    EXPECT_EQ(info->threadId, handlerThread);

    gate.Open();
    executor.join();
    EXPECT_EQ(instance->GetHangedModuleInfo(0), nullptr);
}

// On the real clock nothing but the end of the handler call can cut this
// wait short: a lost notification shows as a Stop that runs to its deadline,
// far past the bound on how promptly it returns, yet well within the test's
// own time-out.
TEST(SubscriberInstanceOnTheRealClock, StopReturnsAsSoonAsTheHandlerCallEnds) {
    boost::asio::io_context io;
    Gate gate;
    std::chrono::steady_clock::time_point handlerReturned;
    const auto instance = std::make_shared<SubscriberInstance>(
        [&](std::shared_ptr<const EventBuffer>) {
            gate.Pass();
            handlerReturned = std::chrono::steady_clock::now();
        },
        "subscriber", std::make_unique<boost::asio::io_context::strand>(io));
    instance->PushEvent({1, std::make_shared<const EventBuffer>(MakeEvent(1, 1, 1))});
    std::thread executor([&] { instance->Execute(); });
    ASSERT_TRUE(gate.AwaitArrivals(1));

    // Whole milliseconds, because Stop takes its deadline as a uint32 millisecond count.
    constexpr auto kDeadline = std::chrono::duration_cast<std::chrono::milliseconds>(PromptWithin(10s));
    bool stopped = false;
    std::chrono::steady_clock::time_point stopReturned;
    std::thread stopper([&] {
        stopped = instance->Stop(static_cast<std::uint32_t>(kDeadline.count()));
        stopReturned = std::chrono::steady_clock::now();
    });
    // Stop holds the queue lock from the moment it marks the instance until
    // it waits, so the handler's call can end only once Stop is waiting.
    EXPECT_TRUE(Eventually([&] { return instance->IsStopped(); }));
    gate.Open();
    executor.join();
    stopper.join();
    EXPECT_TRUE(stopped);
    // Measures from the handler's return to Stop's return, not from when Stop was called.
    EXPECT_LT(stopReturned - handlerReturned, PromptWithin(1s));
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
