#pragma once
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include "common/WaitClock.h"

namespace Zembrix::Kzp::Test {

// Virtual time for tests. In Auto mode a sleep or an unfinished timed wait
// moves the clock to its deadline and returns at once. In Manual mode waiting
// threads block until Advance() moves the clock past their deadline (or their
// condition turns true), which lets a test act "during" a wait.
// A Manual-mode WaitFor re-checks its condition every real millisecond
// unless the clock is made with Wakeups::NotifiedOnly: then it wakes only
// when the caller's peers notify its condition variable or when Advance() is
// called, so a notification that the code under test forgets (or sends too
// early) shows as a wait that does not end instead of being covered up by the
// next poll. Code that by design notices a change only at the end of a timed
// slice needs the polled form.
// Every requested duration is recorded, in order.
class VirtualWaitClock final : public WaitClock {
public:
    enum class Mode { Auto, Manual };
    enum class Wakeups { Polled, NotifiedOnly };

    explicit VirtualWaitClock(Mode mode = Mode::Auto, Wakeups wakeups = Wakeups::Polled);
    ~VirtualWaitClock() override;

    TimePoint Now() override;
    std::chrono::system_clock::time_point SystemNow() override;
    void SleepFor(Duration duration) override;
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration duration,
                 const std::function<bool()>& done) override;

    void Advance(Duration duration);
    std::vector<Duration> Requested() const;
    Duration Elapsed() const;
    // Blocks (in real time, up to `timeout`) until `count` threads wait.
    bool AwaitWaiters(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // When (in real time) a wait of Manual mode last ended: how promptly a
    // stop ended a wait, apart from whatever the waiting call does after it.
    std::chrono::steady_clock::time_point LastWaitEnded() const;

private:
    // A thread inside a notified-only WaitFor: Advance() wakes it through the
    // caller's own lock and condition variable.
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* cv;
        int pins = 0;  // Advance() calls about to use mutex and cv
    };

    TimePoint Deadline(Duration duration);
    void WakeWaiters();

    Mode mode_;
    Wakeups wakeups_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Duration elapsed_{};
    std::vector<Duration> requested_;
    std::size_t waiting_ = 0;
    // Lock order: a waiter's own mutex, then waitersMutex_. Advance() never
    // holds waitersMutex_ while it takes a waiter's mutex.
    std::mutex waitersMutex_;
    std::condition_variable unpinned_;
    std::list<Waiter> waiters_;
    std::chrono::steady_clock::time_point lastWaitEnded_{};
};

// Installs a virtual clock for the scope of a test.
class ScopedVirtualClock {
public:
    explicit ScopedVirtualClock(VirtualWaitClock::Mode mode = VirtualWaitClock::Mode::Auto,
                                VirtualWaitClock::Wakeups wakeups = VirtualWaitClock::Wakeups::Polled)
        : clock_(mode, wakeups) {
        WaitClock::Install(&clock_);
    }
    ~ScopedVirtualClock() { WaitClock::Install(nullptr); }
    VirtualWaitClock* operator->() { return &clock_; }
    VirtualWaitClock& operator*() { return clock_; }

private:
    VirtualWaitClock clock_;
};

}  // namespace Zembrix::Kzp::Test
