/*
 * Runs the task manager module. At initialization it builds a local and a cloud service client
 * that share one token provider and one sender; the sender stops forwarding requests once
 * finishing. At start it sizes a thread pool from the registered queues and posts one ProcessQueue
 * job per queue. Queues live in a handler map under prefixed names, guarded by handlersLock_, and
 * a name with the cloud prefix is routed to the cloud client. Finish sets the finishing flag
 * first, cancels running tasks, wakes waiters and shuts both clients down. Only then does it
 * destroy the pool, outside the handler lock.
 */
#include "tasks/TaskManager.h"

#include <algorithm>
#include <exception>
#include <future>
#include <set>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "agentcore/TulvonProxyInterface.h"
#include "common/FbConverter.h"
#include "common/ThreadPool.h"
#include "common/UnixUtils.h"
#include "common/WaitClock.h"
#include "configuration/Configuration.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "modules/ModuleDispatcher.h"
#include "modules/ModuleException.h"
#include "modules/PolicyManagerInterface.h"
#include "modules/TaskModuleInterface.h"
#include "rest/RebootDetectorInterface.h"
#include "tasks/AssignedTask.h"
#include "tasks/RelaySender.h"

namespace Zembrix::Kzp {
namespace {
constexpr const char* kChannel = "TaskManager";
constexpr const char* kCloudPrefix = "x#";
constexpr const char* kProductPrefix = "YNX_";
// Returned for an empty queue name or a queue with no registered handler.
constexpr std::uint64_t kDefaultConsumeTimeout = 25;
constexpr auto kProbePause = std::chrono::seconds(1);
constexpr std::size_t kMaxRetries = 6;

// Names of the policy section type union, by value.
constexpr const char* kPolicySections[] = {
    "NONE",
    "WindowsDefenderPolicy",
    "AutoDiscoveryPolicy",
    "VulnerabilityAssessment",
    "PatchManagement",
    "MsePolicy",
    "RqlsGuard_RqlsShieldPolicy",
    "URLFilteringPolicy",
    "DataProtectionMapPolicy",
    "EdrPolicy",
    "SoftwareDeployment",
    "GlobalExclusionsPolicy",
    "ActiveDirectoryDeviceOnboardingPolicySettings",
    "RemoteManagementPolicy",
};

}  // namespace

// ---- service factory ----

std::shared_ptr<Tmgr::Service> TaskManagerServiceFactory::CreateService(Tmgr::TokenProvider tokenProvider,
                                                                        Tmgr::Sender sender,
                                                                        std::vector<std::string> shards) {
    return std::make_shared<Tmgr::Service>(std::move(tokenProvider), std::move(sender), shards);
}

std::shared_ptr<Tmgr::CloudService> TaskManagerServiceFactory::CreateCloudService(Tmgr::TokenProvider tokenProvider,
                                                                                  Tmgr::Sender sender) {
    return std::make_shared<Tmgr::CloudService>(std::move(tokenProvider), std::move(sender));
}

// ---- service holder ----

void TaskManager::Service::Shutdown() {
    {
        // The flag is set and the waiters notified under waitMutex_, so a prober cannot miss the
        // wake-up between checking its predicate and starting to wait.
        std::lock_guard lock(waitMutex_);
        shutdown_ = true;
        waitCv_.notify_all();
    }
    if (service_) {
        // Stop is called only if a client was ever set through Reset.
        service_->Stop();
    }
}

void TaskManager::Service::CheckConnection() {
    // A second caller returns at once instead of probing in parallel; it does not wait for the
    // running probe to end.
    std::unique_lock check(checkLock_, std::try_to_lock);
    if (!check.owns_lock()) {
        return;
    }
    // Cleared first, so the loop always probes at least once, even if the last probe succeeded.
    connected_ = false;
    while (!connected_) {
        if (shutdown_) {
            return;
        }
        try {
            // Both the status call and a one-task query must succeed before the service counts as
            // connected.
            service_->Status();
            service_->GetTasks("order=asc(updatedAt)&limit=1");
            KZP_LOG(kChannel, info) << "TMS status: OK";
            connected_ = true;
        } catch (const ServiceException::Exception& e) {
            // Unavailable and not-authorized are expected while the service is unreachable, so
            // only other codes are logged; every failure leads to another probe.
            if (e.Code() != ServiceException::ServiceUnavailable && e.Code() != ServiceException::NotAuthorized) {
                KZP_LOG(kChannel, error) << "Unexpected status error: " << e.what();
            }
        } catch (const std::exception& e) {
            // An answer that does not parse is one more failed probe; letting
            // it out would end the queue's consumption until the next start.
            KZP_LOG(kChannel, error) << "Unexpected status error: " << e.what();
        }
        if (!connected_) {
            std::unique_lock lock(waitMutex_);
            // With a one-second pause this is one probe per second, cut short when Shutdown sets
            // the flag.
            WaitClock::Get().WaitFor(lock, waitCv_, kProbePause, [this] { return shutdown_.load(); });
        }
    }
}

// ---- module ----

TaskManager::TaskManager(std::unique_ptr<TmgrServiceFactoryInterface> factory,
                         ConfigurationTypes::TaskManager config, bool edition)
    : factory_(std::move(factory)), config_(config), edition_(edition) {}

TaskManager::~TaskManager() = default;

// The product prefix is applied first and the cloud prefix second, so the cloud prefix ends up
// outermost. For example, "q" with both flags becomes "x#YNX_q".
std::string TaskManager::AddQueuePrefix(const std::string& name, bool cloud, bool product) {
    std::string result = name;
    if (product) {
        result = kProductPrefix + result;
    }
    if (cloud) {
        result = kCloudPrefix + result;
    }
    return result;
}

bool TaskManager::IsCloudOnly(const std::string& name) {
    // rfind starting at position 0 only matches at the very start, so this is a starts-with test.
    return name.rfind(kCloudPrefix, 0) == 0;
}

TaskManager::Service& TaskManager::GetServiceByQueue(const std::string& name) {
    return IsCloudOnly(name) ? cloudService_ : localService_;
}

const TaskManager::Service& TaskManager::GetServiceByQueue(const std::string& name) const {
    return IsCloudOnly(name) ? cloudService_ : localService_;
}

// Tries the exact name, then the product-prefixed name, and never the cloud prefix. For example, a
// queue registered as "YNX_q" resolves from "q" to "YNX_q".
std::string TaskManager::ResolveRegisteredQueue(const std::string& name) const {
    if (name.empty()) {
        return {};
    }
    std::lock_guard lock(handlersLock_);
    if (handlers_.count(name) > 0) {
        return name;
    }
    if (handlers_.count(kProductPrefix + name) > 0) {
        return kProductPrefix + name;
    }
    return {};
}

// Returns a shared pointer, so the caller can keep using the record after UnregisterTaskHandler
// erases it from the map.
std::shared_ptr<TaskManager::TaskHandler> TaskManager::FindHandler(const std::string& queue) const {
    std::lock_guard lock(handlersLock_);
    const auto found = handlers_.find(queue);
    return found == handlers_.end() ? nullptr : found->second;
}

bool TaskManager::ShouldRetry(const Net::Error& error, std::size_t attempt) {
    if (attempt >= kMaxRetries) {
        return false;
    }
    // Errors other than HTTP errors are always retried up to the limit. HTTP errors are retried
    // only for 429, 500, 502, 503 and 504.
    if (error.GetType() == Net::Error::HTTPError) {
        static const std::set<int> kRetried = {429, 500, 502, 503, 504};
        if (kRetried.count(error.Code()) == 0) {
            return false;
        }
    }
    // The pause is 2^attempt seconds: attempt 0 waits 1 s and attempt 5 waits 32 s. Finishing
    // during the pause turns the answer into no retry.
    PauseUnlessFinishing(std::chrono::seconds(1ULL << attempt));
    return !finishing_;
}

bool TaskManager::PauseUnlessFinishing(std::chrono::nanoseconds duration) {
    std::unique_lock lock(stopMutex_);
    return WaitClock::Get().WaitFor(lock, stopCv_, std::chrono::duration_cast<WaitClock::Duration>(duration),
                                    [this] { return finishing_.load(); });
}

bool TaskManager::Initialize(const ModuleDispatcher& dispatcher) {
    ScopeTracer tracer(debug, "Initialize", kChannel);
    agentCore_ = dispatcher.GetInterface<TulvonProxyInterface>();
    rebootDetector_ = dispatcher.GetInterface<RebootDetectorInterface>();

    std::vector<std::string> shards;
    // Only the edition variant gets the two named shards; otherwise the shard list is empty.
    if (edition_) {
        shards = {Tmgr::TASK_MANAGER_DEFAULT_SHARD, Tmgr::TASK_MANAGER_ALTERNATIVE_SHARD};
    }
    // Read on every call, so a token refreshed by the agent core is picked up; without an agent
    // core it returns an empty string.
    Tmgr::TokenProvider token = [this] {
        return agentCore_ ? agentCore_->GetAuthorizationToken(false) : std::string();
    };
    Net::RetrySettings retry;
    retry.callback = [this](const Net::Error& error, std::size_t attempt) { return ShouldRetry(error, attempt); };
    Tmgr::Sender relay = Tmgr::MakeRelaySender(agentCore_.Get(), retry);
    // Once finishing, or without an agent core, a request gets an empty response instead of going
    // through the relay. The relay is captured by value.
    Tmgr::Sender sender = [this, relay](Tmgr::RequestPtr request) -> Tmgr::ResponsePtr {
        if (!agentCore_ || finishing_) {
            return std::make_unique<Net::StringResponse>();
        }
        return relay(std::move(request));
    };
    // Both clients share the same token provider and sender, so finishing stops requests on both.
    localService_.Reset(factory_->CreateService(token, sender, shards));
    cloudService_.Reset(factory_->CreateCloudService(token, sender));
    return true;
}

void TaskManager::Start(const ModuleDispatcher& dispatcher) {
    ScopeTracer tracer(debug, "Start", kChannel);
    try {
        // The policy manager may be missing only when the configuration allows it; otherwise the
        // exception is rethrown and Start fails.
        policyManager_ = dispatcher.GetInterface<PolicyManagerInterface>();
    } catch (const ModuleException&) {
        if (!config_.allow_work_without_pm) {
            throw;
        }
        KZP_LOG(kChannel, info) << "Working without PolicyManager";
    }
    // Held while the pool is sized, jobs are posted and started_ is set. RegisterTaskHandler
    // checks started_ and pool_ under the same lock, so a new queue is counted either here or
    // there, never in both places or neither.
    std::lock_guard lock(handlersLock_);
    std::uint64_t threads = 0;
    for (const auto& [queue, handler] : handlers_) {
        // Each queue needs one worker for its loop plus qos workers for its executions. For
        // example, qos 2 and qos 0 give 3 + 1 = 4 threads.
        threads += 1 + handler->settings.qos;
    }
    pool_ = std::make_unique<ThreadPool>(threads);
    for (const auto& entry : handlers_) {
        boost::asio::post(pool_->ioContext, [this, queue = entry.first] { ProcessQueue(queue); });
    }
    started_ = true;
}

void TaskManager::Finish() {
    ScopeTracer tracer(debug, "Finish", kChannel);
    {
        // Set under stopMutex_ and notified there, so PauseUnlessFinishing waiters wake without
        // missing the change.
        std::lock_guard lock(stopMutex_);
        finishing_ = true;
        stopCv_.notify_all();
    }
    policyManager_.Reset();
    KZP_LOG(kChannel, debug) << "cancelling running tasks.";
    {
        std::lock_guard lock(handlersLock_);
        for (const auto& [queue, handler] : handlers_) {
            // The record lock is taken inside the handler lock, following the locking rule for
            // runningTasks.
            std::lock_guard recordLock(handler->lock);
            for (const auto& task : handler->runningTasks) {
                task->SetCanceled(Tmgr::AssignedTask::ON_SERVICE_STOP);
            }
            // Slot waits and start-up waits look at the finishing flag too.
            handler->finished.notify_all();
        }
    }
    // Shutting down the clients also wakes any CheckConnection prober.
    localService_.Shutdown();
    cloudService_.Shutdown();
    // The pool is moved out under the lock and destroyed only after the lock is released. From
    // then on pool_ is null, so a later registration or unregistration sees no pool.
    std::unique_ptr<ThreadPool> pool;
    {
        std::lock_guard lock(handlersLock_);
        pool = std::move(pool_);
    }
    pool.reset();
}

void TaskManager::Finalize(const ModuleDispatcher&) {
    ScopeTracer tracer(debug, "Finalize", kChannel);
    // Releases the interfaces acquired in Initialize.
    agentCore_.Reset();
    rebootDetector_.Reset();
}

bool TaskManager::InStandby() {
    ScopeTracer tracer(trace, "InStandby", kChannel);
    // Outside standby the answer is always false, without looking at any queue.
    if (!standby) {
        return false;
    }
    std::lock_guard lock(handlersLock_);
    for (const auto& [queue, handler] : handlers_) {
        std::set<std::string> types;
        for (const auto& task : handler->runningTasks) {
            types.insert(task->GetType());
        }
        // A queue blocks standby if it pauses in standby and has anything running, or if any
        // running task's type is in its blocking list. For example, a running task of a listed
        // type keeps the agent out of standby.
        if (handler->settings.pauseInStandby && !handler->runningTasks.empty()) {
            return false;
        }
        for (const auto& type : handler->settings.standbyBlockingTaskTypes) {
            if (types.count(type) > 0) {
                return false;
            }
        }
    }
    return true;
}

// ---- registration ----

std::string TaskManager::RegisterTaskHandler(TaskModuleInterface* module, std::string queue, std::uint8_t qos,
                                             const std::string& schema, bool isCloudQueue) {
    RegistrationSettings settings;
    settings.queue = std::move(queue);
    settings.qos = qos;
    settings.schema = schema;
    settings.isCloudQueue = isCloudQueue;
    // Calling through the interface reference dispatches virtually, so the overload reached is
    // whichever override of the settings version is in effect.
    TaskManagerInterface& self = *this;
    return self.RegisterTaskHandler(module, std::move(settings));
}

std::string TaskManager::RegisterTaskHandler(TaskModuleInterface* module, RegistrationSettings settings) {
    ScopeTracer tracer(trace, "RegisterTaskHandler", kChannel);
    // The SWD queue keeps its bare name, whatever the cloud and product flags say.
    const std::string name = settings.queue == SWD_QUEUE
                                 ? settings.queue
                                 : AddQueuePrefix(settings.queue, settings.isCloudQueue, settings.addProductPrefix);
    KZP_LOG(kChannel, debug) << "queue: " << name << ", qos:" << static_cast<unsigned>(settings.qos)
                             << ", schema: " << settings.schema;
    // An empty schema is accepted without any check.
    if (!settings.schema.empty() && !FbConverter::Exists(settings.schema)) {
        throw std::logic_error("Schema doesn't exist: " + settings.schema);
    }
    std::lock_guard lock(handlersLock_);
    // The check uses the prefixed name, so the same queue registered with different flags gets
    // separate entries.
    if (handlers_.count(name) > 0) {
        throw std::logic_error("Handler is registered multiple times!");
    }
    auto handler = std::make_shared<TaskHandler>();
    handler->module = module;
    handler->settings = std::move(settings);
    // Computed before the handler is moved into the map.
    const std::uint64_t threads = 1 + handler->settings.qos;
    handlers_.emplace(name, std::move(handler));
    // Before Start, Start itself counts this queue; after it, the pool grows and the queue's loop
    // is posted here.
    if (started_ && pool_) {
        pool_->AddThreads(threads);
        boost::asio::post(pool_->ioContext, [this, name] { ProcessQueue(name); });
    }
    return name;
}

std::string TaskManager::RegisterTaskHandler(TaskModuleInterface* module, std::uint8_t section) {
    // A section past the end of the table gives an empty name, which is registered like any other
    // queue name.
    const std::string name = section < std::size(kPolicySections) ? kPolicySections[section] : "";
    TaskManagerInterface& self = *this;
    // Registers with qos 1, no schema and no cloud prefix.
    return self.RegisterTaskHandler(module, name, 1, "", false);
}

void TaskManager::UnregisterTaskHandler(const std::string& queue) {
    KZP_LOG(kChannel, debug) << "Unregister task handler for " << queue;
    std::lock_guard lock(handlersLock_);
    const auto found = handlers_.find(queue);
    if (found == handlers_.end()) {
        KZP_LOG(kChannel, debug) << "No registered task handler for " << queue;
        return;
    }
    const auto handler = found->second;
    if (pool_) {
        // qos + 1 workers: the queue's executions and the one its loop gives
        // back when it ends below.
        pool_->RemoveThreads(handler->settings.qos);
    } else {
        KZP_LOG(kChannel, debug) << "Task pool is already gone - dropping the handler only";
    }
    // The entry is erased first; the local shared pointer keeps the record alive for the flag
    // update below.
    handlers_.erase(found);
    {
        // The flag is set and finished notified under the record lock, so waiting loops and slot
        // waits wake and see the queue is gone.
        std::lock_guard recordLock(handler->lock);
        handler->unregistered = true;
        handler->finished.notify_all();
    }
}

std::string TaskManager::GetTaskQueue(const std::shared_ptr<Tmgr::AssignedTask>& task) {
    // Drops as many leading characters as the product prefix has (four) without checking them, so
    // "YNX_q" gives "q". substr throws std::out_of_range for a queue shorter than that.
    return task->GetQueue().substr(std::char_traits<char>::length(kProductPrefix));
}

void TaskManager::SetQueueForTask(const std::string& taskType, const std::string& queue) {
    std::lock_guard lock(taskTypesLock_);
    // emplace does not overwrite an existing type, so registering a type twice throws, even with
    // the same queue.
    if (!taskTypes_.emplace(taskType, queue).second) {
        throw std::logic_error("Queue for type is registered multiple times!");
    }
}

std::uint64_t TaskManager::GetConsumeTimeoutForQueue(const std::string& queue) const {
    // An empty name gets the default without taking the handler lock.
    if (queue.empty()) {
        return kDefaultConsumeTimeout;
    }
    const auto handler = FindHandler(queue);
    // An unregistered queue also falls back to the default of 25.
    return handler ? handler->settings.consumeTimeout : kDefaultConsumeTimeout;
}

Module* CreateTaskManager() {
    ScopeTracer tracer(debug, "CreateTaskManager", kChannel);
    // The standard module has no edition flag, so its local client gets an empty shard list.
    return new TaskManager(std::make_unique<TaskManagerServiceFactory>(),
                           Configuration::Get().GetSetting<ConfigurationTypes::TaskManager>(), false);
}

Module* CreateHVXTaskManager() {
    // The edition flag gives the local client the default and alternative shards.
    return new TaskManager(std::make_unique<TaskManagerServiceFactory>(),
                           Configuration::Get().GetSetting<ConfigurationTypes::TaskManager>(), true);
}

}  // namespace Zembrix::Kzp
