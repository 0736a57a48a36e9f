#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tasks/TaskEnums.h"

namespace Zembrix::Kzp::Tmgr {

class Service;

// An issue that keeps a task or an activity from going on until it is
// resolved on the service side. The collection hands out its own entries, and
// the heartbeat thread resolves (and a deletion blanks) them while the task's
// worker reads them, so every field is read and written under the blocker's
// own lock.
class Blocker {
public:
    Blocker() = default;
    // `activityId` -1: the blocker belongs to the task itself.
    Blocker(std::string issue, Id taskId, Id activityId);
    Blocker(const Blocker& other);
    Blocker& operator=(const Blocker& other);

    std::string GetUUID() const;
    Id GetId() const;
    Id GetTaskId() const;
    Id GetActivityId() const;
    std::string GetIssue() const;
    std::string GetSolution() const;
    bool IsResolved() const;

    void SetUUID(std::string uuid);
    void SetId(Id id);
    void SetTaskId(Id id);
    void SetActivityId(Id id);
    void SetIssue(std::string issue);
    void SetSolution(std::string solution);
    void SetResolved(bool resolved);
    // Solution and flag in one step: whoever sees the blocker resolved also
    // sees its solution.
    void Resolve(std::string solution);

    // By id when both have one, otherwise by uuid.
    bool operator==(const Blocker& other) const;

private:
    struct Fields {
        std::string uuid;
        Id id = -1;
        Id taskId = -1;
        Id activityId = -1;
        std::string issue;
        std::string solution;
        bool resolved = false;
    };

    Fields Snapshot() const;
    template <typename T>
    T Read(T Fields::*member) const {
        std::lock_guard lock(mutex_);
        return fields_.*member;
    }
    template <typename T>
    void Write(T Fields::*member, T value) {
        std::lock_guard lock(mutex_);
        fields_.*member = std::move(value);
    }

    mutable std::mutex mutex_;
    Fields fields_;
};

// The blockers of one task or activity, kept in step with the service. The
// task's worker and its heartbeat thread both reach a collection, so every
// operation holds the collection's lock; service requests go out without it.
class BlockerCollection {
public:
    explicit BlockerCollection(std::shared_ptr<const Service> service);

    // Posts a blocker that lacks an id or uuid; a refused post keeps nothing
    // and gives an empty pointer.
    std::shared_ptr<Blocker> AddBlocker(Blocker blocker);
    // 1 when a matching blocker was deleted on the service, else 0.
    std::size_t DeleteBlocker(const Blocker& blocker);
    // The number of resolved entries, whether or not their deletion succeeded.
    std::size_t DeleteResolvedBlockers();
    void ResolveBlockers(const std::vector<std::shared_ptr<Blocker>>& resolved);
    // Snapshots of the registered blockers (id set), in collection order.
    std::vector<std::shared_ptr<Blocker>> GetBlockers() const;

private:
    std::shared_ptr<const Service> service_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Blocker>> blockers_;
};

}  // namespace Zembrix::Kzp::Tmgr
