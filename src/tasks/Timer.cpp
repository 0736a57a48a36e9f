#include "tasks/Timer.h"

#include <exception>
#include <vector>

#include "common/WaitClock.h"
#include "logger/Log.h"

namespace Trune {
namespace {
constexpr const char* kChannel = "Timer";

Clock::time_point Now() {
    return Zembrix::Kzp::WaitClock::Get().Now();
}
}  // namespace

Clock::time_point EveryTask::get_new_time() const {
    return Now() + std::chrono::duration_cast<Clock::duration>(period_);
}

Timer::Timer() {
    thread_ = std::thread([this] { run(); });
}

Timer::~Timer() {
    done_ = true;
    sleep_.interrupt();
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Destroyed from one of its own tasks: joining would wait for itself.
        // The thread reads the stop flag right after the pass and touches
        // nothing else of the timer, but the timer's storage goes now, so
        // this is a last resort that callers avoid.
        thread_.detach();
        return;
    }
    thread_.join();
}

void Timer::add(Clock::time_point due, std::shared_ptr<Task> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.emplace(due, std::move(task));
    }
    sleep_.interrupt();
}

void Timer::schedule_every(std::chrono::nanoseconds period, std::function<void()> function) {
    auto task = std::make_shared<EveryTask>(period, std::move(function));
    add(Now() + std::chrono::duration_cast<Clock::duration>(period), std::move(task));
}

void Timer::run() {
    while (!done_) {
        try {
            pass();
        } catch (const std::exception& e) {
            KZP_LOG(kChannel, Zembrix::Kzp::error) << "Unexpected exception in scheduling thead: " << e.what();
        }
    }
}

void Timer::pass() {
    bool empty = false;
    Clock::time_point earliest;
    {
        std::lock_guard lock(mutex_);
        empty = tasks_.empty();
        if (!empty) {
            earliest = tasks_.begin()->first;
        }
    }
    if (empty) {
        sleep_.sleep();
    } else {
        sleep_.sleep_until(earliest);
    }
    if (done_) {
        return;
    }

    std::lock_guard lock(mutex_);
    const Clock::time_point now = Now();
    const auto end = tasks_.upper_bound(now);
    std::vector<std::shared_ptr<Task>> due;
    for (auto entry = tasks_.begin(); entry != end; ++entry) {
        due.push_back(entry->second);
    }
    tasks_.erase(tasks_.begin(), end);

    std::vector<std::pair<Clock::time_point, std::shared_ptr<Task>>> again;
    for (const auto& task : due) {
        try {
            if (!task->function_) {
                throw std::bad_function_call();
            }
            task->function_();
        } catch (const std::exception& e) {
            // A failing task keeps its rhythm: it runs again at its next
            // period instead of at once, pass after pass.
            KZP_LOG(kChannel, Zembrix::Kzp::error) << "Unexpected exception in scheduling thead: " << e.what();
        }
        if (task->interval_) {
            tasks_.emplace(task->get_new_time(), task);
            sleep_.interrupt();
        } else if (task->recur_) {
            again.emplace_back(task->get_new_time(), task);
        }
    }
    for (auto& [time, task] : again) {
        tasks_.emplace(time, std::move(task));
    }
}

}  // namespace Trune
