// What a running task reports to the service, and its heartbeats.
#include <exception>
#include <sstream>
#include <stdexcept>

#include "common/StringUtils.h"
#include "logger/Log.h"
#include "tasks/AssignedTask.h"
#include "tasks/Service.h"
#include "tasks/Timer.h"
#include "tasks/Workflow.h"

namespace Zembrix::Kzp::Tmgr {
namespace {
constexpr const char* kChannel = "Task";

// This goes through operator<<, so a reason outside the three named values throws
// std::out_of_range here.
std::string ReasonName(AssignedTask::TaskCancelReason reason) {
    std::ostringstream text;
    text << reason;
    return text.str();
}
}  // namespace

void AssignedTask::SetStarted() {
    if (started_) {
        return;
    }
    // started_ is set only after PutTaskStarted returns. If it throws a std::exception, the flag
    // stays false and a later call tries again.
    try {
        service_->PutTaskStarted(id_);
        started_ = true;
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to set started task. " << e.what();
    }
}

void AssignedTask::SetProgress(std::uint32_t progress) {
    // Progress is sent only between a start and a completion. Outside that window the value is
    // dropped without a request.
    if (!started_ || completed_) {
        return;
    }
    try {
        service_->PutTaskProgress(id_, progress);
        // The local copy is narrowed to std::uint16_t and is written only after the service took
        // the value, so a failed request leaves the old progress.
        progress_.current = static_cast<std::uint16_t>(progress);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to set progress. " << e.what();
    }
}

void AssignedTask::SetCompleted(ErrorCode code, Err::DomainError error, std::string payload) {
    // Wraps the three parts in a shared ExecutionResult and then goes through the same checks and
    // lock as the other overload.
    SetCompleted(std::make_shared<ExecutionResult>(code, std::move(error), std::move(payload)));
}

void AssignedTask::SetCompleted(std::shared_ptr<ExecutionResult> result) {
    // This is a quick check without the lock. The real guard against a double completion is the
    // re-check under mutex_.
    if (!started_ || completed_) {
        return;
    }
    try {
        std::lock_guard lock(mutex_);
        // A completion that raced with this one under the lock sends nothing.
        if (!completed_) {
            // The service call comes first. If it throws, result_, both flags and the activities
            // stay as they were, and the catch below only logs.
            service_->PutTaskCompleted(id_, *result, GetWarnings());
            result_ = result;
            completed_ = true;
            // Clearing started_ makes later SetProgress, MakeHeartbeat and HeartbeatEvery calls
            // return early.
            started_ = false;
            // The loop runs over a copy of the list, so activitiesMutex_ is not held while each
            // activity is completed.
            for (const auto& activity : ActivitiesSnapshot()) {
                activity->MakeCompleted();
            }
        }
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to complete the task. " << Utils::PeerText(e.what());
    }
    // Outside the task's lock: a tick waiting for it must be able to finish
    // before its thread is joined.
    StopHeartbeatTimer();
}

void AssignedTask::SetCanceled(TaskCancelReason reason) {
    const std::string name = ReasonName(reason);  // an unknown reason throws before anything changes
    KZP_LOG(kChannel, info) << "Marking task (" << id_ << ") as cancelled with reason: " << name;
    {
        // The reason goes in before the flag: whoever sees the task
        // cancelled reads why.
        std::lock_guard lock(cancelMutex_);
        // Only the first cancellation stores its reason and returns. A second one leaves the
        // reason as it is and falls through to the warning.
        if (!cancelled_) {
            cancelReason_ = reason;
            cancelled_ = true;
            return;
        }
    }
    KZP_LOG(kChannel, warning) << "Task is already cancelled with cancel reason: " << ReasonName(cancelReason_);
}

void AssignedTask::AddWarning(Err::DomainError warning) {
    std::lock_guard lock(warningsMutex_);
    warnings_.push_back(std::move(warning));
}

// Returns a copy, so callers such as SetCompleted can send the warnings without holding
// warningsMutex_.
std::vector<Err::DomainError> AssignedTask::GetWarnings() const {
    std::lock_guard lock(warningsMutex_);
    return warnings_;
}

AssignedTask::AddActivityResult AssignedTask::AddActivity(const std::string& type, const ContextMap& context) {
    // Every activity starts with progress settings {true, 100} and is bound to the task's service
    // before it is posted, so its own reports use that service.
    auto activity = std::make_shared<Activity>(type, id_, ProgressSettings{true, 100}, context);
    activity->Bind(service_);
    try {
        service_->PostActivity(*activity);
    } catch (const ServiceException::Exception& e) {
        KZP_LOG(kChannel, error) << "Failed to add an activity to the task with TMGR Service error: " << e.what();
        return {ServiceException::ServiceErrCodeToString(e.Code()), static_cast<std::int32_t>(e.Code()), nullptr};
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to add an activity to the task: " << e.what();
        return {std::string(e.what()), std::nullopt, nullptr};
    }
    // The successful post counts as the start, so the activity is marked started without another
    // request. Only then is it added to the list.
    activity->MarkStarted();
    std::lock_guard lock(activitiesMutex_);
    activities_.push_back(activity);
    return {std::nullopt, std::nullopt, activity};
}

std::vector<std::shared_ptr<Activity>> AssignedTask::ActivitiesSnapshot() const {
    std::lock_guard lock(activitiesMutex_);
    return activities_;
}

std::vector<std::shared_ptr<Activity>> AssignedTask::GetActivities(bool refresh) {
    if (refresh) {
        // mutex_ is held for the whole refresh, so it cannot interleave with a completion or a
        // heartbeat tick. A throwing GetTaskActivities leaves the old list and propagates to the
        // caller.
        std::lock_guard lock(mutex_);
        auto fetched = service_->GetTaskActivities(id_);
        std::vector<std::shared_ptr<Activity>> activities;
        activities.reserve(fetched.size());
        for (auto& activity : fetched) {
            activities.emplace_back(std::move(activity));
        }
        // activitiesMutex_ is taken inside mutex_ and held only for the swap, so a heartbeat
        // callback that adds activities waits only briefly.
        std::lock_guard listLock(activitiesMutex_);
        activities_ = std::move(activities);
    }
    // The caller always gets a copy, so later additions or refreshes do not change the returned
    // vector.
    return ActivitiesSnapshot();
}

std::shared_ptr<Blocker> AssignedTask::AddBlocker(const std::string& issue) {
    // An activityId of -1 marks the blocker as the task's own. An empty pointer means the post was
    // refused or there was no service.
    return blockers_.AddBlocker(Blocker(issue, id_, -1));
}

bool AssignedTask::DeleteBlocker(const Blocker& blocker) {
    // The task's own blockers are tried first. The first activity that deletes a match ends the
    // search, so each call removes at most one blocker.
    if (blockers_.DeleteBlocker(blocker) > 0) {
        return true;
    }
    for (const auto& activity : GetActivities(false)) {
        if (activity->DeleteBlocker(blocker)) {
            return true;
        }
    }
    return false;
}

std::size_t AssignedTask::DeleteResolvedBlockers() {
    // The sum counts resolved entries found, not successful deletions. For example, three resolved
    // entries with one failed delete still add 3.
    std::size_t count = blockers_.DeleteResolvedBlockers();
    for (const auto& activity : GetActivities(false)) {
        count += activity->DeleteResolvedBlockers();
    }
    return count;
}

std::vector<std::shared_ptr<Blocker>> AssignedTask::GetBlockers() const {
    auto blockers = blockers_.GetBlockers();
    // Only registered blockers (those with an id) appear: the task's first, then each activity's
    // in list order.
    for (const auto& activity : ActivitiesSnapshot()) {
        auto own = activity->GetBlockers();
        blockers.insert(blockers.end(), own.begin(), own.end());
    }
    return blockers;
}

Heartbeat AssignedTask::MakeHeartbeat() {
    // Before a start, or after a completion (which clears started_), no request is sent and an
    // empty Heartbeat is returned.
    if (!started_) {
        return {};
    }
    try {
        Heartbeat heartbeat = service_->PostHeartbeat(id_);
        if (heartbeat.mustCancel) {
            KZP_LOG(kChannel, info) << "Task (" << id_ << ") was cancelled by user";
            // Every such answer wins over an earlier reason: the service has
            // the last word on why the task ends.
            std::lock_guard lock(cancelMutex_);
            cancelReason_ = BY_USER;
            cancelled_ = true;
        }
        // The same resolved list is applied to the task's collection and to every activity's. Each
        // collection marks only its own entries that match by id, or by uuid when an id is
        // missing.
        blockers_.ResolveBlockers(heartbeat.resolvedBlockers);
        for (const auto& activity : ActivitiesSnapshot()) {
            activity->ResolveBlockers(heartbeat.resolvedBlockers);
        }
        return heartbeat;
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to make heartbeat. " << e.what();
    }
    // A failed request, or a failure while applying the answer, gives an empty Heartbeat. A
    // cancellation set just before such a failure stays set.
    return {};
}

void AssignedTask::HeartbeatTick(const std::function<void(const Heartbeat&)>& callback) {
    // mutex_ makes a tick wait for a completion in progress. The completed_ check after it keeps a
    // tick that lost that race from posting a heartbeat for a finished task.
    std::lock_guard lock(mutex_);
    if (completed_) {
        return;
    }
    const Heartbeat heartbeat = MakeHeartbeat();
    // An empty std::function is accepted: the heartbeat is still sent, but nobody is told of its
    // answer.
    if (callback) {
        callback(heartbeat);
    }
}

void AssignedTask::HeartbeatEvery(std::chrono::nanoseconds period, std::function<void(const Heartbeat&)> callback) {
    if (!started_) {
        return;
    }
    // The new timer is built before the old one is stopped. StopHeartbeatTimer destroys the old
    // timer outside timerMutex_, so a tick already running can finish first.
    auto timer = std::make_unique<Trune::Timer>();
    StopHeartbeatTimer();
    // A plain pointer: the task owns the timer and stops it before it goes,
    // so the tick never keeps the task alive nor joins its own thread.
    timer->schedule_every(period, [this, callback = std::move(callback)] { HeartbeatTick(callback); });
    std::lock_guard lock(timerMutex_);
    timer_ = std::move(timer);
}

void AssignedTask::StopHeartbeatTimer() {
    // The handle is moved out under timerMutex_ and destroyed after the lock is released. Calling
    // this again, or when no timer was ever set, only resets an empty pointer.
    std::unique_ptr<Trune::Timer> timer;
    {
        std::lock_guard lock(timerMutex_);
        timer = std::move(timer_);
    }
    timer.reset();
}

void Workflow::SetProgress(std::uint32_t value) {
    // Here there is no try block, unlike the task's version: a failing PutWorkflowProgress
    // propagates, and the stored progress stays unchanged.
    if (!started_ || completed_) {
        return;
    }
    service_->PutWorkflowProgress(id_, value);
    // Only the local write is under mutex_; the service request goes out without it.
    std::lock_guard lock(mutex_);
    progress_.current = static_cast<std::uint16_t>(value);
}

void Workflow::SetCompleted(ErrorCode code, Err::DomainError error, std::string payload) {
    if (!started_ || completed_) {
        return;
    }
    auto result = std::make_shared<ExecutionResult>(code, std::move(error), std::move(payload));
    // result_ and completed_ change only after the service has accepted the completion, so a
    // throwing request leaves the workflow uncompleted.
    service_->PutWorkflowCompleted(id_, *result, warnings_);
    result_ = result;
    completed_ = true;
}

}  // namespace Zembrix::Kzp::Tmgr
