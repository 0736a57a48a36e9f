// Consumption and execution of tasks by the task manager.
#include <exception>
#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "agentcore/TulvonProxyInterface.h"
#include "common/Finally.h"
#include "common/StringUtils.h"
#include "common/ThreadPool.h"
#include "common/UnixUtils.h"
#include "common/WaitClock.h"
#include "logger/Log.h"
#include "modules/ModuleException.h"
#include "modules/TaskModuleInterface.h"
#include "rest/RebootDetectorInterface.h"
#include "tasks/AssignedTask.h"
#include "tasks/TaskManager.h"

namespace Zembrix::Kzp {
namespace {
constexpr const char* kChannel = "TaskManager";
// Longest wait for a free slot in one pass before the pass returns true and the loop asks again.
constexpr auto kSlotWait = std::chrono::seconds(4);
// Pause after a service error other than unavailability, so a failing server is not polled
// continuously.
constexpr auto kFailurePause = std::chrono::seconds(10);
// Shorter pause after an exception that is not a service error.
constexpr auto kOddFailurePause = std::chrono::seconds(1);

// Domain error in the "TaskManager" domain carrying the given code.
Err::DomainError TaskManagerError(const std::string& code) {
    return Err::DomainError("TaskManager", code, "");
}

// Marked as an object; used as the error of a task completed as cancelled.
Err::DomainError EmptyError() {
    Err::DomainError error("", "");
    error.SetObject();
    return error;
}

// An explicit autoConsume wins. When it is unset, local queues consume and cloud queues do not.
bool Consumes(const TaskManagerInterface::RegistrationSettings& settings) {
    if (settings.autoConsume.has_value()) {
        return *settings.autoConsume;
    }
    return !settings.isCloudQueue;
}
}  // namespace

// ---- start-up job ----

void TaskManager::ProcessQueue(const std::string& queue) {
    // Start-up job per queue: finishing_ stops it before any query is made.
    if (finishing_) {
        return;
    }
    try {
        std::shared_ptr<TaskHandler> handler;
        {
            std::lock_guard lock(handlersLock_);
            // at() throws for an unregistered queue, which the catch below logs as fatal.
            handler = handlers_.at(queue);
        }
        // A copy of the settings, so the callbacks below are read outside handlersLock_.
        const RegistrationSettings settings = handler->settings;
        if (settings.processStartedTasks) {
            KZP_LOG(kChannel, debug) << "Processing started tasks for queue: " << queue;
            ProcessStartedTasks(queue, settings.startedTaskFilter);
        } else {
            KZP_LOG(kChannel, debug) << "Skipping processing started tasks for queue: " << queue;
        }
        // Assigned but unstarted tasks run after the started ones have been resumed or completed.
        RestartConsumedTasks(queue);
        KZP_LOG(kChannel, debug) << "waiting for processed and restarted tasks to finish for queue [" << queue
                                 << "].";
        {
            // The list changes and the signal is sent under this same lock,
            // so a removal between the test and the sleep cannot be missed.
            std::unique_lock lock(handler->lock);
            // Blocks until every resumed and restarted task of this queue has released its slot,
            // or shutdown or unregistration begins.
            handler->finished.wait(
                lock, [&] { return handler->runningTasks.empty() || finishing_ || handler->unregistered; });
        }
        if (finishing_ || handler->unregistered) {
            return;
        }
        // Called without the record's lock: the callback may well ask the
        // task manager something, which takes the handler lock first.
        if (settings.onStartedTasksProcessed) {
            settings.onStartedTasksProcessed();
        }
        // Runs on this thread until shutdown or unregistration.
        ConsumeTasksLoop(queue);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, fatal) << "Unhandled exception " << queue << ":" << e.what();
    }
}

// Builds a query such as "state=started&lod=full&queue=YNX_scan". On a cloud-only queue it adds
// this agent's executor id.
std::string TaskManager::UnfinishedQuery(const std::string& state, const std::string& queue) const {
    std::string query = "state=" + state + "&lod=full&queue=" + queue;
    if (IsCloudOnly(queue)) {
        query += "&executorId=" + agentCore_->GetAgentId();
    }
    return query;
}

