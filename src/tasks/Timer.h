#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/InterruptableSleep.h"

namespace Trune {

using Clock = std::chrono::steady_clock;

// Something the timer runs when it falls due.
class Task {
public:
    Task(std::function<void()> function, bool recur, bool interval)
        : function_(std::move(function)), recur_(recur), interval_(interval) {}
    virtual ~Task() = default;

    // The next due time, asked right after a run.
    virtual Clock::time_point get_new_time() const = 0;

    std::function<void()> function_;
    bool recur_;
    bool interval_;
};

// Runs again one period after each run has ended.
class EveryTask : public Task {
public:
    EveryTask(std::chrono::nanoseconds period, std::function<void()> function)
        : Task(std::move(function), true, false), period_(period) {}

    Clock::time_point get_new_time() const override;

private:
    std::chrono::nanoseconds period_;
};

// One scheduling thread that runs due tasks in due-time order. Times are on
// the wait-clock seam's steady timeline, so tests drive it in virtual time.
class Timer {
public:
    Timer();
    // Stops the thread after the pass in progress; tasks are dropped.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void add(Clock::time_point due, std::shared_ptr<Task> task);
    // First due one period from now.
    void schedule_every(std::chrono::nanoseconds period, std::function<void()> function);

private:
    void run();
    void pass();

    std::atomic<bool> done_{false};
    std::thread thread_;
    InterruptableSleep sleep_;
    std::multimap<Clock::time_point, std::shared_ptr<Task>> tasks_;
    // Recursive: a task run with the lock held may add tasks.
    std::recursive_mutex mutex_;
};

}  // namespace Trune
