/*
 * Runs one subscriber's events. PushEvent appends on posting threads and reports when the queue
 * turns non-empty, so the caller schedules exactly one Execute on the strand. Execute pops entries
 * one at a time and runs the handler with no lock held, leaving a diagnostic mark for the call.
 * Stop and RefuseEvents set the stopped flag that both PushEvent and Execute check under the queue
 * lock. GetHangedModuleInfo reads the marks, and GetStats reads the queue and the one-slot
 * handler-time ring.
 */
#include "events/SubscriberInstance.h"

#include <exception>
#include <numeric>

#include "common/WaitClock.h"
#include "logger/Log.h"

namespace Zembrix::Kzp::Em {
namespace {
constexpr const char* kChannel = "EventMachine";

// A null payload counts as 0 bytes, so queuedBytes_ stays balanced between push, pop and clean.
std::uint64_t SizeOf(const std::shared_ptr<const EventBuffer>& buffer) {
    return buffer ? buffer->size() : 0;
}
}  // namespace

SubscriberInstance::SubscriberInstance(Handler handler, const std::string& name,
                                       std::unique_ptr<boost::asio::io_context::strand> strand)
    : handler_(std::move(handler)), name_(name), strand_(std::move(strand)) {}

bool SubscriberInstance::PushEvent(QueueEntry&& entry) {
    std::lock_guard lock(queueMutex_);
    if (stopped_) {
        return false;
    }
    // Only the push that finds the queue empty asks for a run; any later one is reached by the run
    // already scheduled or under way.
    const bool wasEmpty = queue_.empty();
    queuedBytes_ += SizeOf(entry.second);
    queue_.push_back(std::move(entry));
    return wasEmpty;
}

void SubscriberInstance::Execute() {
    WaitClock& clock = WaitClock::Get();
    for (;;) {
        std::shared_ptr<const EventBuffer> buffer;
        bool drained = false;
        {
            std::lock_guard lock(queueMutex_);
            // CleanQueue may have emptied the queue after this run was scheduled; the next push
            // then finds it empty and schedules again.
            if (stopped_ || queue_.empty()) {
                return;
            }
            buffer = std::move(queue_.front().second);
            queue_.pop_front();
            queuedBytes_ -= SizeOf(buffer);
            // Taken at pop time: an event pushed during the handler found the queue empty and
            // scheduled its own run, so this run must not take it too.
            drained = queue_.empty();
            // Set in the same critical section that checked stopped_, so Stop either sees the call
            // coming or knows none can start.
            executing_ = true;
        }
        {
            std::lock_guard lock(diagnosticMutex_);
            // Pushed before the call, so the front mark is the start of the call under way.
            diagnosticMarks_.push_back({clock.SystemNow(), std::this_thread::get_id()});
        }

        // Handler exceptions are logged and swallowed so the strand keeps running; a failed call
        // records no duration.
        bool failed = true;
        try {
            handler_(buffer);
            failed = false;
        } catch (const std::exception& e) {
            KZP_LOG(kChannel, error) << __LINE__ << ": (" << name_ << ") " << e.what();
        } catch (...) {
            KZP_LOG(kChannel, error) << __LINE__ << ": (" << name_ << ") unexpected exception raised!";
        }

        {
            std::unique_lock queueLock(queueMutex_);
            executing_ = false;
            // Stop is waiting on stopSignal_; the mark goes first so a stopped subscriber never
            // reports as hanging.
            if (stopped_) {
                {
                    std::lock_guard diagnosticLock(diagnosticMutex_);
                    diagnosticMarks_.pop_front();
                    stopSignal_.notify_all();
                }
                queueLock.unlock();
                // Whatever is still queued stays unhandled: a stopped
                // subscriber has been told it receives nothing more.
                return;
            }
        }
        {
            std::lock_guard lock(diagnosticMutex_);
            if (!failed) {
                // A call starting at t and ending at t+250 ms records 250.
                const auto elapsed = clock.SystemNow() - diagnosticMarks_.front().startTime;
                RecordHandlerTime(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            }
            diagnosticMarks_.pop_front();
        }
        buffer.reset();
        if (drained) {
            return;
        }
    }
}

bool SubscriberInstance::Stop(std::uint32_t timeoutMs) {
    WaitClock& clock = WaitClock::Get();
    std::unique_lock lock(queueMutex_);
    // From here no new call starts, since Execute checks stopped_ under this lock before taking an
    // entry.
    stopped_ = true;
    // The deadline is on the system clock on purpose: diagnostics and stop
    // deadlines share one time base.
    const auto deadline = clock.SystemNow() + std::chrono::milliseconds(timeoutMs);
    if (!executing_) {
        return true;
    }
    for (;;) {
        const auto now = clock.SystemNow();
        // With timeoutMs 0 the deadline is already reached, so a call under way yields false at
        // once.
        if (now >= deadline) {
            return !executing_;
        }
        const auto left = std::chrono::duration_cast<WaitClock::Duration>(deadline - now);
        // A false return after the time-out loops back, recomputes the remaining time and ends at
        // the deadline check.
        if (clock.WaitFor(lock, stopSignal_, left, [this] { return !executing_; })) {
            return true;
        }
    }
}

void SubscriberInstance::RefuseEvents() {
    std::lock_guard lock(queueMutex_);
    stopped_ = true;
}

bool SubscriberInstance::IsStopped() const {
    std::lock_guard lock(queueMutex_);
    return stopped_;
}

void SubscriberInstance::CleanQueue(const KeyPredicate& predicate) {
    std::lock_guard lock(queueMutex_);
    for (auto entry = queue_.begin(); entry != queue_.end();) {
        // The predicate sees each entry's subscription key; a call already under way is not
        // touched.
        if (predicate(entry->first)) {
            queuedBytes_ -= SizeOf(entry->second);
            entry = queue_.erase(entry);
        } else {
            ++entry;
        }
    }
}

// The two locks are taken one after the other, not nested, so the stat is not a single snapshot.
void SubscriberInstance::GetStats(EventQueueStat* stat) const {
    {
        std::lock_guard lock(queueMutex_);
        stat->name = name_;
        stat->queuedEvents = queue_.size();
        stat->queuedBytes = queuedBytes_;
    }
    std::lock_guard lock(diagnosticMutex_);
    stat->averageHandlerTimeMs = AverageHandlerTime();
}

// For example, a threshold of 5000 and a call started 6000 ms ago gives the name and the thread
// running it.
std::unique_ptr<HangedModuleInfo> SubscriberInstance::GetHangedModuleInfo(std::int64_t thresholdMs) const {
    std::lock_guard lock(diagnosticMutex_);
    if (diagnosticMarks_.empty()) {
        return nullptr;
    }
    const DiagnosticMark& mark = diagnosticMarks_.front();
    const auto running =
        std::chrono::duration_cast<std::chrono::milliseconds>(WaitClock::Get().SystemNow() - mark.startTime).count();
    if (running < thresholdMs) {
        return nullptr;
    }
    return std::make_unique<HangedModuleInfo>(HangedModuleInfo{name_, mark.threadId});
}

// Called with the diagnostic lock held. With one slot, the position wraps to 0 each time, so every
// call overwrites slot 0 and leaves the position at 1.
void SubscriberInstance::RecordHandlerTime(std::int64_t ms) {
    if (handlerTimesPos_ == handlerTimes_.size()) {
        handlerTimesPos_ = 0;
    }
    handlerTimes_[handlerTimesPos_++] = ms;
}

std::int64_t SubscriberInstance::AverageHandlerTime() const {
    // The position is 0 only before the first record, so this returns the initial 10; after
    // records of 40 and then 7 it returns 7.
    if (handlerTimesPos_ == 0) {
        return handlerTimes_.front();
    }
    const auto end = handlerTimes_.begin() + static_cast<std::ptrdiff_t>(handlerTimesPos_);
    return std::accumulate(handlerTimes_.begin(), end, std::int64_t{0}) / static_cast<std::int64_t>(handlerTimesPos_);
}

}  // namespace Zembrix::Kzp::Em