// Only rows that are AssignedTask objects are kept. Each kept row passes from its unique_ptr to a
// shared_ptr, and the others are destroyed with the returned vector.
std::vector<std::shared_ptr<Tmgr::AssignedTask>> TaskManager::QueryAssigned(const std::string& state,
                                                                            const std::string& queue) const {
    std::vector<std::shared_ptr<Tmgr::AssignedTask>> result;
    for (auto& task : GetServiceByQueue(queue)->GetTasks(UnfinishedQuery(state, queue))) {
        if (auto* assigned = dynamic_cast<Tmgr::AssignedTask*>(task.get())) {
            // Without release both owners would delete the same task.
            task.release();
            result.emplace_back(assigned);
        }
    }
    return result;
}

// Tasks left started by an earlier run are resumed through Run when the filter accepts them.
// Otherwise they are completed as errors, so without a filter none is resumed.
void TaskManager::ProcessStartedTasks(const std::string& queue,
                                      const std::function<bool(const Tmgr::AssignedTask&)>& filter) {
    // An empty queue name is treated as nothing to process.
    if (queue.empty()) {
        return;
    }
    std::vector<std::shared_ptr<Tmgr::AssignedTask>> tasks;
    try {
        tasks = QueryAssigned("started", queue);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Get unfinished tasks for " << queue << " failed: " << e.what();
        // A failed query leaves every started task as it is.
        return;
    }
    for (auto& task : tasks) {
        if (filter && filter(*task)) {
            KZP_LOG(kChannel, info) << "Continuing execution of started task from queue: " << task->GetQueue()
                                    << " ID: " << task->GetId() << " UUID: " << task->GetUUID();
            task->SetRestarted();
            Run(task);
            continue;
        }
        const std::string text = "Task with id (" + std::to_string(task->GetId()) + ") and uuid (" +
                                 task->GetUUID() + ") was completed on agent start.";
        // A restart reason of 0 marks the task as ended by reboot termination; any other reason
        // marks it as unexpected termination.
        if (rebootDetector_->GetRestartReason() == 0) {
            task->SetCompleted(Tmgr::ErrorCode::error, Err::AgentRebootTermination(text, ""), "");
        } else {
            task->SetCompleted(Tmgr::ErrorCode::error, Err::AgentUnexpectedTermination(text, ""), "");
        }
        KZP_LOG(kChannel, warning) << text;
    }
}

// Runs tasks that were assigned but never started, at most qos of them. With 3 such tasks and qos
// 1, only the first runs and the other two stay assigned.
void TaskManager::RestartConsumedTasks(const std::string& queue) {
    std::vector<std::shared_ptr<Tmgr::AssignedTask>> tasks;
    try {
        tasks = QueryAssigned("assigned", queue);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Get unfinished tasks for " << queue << " failed: " << e.what();
        return;
    }
    const auto handler = FindHandler(queue);
    // An unknown queue gives qos 0, so nothing is run.
    const std::size_t qos = handler ? handler->settings.qos : 0;
    if (qos < tasks.size()) {
        KZP_LOG(kChannel, warning) << "Cannot run all unfinished tasks";
    }
    for (std::size_t i = 0; i < tasks.size() && i < qos; ++i) {
        Run(tasks[i]);
    }
}

// Repeats consume passes until shutdown or unregistration, but only for queues that Consumes()
// allows.
void TaskManager::ConsumeTasksLoop(const std::string& queue) {
    const auto handler = FindHandler(queue);
    if (!handler) {
        return;
    }
    if (!Consumes(handler->settings)) {
        KZP_LOG(kChannel, debug) << "Auto consume disabled for queue " << queue;
        return;
    }
    // consumeTimeout is narrowed to unsigned for each pass.
    const auto timeout = static_cast<unsigned>(handler->settings.consumeTimeout);
    while (!finishing_ && !handler->unregistered) {
        ConsumeTasks(queue, handler, timeout);
    }
}

