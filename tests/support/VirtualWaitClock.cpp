#include "VirtualWaitClock.h"

namespace Zembrix::Kzp::Test {
namespace {
// A fixed, recognisable origin keeps virtual time apart from real time.
const WaitClock::TimePoint origin{std::chrono::hours(1000)};
const std::chrono::system_clock::time_point systemOrigin{std::chrono::seconds(1'800'000'000)};
constexpr auto pollSlice = std::chrono::milliseconds(1);
}  // namespace

VirtualWaitClock::VirtualWaitClock(Mode mode, Wakeups wakeups) : mode_(mode), wakeups_(wakeups) {}
VirtualWaitClock::~VirtualWaitClock() = default;

WaitClock::TimePoint VirtualWaitClock::Now() {
    std::lock_guard lock(mutex_);
    return origin + elapsed_;
}

std::chrono::system_clock::time_point VirtualWaitClock::SystemNow() {
    std::lock_guard lock(mutex_);
    return systemOrigin + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

WaitClock::TimePoint VirtualWaitClock::Deadline(Duration duration) {
    std::lock_guard lock(mutex_);
    requested_.push_back(duration);
    return origin + elapsed_ + std::max(duration, Duration::zero());
}

void VirtualWaitClock::SleepFor(Duration duration) {
    const TimePoint deadline = Deadline(duration);
    std::unique_lock lock(mutex_);
    if (mode_ == Mode::Auto) {
        elapsed_ = std::max(elapsed_, deadline - origin);
        changed_.notify_all();
        return;
    }
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return origin + elapsed_ >= deadline; });
    --waiting_;
    lastWaitEnded_ = std::chrono::steady_clock::now();
}

bool VirtualWaitClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration duration,
                               const std::function<bool()>& done) {
    const TimePoint deadline = Deadline(duration);
    if (done()) {
        return true;
    }
    if (mode_ == Mode::Auto) {
        std::lock_guard own(mutex_);
        elapsed_ = std::max(elapsed_, deadline - origin);
        changed_.notify_all();
    } else if (wakeups_ == Wakeups::Polled) {
        {
            std::lock_guard own(mutex_);
            ++waiting_;
            changed_.notify_all();
        }
        // The caller's condition variable is notified by the caller's peers,
        // not by Advance(), so poll the virtual clock in short real slices.
        while (!done() && Now() < deadline) {
            cv.wait_for(lock, pollSlice);
        }
        std::lock_guard own(mutex_);
        --waiting_;
        lastWaitEnded_ = std::chrono::steady_clock::now();
        changed_.notify_all();
    } else {
        // Registered while the caller's lock is held, before the first look
        // at the time: an Advance() from here on takes that lock to notify,
        // so it cannot fall between the look and the wait.
        std::list<Waiter>::iterator self;
        {
            std::lock_guard waiters(waitersMutex_);
            self = waiters_.insert(waiters_.end(), Waiter{lock.mutex(), &cv});
        }
        {
            std::lock_guard own(mutex_);
            ++waiting_;
            changed_.notify_all();
        }
        while (!done() && Now() < deadline) {
            cv.wait(lock);
        }
        {
            std::lock_guard own(mutex_);
            --waiting_;
            lastWaitEnded_ = std::chrono::steady_clock::now();
            changed_.notify_all();
        }
        // An Advance() that already picked this waiter still takes the
        // caller's lock: let it go while the entry is released.
        lock.unlock();
        {
            std::unique_lock waiters(waitersMutex_);
            unpinned_.wait(waiters, [&] { return self->pins == 0; });
            waiters_.erase(self);
        }
        lock.lock();
    }
    return done();
}

void VirtualWaitClock::WakeWaiters() {
    std::vector<Waiter*> picked;
    {
        std::lock_guard waiters(waitersMutex_);
        for (Waiter& waiter : waiters_) {
            ++waiter.pins;
            picked.push_back(&waiter);
        }
    }
    for (Waiter* waiter : picked) {
        {
            std::lock_guard callers(*waiter->mutex);
            waiter->cv->notify_all();
        }
        std::lock_guard waiters(waitersMutex_);
        --waiter->pins;
        unpinned_.notify_all();
    }
}

void VirtualWaitClock::Advance(Duration duration) {
    {
        std::lock_guard lock(mutex_);
        elapsed_ += duration;
        changed_.notify_all();
    }
    WakeWaiters();
}

std::vector<WaitClock::Duration> VirtualWaitClock::Requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

WaitClock::Duration VirtualWaitClock::Elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
}

std::chrono::steady_clock::time_point VirtualWaitClock::LastWaitEnded() const {
    std::lock_guard lock(mutex_);
    return lastWaitEnded_;
}

bool VirtualWaitClock::AwaitWaiters(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
}

}  // namespace Zembrix::Kzp::Test
