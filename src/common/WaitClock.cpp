#include "common/WaitClock.h"

#include <atomic>
#include <thread>

namespace Zembrix::Kzp {
namespace {

RealWaitClock& RealClock() {
    static RealWaitClock clock;
    return clock;
}

std::atomic<WaitClock*> installed{nullptr};

}  // namespace

WaitClock& WaitClock::Get() {
    WaitClock* clock = installed.load(std::memory_order_acquire);
    return clock ? *clock : RealClock();
}

void WaitClock::Install(WaitClock* clock) { installed.store(clock, std::memory_order_release); }

WaitClock::TimePoint RealWaitClock::Now() { return Clock::now(); }

std::chrono::system_clock::time_point RealWaitClock::SystemNow() { return std::chrono::system_clock::now(); }

void RealWaitClock::SleepFor(Duration duration) { std::this_thread::sleep_for(duration); }

bool RealWaitClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration duration,
                            const std::function<bool()>& done) {
    if (duration <= Duration::zero()) {
        return done();
    }
    return cv.wait_for(lock, duration, done);
}

}  // namespace Zembrix::Kzp