// Public single pass on the caller's thread; false if the queue has no handler.
bool TaskManager::ConsumeTasks(const std::string& queue, unsigned timeoutSeconds) {
    const auto handler = FindHandler(queue);
    if (!handler) {
        KZP_LOG(kChannel, error) << "no task handler found for queue: " << queue;
        return false;
    }
    return ConsumeTasks(queue, handler, timeoutSeconds);
}

// True when tasks arrived or when the slots stayed full after the wait, so a loop can try again at
// once. False on a skipped pass, an error, shutdown or unregistration.
bool TaskManager::ConsumeTasks(const std::string& queue, const std::shared_ptr<TaskHandler>& handler,
                               unsigned timeoutSeconds) {
    if (!handler) {
        return false;
    }
    const RegistrationSettings& settings = handler->settings;
    const std::size_t qos = settings.qos;
    {
        // Also while more tasks run than qos allows (resumed ones): a pass
        // that found no free slot must wait, not spin.
        std::unique_lock lock(handler->lock);
        // Waits up to 4 seconds for a free slot; ReleaseSlot's notification ends the wait early.
        if (handler->runningTasks.size() >= qos) {
            const auto deadline = WaitClock::Get().Now() + kSlotWait;
            WaitClock::Get().WaitUntil(lock, handler->finished, deadline, [&] {
                return handler->runningTasks.size() < qos || finishing_ || handler->unregistered;
            });
            if (finishing_ || handler->unregistered) {
                return false;
            }
            if (handler->runningTasks.size() >= qos) {
                return true;
            }
        }
    }

    // A skipped pass sleeps for the configured retry interval (60 seconds by default) unless
    // shutdown starts, and then reports nothing consumed.
    auto skip = [this] {
        PauseUnlessFinishing(std::chrono::seconds(config_.conditional_consume_retry_interval));
        return false;
    };
    // Either standby setting skips the whole queue while standby holds, whatever the types of the
    // waiting tasks.
    if ((settings.pauseInStandby || !settings.standbyBlockingTaskTypes.empty()) && standby) {
        return skip();
    }
    // The check receives this pass's time-out.
    if (settings.conditionalConsumeCheck && !settings.conditionalConsumeCheck(timeoutSeconds)) {
        return skip();
    }

    KZP_LOG(kChannel, trace) << "Consuming tasks from " << queue;
    std::size_t running = 0;
    {
        std::lock_guard lock(handler->lock);
        // Re-read under the record lock, because tasks may have finished or been added since the
        // wait above.
        running = handler->runningTasks.size();
    }
    if (running >= qos) {
        // Resumed tasks can outnumber qos; asking for "qos - running" would
        // wrap around, so this pass asks for nothing.
        return false;
    }
    Service& service = GetServiceByQueue(queue);
    try {
        // Asks for only the free slots: with qos 3 and 1 running, up to 2 tasks, waiting at most
        // timeoutSeconds.
        auto tasks = service->ConsumeTasks({queue}, static_cast<std::uint32_t>(qos - running), timeoutSeconds);
        for (auto& task : tasks) {
            // Run may still drop a task, for example during shutdown or when its arguments fail
            // validation.
            Run(std::shared_ptr<Tmgr::AssignedTask>(std::move(task)));
        }
        return !tasks.empty();
    } catch (const ServiceException::Exception& e) {
        // A lost connection gets no pause here; the service is asked to check its connection
        // instead.
        if (e.Code() == ServiceException::ServiceUnavailable) {
            KZP_LOG(kChannel, debug) << "Lost connection with TMS for queue " << queue << ": " << e.what();
            service.CheckConnection();
            return false;
        }
        if (e.Code() == ServiceException::NotAuthorized) {
            KZP_LOG(kChannel, error) << "Not authorized TMS request for queue " << queue << ": " << e.what();
        } else {
            KZP_LOG(kChannel, error) << "Error consuming from " << queue << " : " << Utils::PeerText(e.what());
        }
        PauseUnlessFinishing(kFailurePause);
        return false;
    } catch (const std::exception& e) {
        // An answer that is not JSON (the empty 200 after a stop among them):
        // a short pause keeps a broken answer from turning into a busy loop.
        KZP_LOG(kChannel, error) << e.what();
        PauseUnlessFinishing(kOddFailurePause);
        return false;
    }
}

