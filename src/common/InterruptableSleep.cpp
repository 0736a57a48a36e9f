/*
 * Implements a one-shot interrupt flag guarded by a mutex and a condition variable. interrupt sets
 * the flag and wakes a sleeper, and each sleep clears the flag when it returns, whether an
 * interrupt or the time ended it. Timed waits go through WaitClock.
 */
#include "common/InterruptableSleep.h"

#include <condition_variable>
#include <mutex>

#include "common/WaitClock.h"

namespace Trune {

using Zembrix::Kzp::WaitClock;

struct InterruptableSleep::State {
    bool interrupted = false;
    std::mutex mutex;
    std::condition_variable cv;
};

InterruptableSleep::InterruptableSleep() : state_(std::make_unique<State>()) {}

InterruptableSleep::~InterruptableSleep() = default;

void InterruptableSleep::sleep_for(std::chrono::nanoseconds duration) {
    std::unique_lock lock(state_->mutex);
    WaitClock::Get().WaitFor(lock, state_->cv, std::chrono::duration_cast<WaitClock::Duration>(duration),
                             [this] { return state_->interrupted; });
    // Cleared after a timeout too, so an interrupt that lands as the time runs out is consumed
    // here and does not end the next sleep.
    state_->interrupted = false;
}

void InterruptableSleep::sleep_until(std::chrono::steady_clock::time_point time) {
    std::unique_lock lock(state_->mutex);
    WaitClock::Get().WaitUntil(lock, state_->cv, time, [this] { return state_->interrupted; });
    state_->interrupted = false;
}

void InterruptableSleep::sleep() {
    std::unique_lock lock(state_->mutex);
    // Has no deadline, so it waits on the condition variable directly and bypasses WaitClock.
    state_->cv.wait(lock, [this] { return state_->interrupted; });
    state_->interrupted = false;
}

void InterruptableSleep::interrupt() {
    std::lock_guard lock(state_->mutex);
    state_->interrupted = true;
    // notify_one wakes only one sleeper when several threads share this object, and that sleeper
    // consumes the flag.
    state_->cv.notify_one();
}

}  // namespace Trune
