// Posting tasks and workflows, and the queries other modules ask.
#include <exception>
#include <stdexcept>

#include "agentcore/TulvonProxyInterface.h"
#include "common/UnixUtils.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "tasks/AssignedTask.h"
#include "tasks/TaskManager.h"

namespace Zembrix::Kzp {
namespace {
constexpr const char* kChannel = "TaskManager";
// Prepended to the queue name deduced from a task type, so type "scan" without a mapping becomes
// queue "YNX_scan".
constexpr const char* kProductPrefix = "YNX_";
}  // namespace

// Resolves the queue, optionally checks for a handler, builds a task bound to this agent and
// machine, and posts it to the cloud or local service. Returns -1 only when a handler is required
// but missing; other failures are logged and rethrown.
std::int64_t TaskManager::PostTask(PostTaskOptions options) {
    ScopeTracer tracer(trace, "PostTask", kChannel);
    KZP_LOG(kChannel, debug) << "type: " << options.type << ", queue: " << options.queue;
    try {
        std::string queue = options.queue;
        if (queue.empty()) {
            KZP_LOG(kChannel, debug) << "Empty queue provided. Deducing queue from type";
            // Without an entry in taskTypes_ the type itself names the queue.
            std::string taken = options.type;
            {
                // taskTypes_ is shared with SetQueueForTask callers, so the lookup runs under its
                // lock and only the mapped name leaves the scope.
                std::lock_guard lock(taskTypesLock_);
                const auto found = taskTypes_.find(options.type);
                if (found != taskTypes_.end()) {
                    taken = found->second;
                }
            }
            // Package install and uninstall always go to SWD_QUEUE without the prefix, whatever
            // mapping exists for them.
            if (options.type == PACKAGE_INSTALL_TASK_TYPE || options.type == PACKAGE_UNINSTALL_TASK_TYPE) {
                queue = SWD_QUEUE;
            } else {
                queue = kProductPrefix + taken;
            }
            KZP_LOG(kChannel, debug) << "Deduced queue: " << queue;
        }
        // Checks the resolved queue name, so a deduced "YNX_scan" needs a handler registered under
        // exactly that name.
        if (options.requireHandler && !FindHandler(queue)) {
            return -1;
        }
        const std::string agentId = agentCore_->GetAgentId();
        const std::string resourceId = agentCore_->GetResourceId(false);
        const std::string host = GetComputerDnsName();

        // The unsigned option values are cast to the signed 64-bit fields the task keeps.
        Tmgr::Task::CancelSettings cancel;
        cancel.cancellable = options.cancellable;
        cancel.heartbeatInterval = static_cast<std::int64_t>(options.heartbeatInterval);
        if (options.heartbeatIntervalOverride) {
            cancel.heartbeatIntervalOverride = static_cast<std::int64_t>(*options.heartbeatIntervalOverride);
        }
        Tmgr::Task::TimeoutSettings timeouts;
        timeouts.queueTimeout = static_cast<std::int64_t>(options.queueTimeout);
        timeouts.ackTimeout = static_cast<std::int64_t>(options.ackTimeout);
        timeouts.execTimeout = static_cast<std::int64_t>(options.execTimeout);
        timeouts.lifeTime = static_cast<std::int64_t>(options.lifeTime);
        auto resource = std::make_unique<Tmgr::Resource>(Tmgr::Resource{resourceId, "machine", host});
        Tmgr::Task task(options.type, queue, std::move(options.policy), std::move(resource), Tmgr::Affinity{agentId},
                        std::make_shared<Tmgr::Task::Arguments>(options.argument), options.startedByUser,
                        Tmgr::Priority::high, cancel, timeouts, options.progress, options.workflowId,
                        options.objContextFields, options.strContextFields, options.shard);
        // Carries the sustainable flag and the assignment limit that HasPendingTasks and Run later
        // compare against the assign count.
        task.SetRequeueSettings({options.sustainable, static_cast<std::int32_t>(options.maxAssignCount)});
        (options.isCloud ? cloudService_ : localService_)->PostTask(task);
        // The id is read from the task after the post.
        return task.GetId();
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Couldn't post task to TMS: " << e.what();
        // Unlike the query methods, a posting failure reaches the caller.
        throw;
    }
}

// Always posts to the local service; a service exception gives -1, while any other exception
// propagates.
std::int64_t TaskManager::PostWorkflow(const std::string& type, const std::string& uuid) {
    ScopeTracer tracer(debug, "PostWorkflow", kChannel);
    Tmgr::Workflow workflow(type, uuid);
    try {
        localService_->PostWorkflow(workflow);
    } catch (const ServiceException::Exception& e) {
        KZP_LOG(kChannel, error) << "Couldn't post workflow to TMS: " << e.what();
        return -1;
    }
    return workflow.GetId();
}

// A service exception gives null, so callers cannot tell a failed request from a task that was not
// found.
std::unique_ptr<Tmgr::Task> TaskManager::GetTask(std::int64_t id, bool cloud) {
    try {
        return (cloud ? cloudService_ : localService_)->GetTask(id);
    } catch (const ServiceException::Exception& e) {
        KZP_LOG(kChannel, error) << "Couldn't get task from TMS: " << e.what();
    }
    return nullptr;
}

std::vector<std::unique_ptr<Tmgr::Activity>> TaskManager::GetTaskActivities(std::int64_t id, bool cloud) {
    // No handler here: service exceptions reach the caller.
    return (cloud ? cloudService_ : localService_)->GetTaskActivities(id);
}

std::vector<std::unique_ptr<Tmgr::Task>> TaskManager::GetTasksByWorkflowId(std::int64_t workflowId) {
    try {
        // Newest tasks first; a service exception yields an empty vector.
        return localService_->GetTasks("workflowId=" + std::to_string(workflowId) + "&order=desc(enqueuedAt)");
    } catch (const ServiceException::Exception& e) {
        KZP_LOG(kChannel, error) << "Couldn't get tasks from TMS: " << e.what();
    }
    return {};
}

std::unique_ptr<Tmgr::Workflow> TaskManager::GetWorkflow(std::int64_t id) {
    try {
        return localService_->GetWorkflow(id);
    } catch (const ServiceException::Exception& e) {
        KZP_LOG(kChannel, error) << "Couldn't get workflow from TMS: " << e.what();
    }
    return nullptr;
}

std::unique_ptr<Tmgr::Workflow> TaskManager::GetWorkflowByUUID(const std::string& uuid) {
    try {
        // Only the first match is returned; no match or a service error gives null.
        auto workflows = localService_->GetWorkflows("uuid=" + uuid);
        if (!workflows.empty()) {
            return std::move(workflows.front());
        }
    } catch (const ServiceException::Exception& e) {
        KZP_LOG(kChannel, error) << "Couldn't get workflow from TMS: " << e.what();
    }
    return nullptr;
}

// Looks only at tasks this process is running now, across every registered queue, not at the
// service. Tasks without a policy never match.
std::vector<std::shared_ptr<Tmgr::AssignedTask>> TaskManager::GetTasksByPolicyID(const std::string& policyId) {
    std::vector<std::shared_ptr<Tmgr::AssignedTask>> result;
    std::lock_guard lock(handlersLock_);
    for (const auto& [queue, handler] : handlers_) {
        for (const auto& task : handler->runningTasks) {
            const auto policy = task->GetPolicy();
            if (policy && policy->id == policyId) {
                result.push_back(task);
            }
        }
    }
    return result;
}

// True is the answer whenever the state is unknown, so callers hold back rather than post twice.
// The order of checks is: local started or assigned tasks, then enqueued rows for this device.
bool TaskManager::HasPendingTasks(const std::string& queue) const {
    try {
        if (HasStartedTasks(queue)) {
            return true;
        }
        const std::string resolved = ResolveRegisteredQueue(queue);
        // A queue that resolves to no registered handler has nothing pending.
        if (resolved.empty()) {
            return false;
        }
        std::string query = "state=enqueued&lod=full&queue=" + resolved;
        // On a cloud-only queue, rows are narrowed to those meant for this agent's executor id.
        if (IsCloudOnly(resolved)) {
            query += "&executorId=" + agentCore_->GetAgentId();
        }
        std::string resourceId;
        try {
            // A logic_error here means no device can be named; an unscoped query could count
            // another device's tasks, so pending is assumed.
            resourceId = agentCore_->GetResourceId(false);
        } catch (const std::logic_error& e) {
            KZP_LOG(kChannel, warning) << "HasPendingTasks(" << queue << "): no resource id (" << e.what()
                                       << ") - cannot scope the query to this device, assuming a task IS pending";
            return true;
        }
        // An empty resource id leaves the query unscoped.
        if (!resourceId.empty()) {
            query += "&resourceId=" + resourceId;
        }
        const auto tasks = GetServiceByQueue(resolved)->GetTasks(query);
        KZP_LOG(kChannel, trace) << "HasPendingTasks(" << queue << "): " << tasks.size()
                                 << " enqueued row(s) for this device";
        for (const auto& task : tasks) {
            // A limit of 0 means no limit. With a limit of 3, a task assigned twice still counts,
            // but one assigned three times does not.
            if (task->GetMaxAssignCount() == 0 || task->GetAssignCount() < task->GetMaxAssignCount()) {
                return true;
            }
            KZP_LOG(kChannel, info) << "Task " << task->GetId() << " is enqueued but has used all "
                                    << task->GetMaxAssignCount()
                                    << " assignment attempts - it cannot come back to us, so it is NOT counted as "
                                       "pending (the server reaps it on queueTimeout)";
        }
        return false;
    } catch (const std::runtime_error& e) {
        KZP_LOG(kChannel, warning) << "HasPendingTasks(" << queue
                                   << ") could not be answered - assuming a task IS pending, so nothing new is "
                                      "posted this pass: "
                                   << e.what();
        return true;
    }
}

}  // namespace Zembrix::Kzp
