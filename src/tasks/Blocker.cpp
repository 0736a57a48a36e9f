#include "tasks/Blocker.h"

#include <exception>

#include "logger/Log.h"
#include "tasks/Service.h"

namespace Zembrix::Kzp::Tmgr {
namespace {
constexpr const char* kChannel = "TMSProxy";
}

Blocker::Blocker(std::string issue, Id taskId, Id activityId)
    : taskId_(taskId), activityId_(activityId), issue_(std::move(issue)) {}

Blocker::Blocker(const Blocker& other) {
    std::lock_guard lock(other.mutex_);
    uuid_ = other.uuid_;
    id_ = other.id_;
    taskId_ = other.taskId_;
    activityId_ = other.activityId_;
    issue_ = other.issue_;
    solution_ = other.solution_;
    resolved_ = other.resolved_;
}

Blocker& Blocker::operator=(const Blocker& other) {
    if (this != &other) {
        std::scoped_lock lock(mutex_, other.mutex_);
        uuid_ = other.uuid_;
        id_ = other.id_;
        taskId_ = other.taskId_;
        activityId_ = other.activityId_;
        issue_ = other.issue_;
        solution_ = other.solution_;
        resolved_ = other.resolved_;
    }
    return *this;
}

std::string Blocker::GetUUID() const {
    std::lock_guard lock(mutex_);
    return uuid_;
}

Id Blocker::GetId() const {
    std::lock_guard lock(mutex_);
    return id_;
}

Id Blocker::GetTaskId() const {
    std::lock_guard lock(mutex_);
    return taskId_;
}

Id Blocker::GetActivityId() const {
    std::lock_guard lock(mutex_);
    return activityId_;
}

std::string Blocker::GetIssue() const {
    std::lock_guard lock(mutex_);
    return issue_;
}

std::string Blocker::GetSolution() const {
    std::lock_guard lock(mutex_);
    return solution_;
}

bool Blocker::IsResolved() const {
    std::lock_guard lock(mutex_);
    return resolved_;
}

void Blocker::SetUUID(std::string uuid) {
    std::lock_guard lock(mutex_);
    uuid_ = std::move(uuid);
}

void Blocker::SetId(Id id) {
    std::lock_guard lock(mutex_);
    id_ = id;
}

void Blocker::SetTaskId(Id id) {
    std::lock_guard lock(mutex_);
    taskId_ = id;
}

void Blocker::SetActivityId(Id id) {
    std::lock_guard lock(mutex_);
    activityId_ = id;
}

void Blocker::SetIssue(std::string issue) {
    std::lock_guard lock(mutex_);
    issue_ = std::move(issue);
}

void Blocker::SetSolution(std::string solution) {
    std::lock_guard lock(mutex_);
    solution_ = std::move(solution);
}

void Blocker::SetResolved(bool resolved) {
    std::lock_guard lock(mutex_);
    resolved_ = resolved;
}

void Blocker::Resolve(std::string solution) {
    std::lock_guard lock(mutex_);
    solution_ = std::move(solution);
    resolved_ = true;
}

bool Blocker::operator==(const Blocker& other) const {
    // Each side is read under its own lock, never both at once, so that two
    // threads comparing the same pair in opposite orders cannot deadlock.
    const Id id = GetId();
    const Id otherId = other.GetId();
    if (id != -1 && otherId != -1) {
        return id == otherId;
    }
    return GetUUID() == other.GetUUID();
}

BlockerCollection::BlockerCollection(std::shared_ptr<const Service> service) : service_(std::move(service)) {}

std::shared_ptr<Blocker> BlockerCollection::AddBlocker(Blocker blocker) {
    if (blocker.GetId() == -1 || blocker.GetUUID().empty()) {
        if (!service_) {
            KZP_LOG(kChannel, debug) << "Blocker not posted: no service";
            return {};
        }
        try {
            service_->PostBlocker(blocker);
        } catch (const std::exception& e) {
            KZP_LOG(kChannel, debug) << "Blocker not posted: " << e.what();
            return {};
        }
    }
    auto kept = std::make_shared<Blocker>(std::move(blocker));
    std::lock_guard lock(mutex_);
    blockers_.push_back(kept);
    return kept;
}

std::size_t BlockerCollection::DeleteBlocker(const Blocker& blocker) {
    std::shared_ptr<Blocker> found;
    Id id = -1;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : blockers_) {
            if (*entry == blocker) {
                found = entry;
                id = entry->GetId();
                break;
            }
        }
    }
    if (!found || !service_) {
        return 0;
    }
    try {
        service_->DeleteBlocker(id);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, debug) << "Blocker " << id << " not deleted: " << e.what();
        return 0;
    }
    std::lock_guard lock(mutex_);
    *found = Blocker();
    return 1;
}

std::size_t BlockerCollection::DeleteResolvedBlockers() {
    std::vector<Blocker> resolved;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : blockers_) {
            if (entry->IsResolved()) {
                resolved.push_back(*entry);
            }
        }
    }
    for (const auto& blocker : resolved) {
        DeleteBlocker(blocker);
    }
    return resolved.size();
}

void BlockerCollection::ResolveBlockers(const std::vector<std::shared_ptr<Blocker>>& resolved) {
    std::lock_guard lock(mutex_);
    for (auto& entry : blockers_) {
        for (const auto& candidate : resolved) {
            if (candidate && *candidate == *entry) {
                entry->Resolve(candidate->GetSolution());
                break;
            }
        }
    }
}

std::vector<std::shared_ptr<Blocker>> BlockerCollection::GetBlockers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Blocker>> registered;
    for (const auto& entry : blockers_) {
        if (entry->GetId() != -1) {
            // Snapshots: the heartbeat thread may resolve the entries meanwhile.
            registered.push_back(std::make_shared<Blocker>(*entry));
        }
    }
    return registered;
}

}  // namespace Zembrix::Kzp::Tmgr
