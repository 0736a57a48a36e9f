#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tasks/Activity.h"
#include "tasks/PostTaskOptions.h"
#include "tasks/Task.h"
#include "tasks/Workflow.h"

namespace Zembrix::Kzp {

class TaskModuleInterface;

namespace Tmgr {
class AssignedTask;
}

// The task manager as other modules see it: queue registration, consumption
// on demand, posting and queries.
class TaskManagerInterface {
public:
    struct RegistrationSettings {
        std::string queue;
        std::uint8_t qos = 1;  // tasks of the queue run at once
        std::string schema;    // embedded argument schema; empty: no validation
        bool isCloudQueue = false;
        // Asked before every consume pass with its time-out; false skips it.
        std::function<bool(std::uint32_t)> conditionalConsumeCheck;
        bool processStartedTasks = true;
        // True resumes a task left started by an earlier run; false or empty
        // completes it as terminated.
        std::function<bool(const Tmgr::AssignedTask&)> startedTaskFilter;
        std::function<void()> onStartedTasksProcessed;
        bool addProductPrefix = true;
        bool pauseInStandby = false;
        std::set<std::string> standbyBlockingTaskTypes;
        std::uint64_t consumeTimeout = 25;  // seconds
        // Unset: continuous consumption for a local queue, none for a cloud one.
        std::optional<bool> autoConsume;
    };

    virtual ~TaskManagerInterface() = default;

    virtual std::string RegisterTaskHandler(TaskModuleInterface* module, std::string queue, std::uint8_t qos,
                                            const std::string& schema, bool isCloudQueue) = 0;
    // Answers the registered queue name.
    virtual std::string RegisterTaskHandler(TaskModuleInterface* module, RegistrationSettings settings) = 0;
    virtual void UnregisterTaskHandler(const std::string& queue) = 0;
    virtual std::string GetTaskQueue(const std::shared_ptr<Tmgr::AssignedTask>& task) = 0;
    // `section`: a value of the policy section type union (0 to 13).
    virtual std::string RegisterTaskHandler(TaskModuleInterface* module, std::uint8_t section) = 0;
    virtual std::int64_t PostTask(PostTaskOptions options) = 0;
    virtual std::int64_t PostWorkflow(const std::string& type, const std::string& uuid) = 0;
    virtual std::unique_ptr<Tmgr::Task> GetTask(std::int64_t id, bool cloud) = 0;
    virtual std::vector<std::unique_ptr<Tmgr::Activity>> GetTaskActivities(std::int64_t id, bool cloud) = 0;
    virtual std::vector<std::unique_ptr<Tmgr::Task>> GetTasksByWorkflowId(std::int64_t workflowId) = 0;
    virtual std::unique_ptr<Tmgr::Workflow> GetWorkflow(std::int64_t id) = 0;
    virtual std::unique_ptr<Tmgr::Workflow> GetWorkflowByUUID(const std::string& uuid) = 0;
    virtual void SetQueueForTask(const std::string& taskType, const std::string& queue) = 0;
    // One consume pass on the caller's thread.
    virtual bool ConsumeTasks(const std::string& queue, unsigned timeoutSeconds) = 0;
    virtual std::vector<std::shared_ptr<Tmgr::AssignedTask>> GetTasksByPolicyID(const std::string& policyId) = 0;
    virtual bool HasStartedTasks(const std::string& queue) const = 0;
    // True whenever it cannot tell.
    virtual bool HasPendingTasks(const std::string& queue) const = 0;
    virtual std::int64_t CountStartedTasks(const std::string& queue) const = 0;
    virtual std::uint64_t GetConsumeTimeoutForQueue(const std::string& queue) const = 0;
};

}  // namespace Zembrix::Kzp