// Started tasks count only when the filter accepts them, that is, only those a restart would
// resume. Any assigned task counts. at() throws if the handler is gone between resolving and
// lookup.
bool TaskManager::HasStartedTasks(const std::string& queue) const {
    const std::string resolved = ResolveRegisteredQueue(queue);
    if (resolved.empty()) {
        return false;
    }
    RegistrationSettings settings;
    {
        std::lock_guard lock(handlersLock_);
        settings = handlers_.at(resolved)->settings;
    }
    if (settings.startedTaskFilter) {
        for (const auto& task : QueryAssigned("started", resolved)) {
            if (settings.startedTaskFilter(*task)) {
                return true;
            }
        }
    }
    return !QueryAssigned("assigned", resolved).empty();
}

// Same rule as HasStartedTasks, counted: with 2 started tasks of which the filter accepts 1, and 3
// assigned, the answer is 4.
std::int64_t TaskManager::CountStartedTasks(const std::string& queue) const {
    const std::string resolved = ResolveRegisteredQueue(queue);
    if (resolved.empty()) {
        return 0;
    }
    RegistrationSettings settings;
    {
        std::lock_guard lock(handlersLock_);
        settings = handlers_.at(resolved)->settings;
    }
    std::int64_t count = 0;
    const auto started = QueryAssigned("started", resolved);
    if (settings.startedTaskFilter) {
        for (const auto& task : started) {
            if (settings.startedTaskFilter(*task)) {
                ++count;
            }
        }
    }
    return count + static_cast<std::int64_t>(QueryAssigned("assigned", resolved).size());
}

// ---- execution ----

void TaskManager::Run(std::shared_ptr<Tmgr::AssignedTask> task) {
    // Held throughout, the request that marks the task started included:
    // acceptance is serialized across all queues.
    std::lock_guard lock(handlersLock_);
    // During shutdown a task is left untouched in its current state.
    if (finishing_) {
        return;
    }
    if (!pool_) {
        // Nothing could run it before the start: it is left assigned, so the
        // next start runs it again.
        KZP_LOG(kChannel, error) << "Task was not started: " << task->GetId() << " (" << task->GetUUID() << ")";
        return;
    }
    KZP_LOG(kChannel, trace) << "task " << task->GetId() << " assignCount=" << task->GetAssignCount()
                             << " maxAssignCount=" << task->GetMaxAssignCount();
    // A task assigned a second time under a limit of at least 2 is flagged as restarted, so the
    // module can resume it.
    if (task->GetAssignCount() >= 2 && task->GetMaxAssignCount() >= 2) {
        KZP_LOG(kChannel, info) << "Task " << task->GetId() << " was re-assigned (assignCount="
                                << task->GetAssignCount() << ") - resuming it, not restarting from scratch";
        task->SetRestarted();
    }
    task->SetStarted();
    // Tasks the service did not accept as started are never tracked or run.
    if (!task->IsStarted()) {
        KZP_LOG(kChannel, error) << "Task was not started: " << task->GetId() << " (" << task->GetUUID() << ")";
        return;
    }
    // The handler is looked up only after the task is marked started, so a missing handler
    // completes it as an error rather than leaving it started.
    const auto found = handlers_.find(task->GetQueue());
    if (found == handlers_.end()) {
        KZP_LOG(kChannel, error) << "Task handler not registered: " << task->GetQueue();
        task->SetCompleted(Tmgr::ErrorCode::error, TaskManagerError("TaskHandlerNotRegistered"), "");
        return;
    }
    const auto handler = found->second;
    const auto arguments = task->GetArgument();
    KZP_LOG(kChannel, info) << "Consumed task " << task->GetId() << " from " << task->GetQueue()
                            << ". Args: " << (arguments ? arguments->String() : std::string());
    // With a schema set, a task without arguments fails validation too, and it is completed as an
    // error instead of running.
    if (!handler->settings.schema.empty()) {
        const bool valid = arguments && arguments->Validate(handler->settings.schema);
        if (!valid) {
            const std::string text = arguments ? arguments->GetError() : std::string("no arguments");
            KZP_LOG(kChannel, error) << "Args validation failed: " << text;
            task->SetCompleted(Tmgr::ErrorCode::error, TaskManagerError(text), "");
            return;
        }
    }
    {
        std::lock_guard recordLock(handler->lock);
        // The slot is taken before the pool sees the task, so concurrent passes count it at once.
        handler->runningTasks.push_back(task);
    }
    // The lambda holds the handler record, so the record outlives an unregistration while the task
    // still runs.
    boost::asio::post(pool_->ioContext, [this, handler, task] {
        // The slot is released on every way out, or the start-up job and the
        // slot wait would wait for a task that is gone.
        Finally release([this, &handler, &task] { ReleaseSlot(*handler, task); });
        try {
            Execute(handler->module, task);
        } catch (const std::exception& e) {
            KZP_LOG(kChannel, error) << e.what();
        }
    });
}

