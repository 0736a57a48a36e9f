#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/WaitClock.h"

namespace Zembrix::Kzp::Test {

// Virtual time for tests. In Auto mode a sleep or an unfinished timed wait
// moves the clock to its deadline and returns at once. In Manual mode waiting
// threads block until Advance() moves the clock past their deadline (or their
// condition turns true), which lets a test act "during" a wait.
// Every requested duration is recorded, in order.
class VirtualWaitClock final : public WaitClock {
public:
    enum class Mode { Auto, Manual };

    explicit VirtualWaitClock(Mode mode = Mode::Auto);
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
    TimePoint Deadline(Duration duration);

    Mode mode_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Duration elapsed_{};
    std::vector<Duration> requested_;
    std::size_t waiting_ = 0;
    std::chrono::steady_clock::time_point lastWaitEnded_{};
};

// Installs a virtual clock for the scope of a test.
class ScopedVirtualClock {
public:
    explicit ScopedVirtualClock(VirtualWaitClock::Mode mode = VirtualWaitClock::Mode::Auto) : clock_(mode) {
        WaitClock::Install(&clock_);
    }
    ~ScopedVirtualClock() { WaitClock::Install(nullptr); }
    VirtualWaitClock* operator->() { return &clock_; }
    VirtualWaitClock& operator*() { return clock_; }

private:
    VirtualWaitClock clock_;
};

}  // namespace Zembrix::Kzp::Test
