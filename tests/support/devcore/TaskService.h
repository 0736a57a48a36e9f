#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Zembrix::Kzp::Test {

class DevCore;
struct DevCoreRequest;
struct DevCoreResponse;

// The backend's task manager service as the development agent core plays it
// under "/api/task_manager/v2": tasks with their queues, assignments and
// outcomes, the consumers' long poll, heartbeats, activities, blockers and
// workflows. Its state lives under the core's lock, so a long poll waits on
// the core's WaitUntil and every change wakes it through Change.
//
// Rules of this stand-in, where the real service is not known to us:
//  - a consumer is the agent the core serves (its agent id is the executor id);
//  - a consumer's "qos" is the number of tasks it may still take: 0 takes none,
//    so such a poll waits out its time and answers 204;
//  - heartbeats and completions for a task that is not assigned to the core's
//    agent (requeued, completed, never consumed) answer 409, for an unknown
//    task 404; a second completion answers 409 as well;
//  - a blocker is resolved by PUT .../blockers/<id>/solution (the body is the
//    solution text) or by ResolveBlocker; every heartbeat of its task then
//    reports it until it is deleted.
// Fixed answers per endpoint come from the core's SetAnswer (/control/answer).
class TaskService {
public:
    using Id = std::int64_t;

    // A task put in a queue by the test or script (not by the agent).
    struct NewTask {
        std::string queue;
        std::string type = "devcore.task";
        std::string argument;  // JSON text; empty: no argument
        std::string uuid;      // empty: one is made
        bool cancellable = true;
        std::uint32_t maxAssignCount = 0;
        std::string priority = "normal";
        std::string startedByUser;
    };

    struct TaskView {
        Id id = -1;
        std::string uuid;
        std::string type;
        std::string queue;
        std::string state;  // "enqueued", "assigned", "started", "completed"
        std::uint32_t assignCount = 0;
        std::uint32_t maxAssignCount = 0;
        std::string executorId;
        std::string argument;  // JSON text as posted or enqueued
        bool cancellable = true;
        bool mustCancel = false;
        std::uint32_t progress = 0;
        int heartbeats = 0;
        int completions = 0;  // accepted completions
        std::string result;   // JSON text of the completion body
        std::string shard;    // "X-Shard-Space" of the post
        bool external = false;  // posted with "X-Proxy-ForceRoute: external"
        std::string postedBody;
    };

    struct ActivityView {
        Id id = -1;
        Id taskId = -1;
        std::string uuid;
        std::string type;
        std::string state;
        std::uint32_t progress = 0;
        std::string result;
        std::string postedBody;
    };

    struct BlockerView {
        Id id = -1;
        Id taskId = -1;
        Id activityId = -1;
        std::string uuid;
        std::string issue;
        std::string solution;
        bool resolved = false;
        bool deleted = false;
    };

    struct WorkflowView {
        Id id = -1;
        std::string uuid;
        std::string type;
        std::string state;
        std::uint32_t progress = 0;
        std::string result;
    };

    static constexpr const char* kBase = "/api/task_manager/v2";

    explicit TaskService(DevCore& core);
    TaskService(const TaskService&) = delete;
    TaskService& operator=(const TaskService&) = delete;

    // Adds the service's routes to the core.
    void Register();

    // --- control (also under /control/tasks, see TaskService.cpp) ---
    Id EnqueueTask(const NewTask& task);
    // The next heartbeat of the task answers "mustCancel": true.
    bool CancelTask(Id id);
    // Back to its queue: the former executor's heartbeats and completion get 409.
    bool RequeueTask(Id id);
    // Forgets the task: its heartbeats get 404.
    bool RemoveTask(Id id);
    bool ResolveBlocker(Id id, const std::string& solution);

    // --- records ---
    std::optional<TaskView> Task(Id id) const;
    // The task's state name; empty for an unknown task.
    std::string TaskState(Id id) const;
    std::vector<TaskView> Tasks() const;
    std::vector<ActivityView> Activities(Id taskId) const;
    std::vector<BlockerView> Blockers(Id taskId) const;
    std::vector<WorkflowView> Workflows() const;
    // Waits (real time) until the task is in `state`.
    bool WaitForTaskState(Id id, const std::string& state,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::string StateJson() const;

    // Serves "/control/tasks..." for the core's control API.
    DevCoreResponse Control(const DevCoreRequest& request);

private:
    struct TaskRecord {
        TaskView view;
        std::string priority = "normal";
        std::string startedByUser;
        std::string affinityAgentId;
        std::string resourceId;
        std::string context = "{}";  // JSON text
        std::string policy;          // JSON text; empty: none
        std::string resource;        // JSON text; empty: none
        std::string startedAt;
        std::uint16_t progressTotal = 100;
        Id workflowId = -1;
        std::uint64_t enqueuedAt = 0;  // sequence numbers, for ordering
        std::uint64_t updatedAt = 0;
    };
    struct ActivityRecord {
        ActivityView view;
        std::uint16_t progressTotal = 100;
        std::string context;  // JSON text; empty: none
    };
    struct WorkflowRecord {
        WorkflowView view;
        std::uint16_t progressTotal = 100;
    };

    // Every member below is guarded by the core's lock.
    std::string NewUuid(const char* kind);
    std::string TaskJson(const TaskRecord& task) const;
    std::string ActivityJson(const ActivityRecord& activity) const;
    std::string BlockerJson(const BlockerView& blocker) const;
    std::string WorkflowJson(const WorkflowRecord& workflow) const;
    void Touch(TaskRecord& task);

    DevCoreResponse PostTask(const DevCoreRequest& request);
    DevCoreResponse GetTasks(const DevCoreRequest& request);
    DevCoreResponse TaskItem(const DevCoreRequest& request);
    DevCoreResponse Consume(const DevCoreRequest& request);
    DevCoreResponse Heartbeat(const DevCoreRequest& request);
    DevCoreResponse PostActivity(const DevCoreRequest& request);
    DevCoreResponse GetActivities(const DevCoreRequest& request);
    DevCoreResponse ActivityItem(const DevCoreRequest& request);
    DevCoreResponse PostBlocker(const DevCoreRequest& request);
    DevCoreResponse BlockerItem(const DevCoreRequest& request);
    DevCoreResponse PostWorkflow(const DevCoreRequest& request);
    DevCoreResponse GetWorkflows(const DevCoreRequest& request);
    DevCoreResponse WorkflowItem(const DevCoreRequest& request);

    DevCore& core_;
    Id nextId_ = 1;
    std::uint64_t nextUuid_ = 1;
    std::map<Id, TaskRecord> tasks_;
    std::map<Id, ActivityRecord> activities_;
    std::map<Id, BlockerView> blockers_;
    std::map<Id, WorkflowRecord> workflows_;
    std::uint64_t sequence_ = 0;
};

}  // namespace Zembrix::Kzp::Test
