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

bool Blocker::operator==(const Blocker& other) const {
    if (id_ != -1 && other.id_ != -1) {
        return id_ == other.id_;
    }
    return uuid_ == other.uuid_;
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
                entry->SetResolved(true);
                entry->SetSolution(candidate->GetSolution());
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
