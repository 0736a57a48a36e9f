#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/DomainError.h"
#include "tasks/Activity.h"
#include "tasks/Blocker.h"
#include "tasks/Heartbeat.h"
#include "tasks/Task.h"

namespace Trune {
class Timer;
}

namespace Zembrix::Kzp::Tmgr {

class Service;

// A task that this agent executes, with its run-time flags, activities,
// blockers and warnings. Held by shared ownership by whoever runs it.
class AssignedTask : public Task {
public:
    enum TaskCancelReason : std::int32_t { BY_USER = 0, ON_SERVICE_STOP = 1, ON_POLICY_UPDATE = 2 };

    AssignedTask(Task&& task, std::shared_ptr<const Service> service);
    explicit AssignedTask(Task&& task);
    ~AssignedTask() override;

    bool IsStarted() const { return started_; }
    bool IsRestarted() const { return restarted_; }
    bool IsCompleted() const { return completed_; }
    bool IsCancelled() const { return cancelled_; }
    TaskCancelReason GetCancelReason() const { return cancelReason_; }
    bool IsCancelledByUser() const { return cancelled_ && cancelReason_ == BY_USER; }
    std::uint16_t GetCurrentProgress() const { return progress_.current; }
    std::shared_ptr<const Service> GetService() const { return service_; }

    // Marks started without a request (the service reported the task started).
    void MarkStarted() { started_ = true; }

    BlockerCollection& Blockers() { return blockers_; }

    struct AddActivityResult {
        std::optional<std::string> error;  // absent on success
        std::optional<std::int32_t> serviceErrorCode;
        std::shared_ptr<Activity> activity;
    };

    // The reporting operations log a failure and return: the flag or value
    // they were to change stays as it was, which is how callers learn the
    // outcome. Exceptions outside std::exception pass through.
    void SetStarted();
    void SetRestarted() { restarted_ = true; }
    void SetProgress(std::uint32_t progress);
    // At most once, and only after a start. Stops the heartbeat timer
    // afterwards, whether the service took the completion or not; so it must
    // not be called from a heartbeat callback.
    void SetCompleted(std::shared_ptr<ExecutionResult> result);
    void SetCompleted(ErrorCode code, Err::DomainError error, std::string payload);
    // The first reason stays; nothing is sent.
    void SetCanceled(TaskCancelReason reason);

    void AddWarning(Err::DomainError warning);
    std::vector<Err::DomainError> GetWarnings() const;

    AddActivityResult AddActivity(const std::string& type, const ContextMap& context);
    // With refresh, replaces the list by the service's (failures pass through).
    std::vector<std::shared_ptr<Activity>> GetActivities(bool refresh);

    std::shared_ptr<Blocker> AddBlocker(const std::string& issue);
    bool DeleteBlocker(const Blocker& blocker);
    std::size_t DeleteResolvedBlockers();
    // The task's own blockers, then each activity's.
    std::vector<std::shared_ptr<Blocker>> GetBlockers() const;

    // One heartbeat; its answer may cancel the task (BY_USER) and resolve
    // blockers. Never throws a std::exception: a failure gives an empty answer.
    Heartbeat MakeHeartbeat();
    // Heartbeats every `period` on a timer of the task's own, the first one a
    // period from now; replaces an earlier timer. The callback runs on the
    // timer's thread with the task's lock held: it must not complete the
    // task, refresh its activities or call HeartbeatEvery.
    void HeartbeatEvery(std::chrono::nanoseconds period, std::function<void(const Heartbeat&)> callback);

protected:
    void HeartbeatTick(const std::function<void(const Heartbeat&)>& callback);
    void StopHeartbeatTimer();
    std::vector<std::shared_ptr<Activity>> ActivitiesSnapshot() const;

    std::atomic<bool> started_{false};
    std::atomic<bool> restarted_{false};
    std::atomic<bool> completed_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<TaskCancelReason> cancelReason_{ON_SERVICE_STOP};
    // Keeps a cancellation and a heartbeat's from interleaving their reason
    // and flag.
    std::mutex cancelMutex_;
    std::shared_ptr<const Service> service_;
    std::vector<std::shared_ptr<Activity>> activities_;
    BlockerCollection blockers_;
    std::vector<Err::DomainError> warnings_;
    mutable std::mutex warningsMutex_;
    // Serialises completion, the refresh of the activities and heartbeat
    // ticks.
    mutable std::mutex mutex_;
    // Guards the activity list alone, held only for a copy or a change, so
    // that a heartbeat callback may still add activities.
    mutable std::mutex activitiesMutex_;
    // Guards the timer handle only; never held while a timer is joined.
    std::mutex timerMutex_;
    std::unique_ptr<Trune::Timer> timer_;
};

// "BY_USER", "ON_SERVICE_STOP", "ON_POLICY_UPDATE"; any other value throws
// std::out_of_range "Unknown TaskCancelReason value <n>".
std::ostream& operator<<(std::ostream& stream, AssignedTask::TaskCancelReason reason);

}  // namespace Zembrix::Kzp::Tmgr
