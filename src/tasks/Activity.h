#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/DomainError.h"
#include "tasks/Blocker.h"
#include "tasks/ServiceException.h"
#include "tasks/Task.h"

namespace Zembrix::Kzp::Tmgr {

class Service;

// A named step of one task with its own state, progress and outcome. An
// activity without a service (never posted, or its post was refused or
// answered 204) sends nothing: its reporting operations log and return.
class Activity : public TaskBase {
public:
    // A blank activity bound to `service`, as the answers parser fills it.
    explicit Activity(std::shared_ptr<const Service> service);
    Activity(std::string name, Id taskId, ProgressSettings progress, ContextMap context);

    Id GetTaskId() const { return taskId_; }
    Id GetParentActivityId() const { return parentActivityId_; }
    std::string GetDetails() const { return details_; }
    bool IsStarted() const { return started_; }
    bool IsCompleted() const { return completed_; }
    std::shared_ptr<const Service> GetService() const { return service_; }

    void SetTaskId(Id id) { taskId_ = id; }
    void SetParentActivityId(Id id) { parentActivityId_ = id; }
    void Bind(std::shared_ptr<const Service> service) { service_ = std::move(service); }
    // Marks started without a request (an answer said so).
    void MarkStarted() { started_ = true; }

    // Empty on success or when nothing was sent; the service's code when it refused.
    std::optional<ServiceException::ErrCode> SetStarted();
    void SetProgress(std::uint32_t value);
    void SetCompleted(std::shared_ptr<ExecutionResult> result);
    void SetCompleted(ErrorCode code, Err::DomainError error, std::string payload);
    void MakeCompleted();

    void AddWarning(Err::DomainError warning);
    std::vector<Err::DomainError> GetWarnings() const;

    std::shared_ptr<Blocker> AddBlocker(const std::string& issue);
    std::vector<std::shared_ptr<Blocker>> GetBlockers() const;
    bool DeleteBlocker(const Blocker& blocker);
    std::size_t DeleteResolvedBlockers();
    void ResolveBlockers(const std::vector<std::shared_ptr<Blocker>>& resolved);

private:
    BlockerCollection* Collection() const;

    Id taskId_ = -1;
    Id parentActivityId_ = -1;
    std::string details_;
    std::atomic<bool> started_{false};
    std::atomic<bool> completed_{false};
    std::shared_ptr<const Service> service_;
    mutable std::mutex blockersMutex_;
    std::unique_ptr<BlockerCollection> blockers_;
    mutable std::mutex warningsMutex_;
    std::vector<Err::DomainError> warnings_;
    std::mutex completionMutex_;
};

}  // namespace Zembrix::Kzp::Tmgr
