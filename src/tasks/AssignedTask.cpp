/*
 * Builds an assigned task from a plain task, with or without a service, and tears it down with its
 * heartbeat timer stopped first. It also prints a cancel reason by its name.
 */
#include "tasks/AssignedTask.h"

#include <map>
#include <stdexcept>
#include <string>

#include "tasks/Service.h"
#include "tasks/Timer.h"

namespace Zembrix::Kzp::Tmgr {

// The task and its own blocker collection share one service, so the task's blockers are posted and
// deleted through the same service as its reports.
AssignedTask::AssignedTask(Task&& task, std::shared_ptr<const Service> service)
    : Task(std::move(task)), service_(service), blockers_(service) {}

// The blocker collection gets no service here: a blocker added without an id or uuid is logged and
// not kept, and deletions send nothing.
AssignedTask::AssignedTask(Task&& task) : Task(std::move(task)), blockers_(nullptr) {}

AssignedTask::~AssignedTask() {
    // The heartbeat tick holds a plain pointer to the task: the timer goes
    // before anything else of the task.
    StopHeartbeatTimer();
}

std::ostream& operator<<(std::ostream& stream, AssignedTask::TaskCancelReason reason) {
    // The table is keyed by the integer value, so a cast from any other number (for example 7)
    // finds no entry and throws instead of printing something.
    static const std::map<std::int32_t, const char*> kNames = {
        {AssignedTask::BY_USER, "BY_USER"},
        {AssignedTask::ON_SERVICE_STOP, "ON_SERVICE_STOP"},
        {AssignedTask::ON_POLICY_UPDATE, "ON_POLICY_UPDATE"},
    };
    const auto found = kNames.find(static_cast<std::int32_t>(reason));
    if (found == kNames.end()) {
        throw std::out_of_range("Unknown TaskCancelReason value " + std::to_string(static_cast<std::int32_t>(reason)));
    }
    return stream << found->second;
}

}  // namespace Zembrix::Kzp::Tmgr
