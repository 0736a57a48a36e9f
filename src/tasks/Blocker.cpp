/*
 * Implements blockers whose fields all sit in one struct behind a per-object mutex, plus a
 * collection that keeps shared blocker entries in step with the service. Copies take a locked
 * snapshot of the source. Equality compares ids when both are set and uuids otherwise. The
 * collection posts unregistered blockers when they are added, deletes on the service before
 * blanking the local entry, and applies resolutions from heartbeat answers, with service requests
 * made outside the collection's lock.
 */
#include "tasks/Blocker.h"

#include <exception>

#include "logger/Log.h"
#include "tasks/Service.h"

namespace Zembrix::Kzp::Tmgr {
namespace {
constexpr const char* kChannel = "TMSProxy";
}

Blocker::Blocker(std::string issue, Id taskId, Id activityId) {
    fields_.taskId = taskId;
    fields_.activityId = activityId;
    fields_.issue = std::move(issue);
}

// Only the source's lock is taken, to copy its fields. The new object gets its own fresh mutex.
Blocker::Blocker(const Blocker& other) : fields_(other.Snapshot()) {}

Blocker& Blocker::operator=(const Blocker& other) {
    if (this != &other) {
        // Copied first, so that the two locks are never held together.
        Fields copy = other.Snapshot();
        std::lock_guard lock(mutex_);
        fields_ = std::move(copy);
    }
    return *this;
}

Blocker::Fields Blocker::Snapshot() const {
    std::lock_guard lock(mutex_);
    return fields_;
}

std::string Blocker::GetUUID() const { return Read(&Fields::uuid); }
Id Blocker::GetId() const { return Read(&Fields::id); }
Id Blocker::GetTaskId() const { return Read(&Fields::taskId); }
Id Blocker::GetActivityId() const { return Read(&Fields::activityId); }
std::string Blocker::GetIssue() const { return Read(&Fields::issue); }
std::string Blocker::GetSolution() const { return Read(&Fields::solution); }
bool Blocker::IsResolved() const { return Read(&Fields::resolved); }

void Blocker::SetUUID(std::string uuid) { Write(&Fields::uuid, std::move(uuid)); }
void Blocker::SetId(Id id) { Write(&Fields::id, id); }
void Blocker::SetTaskId(Id id) { Write(&Fields::taskId, id); }
void Blocker::SetActivityId(Id id) { Write(&Fields::activityId, id); }
void Blocker::SetIssue(std::string issue) { Write(&Fields::issue, std::move(issue)); }
void Blocker::SetSolution(std::string solution) { Write(&Fields::solution, std::move(solution)); }
void Blocker::SetResolved(bool resolved) { Write(&Fields::resolved, resolved); }

void Blocker::Resolve(std::string solution) {
    std::lock_guard lock(mutex_);
    fields_.solution = std::move(solution);
    fields_.resolved = true;
}

bool Blocker::operator==(const Blocker& other) const {
    // Each side is read under its own lock, never both at once, so that two
    // threads comparing the same pair in opposite orders cannot deadlock.
    const Id id = GetId();
    const Id otherId = other.GetId();
    // For example, ids 5 and 7 differ even when their uuids are equal, while ids -1 and 5 fall
    // back to comparing uuids.
    if (id != -1 && otherId != -1) {
        return id == otherId;
    }
    return GetUUID() == other.GetUUID();
}

BlockerCollection::BlockerCollection(std::shared_ptr<const Service> service) : service_(std::move(service)) {}

std::shared_ptr<Blocker> BlockerCollection::AddBlocker(Blocker blocker) {
    // A blocker that lacks either its id or its uuid is posted first. A blocker with both is kept
    // as it is, without a request.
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
    // The kept entry is built from the blocker after PostBlocker has seen it, and the caller
    // receives that shared entry.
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
            // The first entry equal to the argument under operator== is taken, read while the
            // collection's lock is held.
            if (*entry == blocker) {
                found = entry;
                id = entry->GetId();
                break;
            }
        }
    }
    // With no match or no service, nothing is sent and the result is 0.
    if (!found || !service_) {
        return 0;
    }
    try {
        service_->DeleteBlocker(id);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, debug) << "Blocker " << id << " not deleted: " << e.what();
        return 0;
    }
    // On success the entry stays in the list but is reset to a default blocker with id -1. That
    // drops it from GetBlockers, and every holder of the shared pointer sees it blanked.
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
    // Each entry takes the solution of the first candidate equal to it. Null candidates are
    // skipped, and candidates that match no entry are ignored.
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
        // An entry blanked by a deletion has id -1 and is left out here.
        if (entry->GetId() != -1) {
            // Snapshots: the heartbeat thread may resolve the entries meanwhile.
            registered.push_back(std::make_shared<Blocker>(*entry));
        }
    }
    return registered;
}

}  // namespace Zembrix::Kzp::Tmgr
