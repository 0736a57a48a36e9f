/*
 * Tracks one activity's life on the service: SetStarted, then SetProgress, then SetCompleted, each
 * reported through service_, with calls out of that order ignored. Without a service, each of
 * these only logs. An activity still in state assigned refuses start and blockers with
 * std::logic_error. Warnings and the lazily created blocker collection are each guarded by their
 * own mutex, separate from the completion mutex.
 */
#include "tasks/Activity.h"

#include <exception>
#include <stdexcept>

#include "logger/Log.h"
#include "tasks/Service.h"

namespace Zembrix::Kzp::Tmgr {
namespace {
constexpr const char* kChannel = "Activity";

// Only the assigned state is refused; every other state passes.
void RefuseUnregistered(State state) {
    if (state == State::assigned) {
        throw std::logic_error("Activity is not registered on TMS");
    }
}
}  // namespace

Activity::Activity(std::shared_ptr<const Service> service) : service_(std::move(service)) {}

// This constructor leaves service_ empty, so starting, progress, completion and blockers only log.
Activity::Activity(std::string name, Id taskId, ProgressSettings progress, ContextMap context)
    : TaskBase(std::move(name), {}, nullptr, nullptr, progress, -1, {}, std::move(context)), taskId_(taskId) {}

std::optional<ServiceException::ErrCode> Activity::SetStarted() {
    RefuseUnregistered(state_);
    // A second call after a successful start sends nothing.
    if (started_) {
        return std::nullopt;
    }
    if (!service_) {
        KZP_LOG(kChannel, debug) << "Activity[" << id_ << "] has no service; not started";
        return std::nullopt;
    }
    try {
        service_->PutActivityStarted(id_);
        started_ = true;
    } catch (const ServiceException::Exception& e) {
        KZP_LOG(kChannel, error) << "Failed to start activity[" << id_ << "] with TMGR Service error: " << e.what();
        // Only service errors return their code; other failures return nullopt and leave started_
        // false, so a later call tries again.
        return e.Code();
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to start activity[" << id_ << "]: " << e.what();
    }
    return std::nullopt;
}

void Activity::SetProgress(std::uint32_t value) {
    if (!started_ || completed_) {
        return;
    }
    if (!service_) {
        KZP_LOG(kChannel, debug) << "Activity[" << id_ << "] has no service; progress not sent";
        return;
    }
    try {
        // The service receives the full value, but the stored progress is truncated to 16 bits:
        // 70000 is stored as 4464.
        service_->PutActivityProgress(id_, value);
        // The stored progress changes only after the service has accepted the value.
        progress_.current = static_cast<std::uint16_t>(value);
    } catch (const std::exception&) {
        // The caller may report again; the stored progress stays.
    }
}

void Activity::SetCompleted(std::shared_ptr<ExecutionResult> result) {
    if (!started_ || completed_) {
        return;
    }
    if (!result) {
        KZP_LOG(kChannel, debug) << "Activity[" << id_ << "] completion without a result; not sent";
        return;
    }
    if (!service_) {
        KZP_LOG(kChannel, debug) << "Activity[" << id_ << "] has no service; completion not sent";
        return;
    }
    // The checks above run without the lock; the second completed_ check under it keeps two
    // concurrent callers from both sending.
    std::lock_guard lock(completionMutex_);
    if (completed_) {
        return;
    }
    try {
        service_->PutActivityCompleted(id_, *result, GetWarnings());
    } catch (const std::exception&) {
        // Left started, so a later call sends the completion again.
        return;
    }
    result_ = std::move(result);
    started_ = false;
    // From here on, progress and completion calls are ignored.
    completed_ = true;
}

void Activity::SetCompleted(ErrorCode code, Err::DomainError error, std::string payload) {
    SetCompleted(std::make_shared<ExecutionResult>(code, std::move(error), std::move(payload)));
}

// Marks the activity completed locally without telling the service.
void Activity::MakeCompleted() {
    started_ = false;
    completed_ = true;
}

void Activity::AddWarning(Err::DomainError warning) {
    std::lock_guard lock(warningsMutex_);
    warnings_.push_back(std::move(warning));
}

std::vector<Err::DomainError> Activity::GetWarnings() const {
    std::lock_guard lock(warningsMutex_);
    // Returns a copy, so callers never touch the vector outside the lock.
    return warnings_;
}

BlockerCollection* Activity::Collection() const {
    std::lock_guard lock(blockersMutex_);
    // The pointer is used after the lock is released; the code shown here creates blockers_ but
    // never resets it.
    return blockers_.get();
}

std::shared_ptr<Blocker> Activity::AddBlocker(const std::string& issue) {
    RefuseUnregistered(state_);
    if (!service_) {
        KZP_LOG(kChannel, debug) << "Activity[" << id_ << "] has no service; blocker not added";
        return {};
    }
    BlockerCollection* collection = nullptr;
    {
        std::lock_guard lock(blockersMutex_);
        if (!blockers_) {
            // Created on the first blocker, sharing the activity's service.
            blockers_ = std::make_unique<BlockerCollection>(service_);
        }
        collection = blockers_.get();
    }
    return collection->AddBlocker(Blocker(issue, taskId_, id_));
}

std::vector<std::shared_ptr<Blocker>> Activity::GetBlockers() const {
    auto* collection = Collection();
    return collection ? collection->GetBlockers() : std::vector<std::shared_ptr<Blocker>>{};
}

bool Activity::DeleteBlocker(const Blocker& blocker) {
    auto* collection = Collection();
    // True only when exactly one blocker was removed.
    return collection && collection->DeleteBlocker(blocker) == 1;
}

std::size_t Activity::DeleteResolvedBlockers() {
    auto* collection = Collection();
    // Zero when no blocker was ever added.
    return collection ? collection->DeleteResolvedBlockers() : 0;
}

void Activity::ResolveBlockers(const std::vector<std::shared_ptr<Blocker>>& resolved) {
    if (auto* collection = Collection()) {
        collection->ResolveBlockers(resolved);
    }
}

}  // namespace Zembrix::Kzp::Tmgr