// Runs the module on a pool thread. A future registered through AddAsyncTask becomes ready once
// the module returns or throws.
void TaskManager::Execute(TaskModuleInterface* module, std::shared_ptr<Tmgr::AssignedTask> task) {
    const bool preventSleep = false;  // only a policy manager could ask for it, and none exists here
    KZP_LOG(kChannel, info) << "PreventFromSleeping: " << (preventSleep ? 1 : 0);
    if (preventSleep) {
        DenySystemSleep();
    }
    std::promise<void> done;
    bool registered = false;
    try {
        AddAsyncTask(done.get_future());
        registered = true;
        module->Run(task);
        // Only cancellations by the user or by a policy update, and only for tasks the module left
        // uncompleted, are closed here as cancelled.
        if (!task->IsCompleted() && task->IsCancellable() && task->IsCancelled() &&
            (task->GetCancelReason() == Tmgr::AssignedTask::BY_USER ||
             task->GetCancelReason() == Tmgr::AssignedTask::ON_POLICY_UPDATE)) {
            KZP_LOG(kChannel, info) << "Task from queue: " << task->GetQueue() << " is cancelled";
            task->SetCompleted(Tmgr::ErrorCode::cancelled, EmptyError(), "");
        }
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Task failed: " << e.what();
        // A completion the module already made is kept; only otherwise the task ends with
        // UncaughtException.
        if (!task->IsCompleted()) {
            task->SetCompleted(Tmgr::ErrorCode::error, TaskManagerError("UncaughtException"), "");
        }
    }
    if (registered) {
        // Set only when AddAsyncTask succeeded, since only then is the future registered.
        done.set_value();
    }
    if (preventSleep) {
        AllowSystemSleep();
    }
}

// The record the task was accepted into, even when its queue has been
// unregistered since: its loop and start-up job may still wait on it.
void TaskManager::ReleaseSlot(TaskHandler& handler, const std::shared_ptr<Tmgr::AssignedTask>& task) {
    // Locks in the same order as Run, handlersLock_ then the record lock. The entry is matched by
    // task id.
    std::lock_guard lock(handlersLock_);
    std::lock_guard recordLock(handler.lock);
    auto& running = handler.runningTasks;
    const auto entry = std::find_if(running.begin(), running.end(),
                                    [&](const auto& other) { return other->GetId() == task->GetId(); });
    if (entry != running.end()) {
        running.erase(entry);
    }
    // Notifies even when no entry matched, waking ProcessQueue and the slot wait in ConsumeTasks
    // to test their conditions again.
    handler.finished.notify_all();
}

}  // namespace Zembrix::Kzp
