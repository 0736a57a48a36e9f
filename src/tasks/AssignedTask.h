#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "common/DomainError.h"
#include "tasks/Activity.h"
#include "tasks/Blocker.h"
#include "tasks/Task.h"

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
    std::vector<std::shared_ptr<Blocker>> GetBlockers() const { return blockers_.GetBlockers(); }

protected:
    std::atomic<bool> started_{false};
    std::atomic<bool> restarted_{false};
    std::atomic<bool> completed_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<TaskCancelReason> cancelReason_{ON_SERVICE_STOP};
    std::shared_ptr<const Service> service_;
    std::vector<std::shared_ptr<Activity>> activities_;
    BlockerCollection blockers_;
    std::vector<Err::DomainError> warnings_;
    std::mutex warningsMutex_;
    std::mutex mutex_;
};

// "BY_USER", "ON_SERVICE_STOP", "ON_POLICY_UPDATE"; any other value throws
// std::out_of_range "Unknown TaskCancelReason value <n>".
std::ostream& operator<<(std::ostream& stream, AssignedTask::TaskCancelReason reason);

}  // namespace Zembrix::Kzp::Tmgr
