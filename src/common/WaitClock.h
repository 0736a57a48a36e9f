#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace Zembrix::Kzp {

// The one seam through which components read the time and wait. Production
// code uses the real clock; tests install a virtual one so that schedules of
// minutes or hours run at once and the requested durations can be checked.
class WaitClock {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;
    using TimePoint = Clock::time_point;

    virtual ~WaitClock() = default;

    virtual TimePoint Now() = 0;
    virtual std::chrono::system_clock::time_point SystemNow() = 0;

    // Sleeps that nothing can cut short.
    virtual void SleepFor(Duration duration) = 0;

    // With `lock` held on the mutex that guards `done`'s state: waits on `cv`
    // until `done()` is true or `duration` has passed, and returns `done()`.
    // Whoever changes that state notifies `cv` to end the wait early.
    virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration duration,
                         const std::function<bool()>& done) = 0;

    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                   const std::function<bool()>& done) {
        return WaitFor(lock, cv, deadline - Now(), done);
    }

    // The process-wide clock: the real one unless a test installed another.
    static WaitClock& Get();
    // Installs `clock` for the whole process; nullptr restores the real clock.
    // Call it before the threads that wait exist.
    static void Install(WaitClock* clock);
};

class RealWaitClock final : public WaitClock {
public:
    TimePoint Now() override;
    std::chrono::system_clock::time_point SystemNow() override;
    void SleepFor(Duration duration) override;
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration duration,
                 const std::function<bool()>& done) override;
};

}  // namespace Zembrix::Kzp
