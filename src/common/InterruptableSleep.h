#pragma once
#include <chrono>
#include <memory>

namespace Trune {

// A sleep that another thread can cut short. An interrupt is remembered until
// one sleep consumes it, so one that arrives while nobody sleeps ends the
// next sleep at once. Time points are on the time seam's steady timeline
// (Zembrix::Kzp::WaitClock::Get().Now()).
class InterruptableSleep {
public:
    InterruptableSleep();
    ~InterruptableSleep();
    InterruptableSleep(const InterruptableSleep&) = delete;
    InterruptableSleep& operator=(const InterruptableSleep&) = delete;

    void sleep_for(std::chrono::nanoseconds duration);
    void sleep_until(std::chrono::steady_clock::time_point time);
    // Until interrupted.
    void sleep();
    void interrupt();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Trune
