/*
 * Holds one workflow's identity, type, state, progress, warnings, completion and result, plus the
 * service it is bound to. Only the progress pair is guarded by the mutex, and only the started and
 * completed flags are atomic; every other field is a plain member with no lock of its own. Bind
 * sets the started flag together with the service.
 */
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/DomainError.h"
#include "tasks/ExecutionResult.h"
#include "tasks/Task.h"

namespace Zembrix::Kzp::Tmgr {

class Service;

// A group of tasks on the service.
class Workflow {
public:
    Workflow() = default;
    // The type comes first in the arguments, but members are initialised in declaration order, so
    // uuid_ is set before type_.
    Workflow(std::string type, std::string uuid) : uuid_(std::move(uuid)), type_(std::move(type)) {}

    State GetState() const { return state_; }
    Id GetId() const { return id_; }
    std::string GetUUID() const { return uuid_; }
    std::string GetType() const { return type_; }
    Progress GetProgress() const {
        // Copies the pair under the lock so a concurrent SetProgressValues is never seen
        // half-written.
        std::lock_guard lock(mutex_);
        return progress_;
    }
    bool IsStarted() const { return started_; }
    bool IsCompleted() const { return completed_; }
    std::shared_ptr<ExecutionResult> GetExecutionResult() const { return result_; }
    std::shared_ptr<const Service> GetService() const { return service_; }

    void SetState(State state) { state_ = state; }
    void SetId(Id id) { id_ = id; }
    void SetUUID(std::string uuid) { uuid_ = std::move(uuid); }
    void SetType(std::string type) { type_ = std::move(type); }
    void SetProgressValues(std::uint16_t current, std::uint16_t total) {
        std::lock_guard lock(mutex_);
        progress_ = {current, total};
    }
    void SetExecutionResult(std::shared_ptr<ExecutionResult> result) { result_ = std::move(result); }
    // Nothing unless started and not completed; failures pass through.
    void SetProgress(std::uint32_t value);
    void SetCompleted(ErrorCode code, Err::DomainError error, std::string payload);
    void AddWarning(Err::DomainError warning) { warnings_.push_back(std::move(warning)); }

    // Binds the workflow to the service that reported it and marks it started.
    void Bind(std::shared_ptr<const Service> service) {
        service_ = std::move(service);
        started_ = true;
    }

private:
    // Mutable so the const GetProgress can lock it; it guards progress_ alone.
    mutable std::mutex mutex_;
    std::shared_ptr<const Service> service_;
    std::vector<Err::DomainError> warnings_;
    State state_ = State::none;
    std::string uuid_;
    // Stays -1 until SetId assigns an id.
    Id id_ = -1;
    std::string type_;
    Progress progress_;
    std::atomic<bool> completed_{false};
    std::atomic<bool> started_{false};
    std::shared_ptr<ExecutionResult> result_;
};

}  // namespace Zembrix::Kzp::Tmgr
