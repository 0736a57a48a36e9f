/*
 * Runs agent-update tasks for the module framework. Initialize takes the task manager and
 * agent-core proxy interfaces and registers the object for the uninstall-protection-timeouts
 * setting. Run builds one executor per task through CreateTaskExecutor, runs it under the global
 * executor mutex, then retries the task's completion report every few seconds until it succeeds,
 * the task's exec timeout passes or Finish sets the finished flag. Configure checks and stores two
 * positive timeouts under a mutex, and each new executor reads the auto-update one when it is
 * created. Finalize drops both interfaces.
 */
#include "update/RemInstManager.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "common/Json.h"
#include "common/JsonHelpers.h"
#include "common/WaitClock.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "modules/ModuleDispatcher.h"
#include "rest/SettingsManagerInterface.h"
#include "update/UpdateControllerConfig.h"
#include "update/UpdateExecutor.h"

namespace Zembrix::Kzp {

namespace {

const char* const kChannel = "RemInstManager";
const char* const kSettingName = "uninstall-protection-timeouts";
const char* const kAutoUpdateKey = "sec_for_auto_update";
const char* const kDynamicChangesKey = "sec_for_dynamic_changes";

// True only when the member exists and rapidjson reports it as an int, meaning it fits a 32-bit
// signed value. A missing key, a string such as "600", a fraction or 3000000000 all give false.
bool IsInt32(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsInt();
}

}  // namespace

// A substring match, so any queue name that contains the UpdateAgent type name counts, whatever
// comes before or after it.
bool RemInst::HasExecutorForQueue(const std::string& queue) {
    return queue.find(RemInst::TaskTypeName(RemInst::TaskType::UpdateAgent)) != std::string::npos;
}

RemInstManager::RemInstManager() = default;

RemInstManager::~RemInstManager() = default;

bool RemInstManager::Initialize(const ModuleDispatcher& dispatcher) {
    ScopeTracer tracer(debug, "Initialize", kChannel);
    taskManager_ = dispatcher.GetInterface<TaskManagerInterface>();
    tulvonProxy_ = dispatcher.GetInterface<TulvonProxyInterface>();
    auto settingsManager = dispatcher.GetInterface<SettingsManagerInterface>();
    // *this is handed to the settings manager as the component that receives the setting named by
    // kSettingName.
    settingsManager->RegisterConfigurableComponent(kSettingName, *this);
    return true;
}

void RemInstManager::Start(const ModuleDispatcher&) { ScopeTracer tracer(debug, "Start", kChannel); }

void RemInstManager::Finish() {
    ScopeTracer tracer(debug, "Finish", kChannel);
    // Only a flag is set here. Run's retry loop, PauseUnlessFinished and the executor's stop
    // callback all poll it, so a pause notices the stop within one 200 ms step.
    finished_.store(true);
}

void RemInstManager::Finalize(const ModuleDispatcher&) {
    ScopeTracer tracer(debug, "Finalize", kChannel);
    // Resets both to empty pointers, releasing what Initialize obtained.
    tulvonProxy_ = InterfacePtr<TulvonProxyInterface>();
    taskManager_ = InterfacePtr<TaskManagerInterface>();
}

void RemInstManager::SetTaskCompletionFailed(bool failed) { taskCompletionFailed_.store(failed); }

bool RemInstManager::GetTaskCompletionFailed() { return taskCompletionFailed_.load(); }

void RemInstManager::ApplyConfig(const RemInst::UpdateControllerConfig& config) {
    onPremise_ = config.on_premise;
    adDeploymentTaskTimeout_ = config.active_directory_deployment_task_timeout_minutes;
}

// Applies only a complete, valid setting. It must parse as an object, both keys must be 32-bit
// ints, and both values must be above zero. Any failure returns Failed and keeps the previous
// pair, which starts at 900 and 900. Example:
// {"sec_for_auto_update":600,"sec_for_dynamic_changes":0} fails and changes neither value.
ConfigurableComponent::ConfigStatus RemInstManager::Configure(const std::string& name, const std::string& content) {
    KZP_LOG(kChannel, info) << "Received configuration: " << name;
    rapidjson::Document document;
    try {
        document = json::ParseObject(content);
    } catch (const std::runtime_error& e) {
        KZP_LOG(kChannel, error) << "Failed to parse uninstall-protection-timeouts configuration: " << e.what();
        return ConfigStatus::Failed;
    }
    if (!IsInt32(document, kAutoUpdateKey) || !IsInt32(document, kDynamicChangesKey)) {
        KZP_LOG(kChannel, error)
            << "Invalid uninstall-protection-timeouts configuration: missing or non-integer fields (expected "
            << kAutoUpdateKey << ", " << kDynamicChangesKey << ")";
        return ConfigStatus::Failed;
    }
    const std::int32_t autoUpdate = document[kAutoUpdateKey].GetInt();
    const std::int32_t dynamicChanges = document[kDynamicChangesKey].GetInt();
    if (autoUpdate <= 0 || dynamicChanges <= 0) {
        KZP_LOG(kChannel, error)
            << "Invalid uninstall-protection-timeouts configuration: timeout values must be positive (got "
            << kAutoUpdateKey << "=" << autoUpdate << ", " << kDynamicChangesKey << "=" << dynamicChanges << ")";
        return ConfigStatus::Failed;
    }
    {
        // Both getters lock the same mutex, so reads from executor creation never overlap this
        // write.
        std::lock_guard lock(timeoutsMutex_);
        secForAutoUpdate_ = autoUpdate;
        secForDynamicChanges_ = dynamicChanges;
    }
    KZP_LOG(kChannel, info) << "Uninstall protection timeouts updated: " << kAutoUpdateKey << "=" << autoUpdate
                            << ", " << kDynamicChangesKey << "=" << dynamicChanges;
    return ConfigStatus::OK;
}

std::int32_t RemInstManager::GetSecForAutoUpdate() const {
    std::lock_guard lock(timeoutsMutex_);
    return secForAutoUpdate_;
}

std::int32_t RemInstManager::GetSecForDynamicInstallation() const {
    std::lock_guard lock(timeoutsMutex_);
    return secForDynamicChanges_;
}

// Returns nullptr for a null task or for a queue with no executor. Otherwise it builds an
// UpdateExecutor with the 14400 s (4 h) standby timeout. The protection timeout is read once here,
// so a later Configure does not reach an executor that already exists.
std::unique_ptr<RemInst::BaseExecutor> RemInstManager::CreateTaskExecutor(std::shared_ptr<Tmgr::AssignedTask> task) {
    if (!task) {
        KZP_LOG(kChannel, error) << "Task pointer is nullptr";
        return nullptr;
    }
    const std::string queue = task->GetQueue();
    if (!RemInst::HasExecutorForQueue(queue)) {
        KZP_LOG(kChannel, error) << "Unsupported task queue: " << queue;
        return nullptr;
    }
    auto executor = std::make_unique<RemInst::UpdateExecutor>(std::move(task), tulvonProxy_, taskManager_,
                                                              kStandbyTimeout);
    executor->SetUninstallProtectionTimeout(GetSecForAutoUpdate());
    executor->SetInstallerSettings(installerSettings_);
    return executor;
}

// Sleeps in steps of at most kFinishPollStep until the deadline, returning true when it is reached
// and false once finished_ is seen. If finished_ is already set, it returns false without
// sleeping. Example: a 5 s pause is 25 steps of 200 ms, and a Finish at 1.1 s returns false after
// the step that ends at 1.2 s.
bool RemInstManager::PauseUnlessFinished(std::chrono::milliseconds duration) {
    auto& clock = WaitClock::Get();
    const auto deadline = clock.Now() + duration;
    while (!finished_.load()) {
        const auto now = clock.Now();
        if (now >= deadline) {
            return true;
        }
        // Taking the smaller value keeps the last step from sleeping past the deadline.
        clock.SleepFor(std::min<WaitClock::Duration>(deadline - now, kFinishPollStep));
    }
    return false;
}

void RemInstManager::Run(std::shared_ptr<Tmgr::AssignedTask> task) {
    ScopeTracer tracer(debug, "Run", kChannel);
    if (!task) {
        KZP_LOG(kChannel, error) << "Task pointer is nullptr";
        return;
    }
    KZP_LOG(kChannel, info) << "RemInstManager queue name: " << task->GetQueue();
    if (const auto arguments = task->GetArgument(); arguments && !arguments->Empty()) {
        KZP_LOG(kChannel, info) << "RemInstManager task args: " << arguments->String();
    }
    auto executor = CreateTaskExecutor(task);
    if (!executor) {
        return;
    }
    // Both callbacks capture this. The executor is local to Run and destroyed when Run returns.
    executor->SetStandbyRequestCallback([this](bool request) { SetRequestStandby(request); });
    executor->SetStopRequestedCallback([this] { return finished_.load(); });

    // Cleared at the start so GetTaskCompletionFailed describes only this run.
    SetTaskCompletionFailed(false);
    auto& clock = WaitClock::Get();
    const auto start = clock.Now();
    executor->Run(RemInst::BaseExecutor::GetGlobalMutex());
    // The timeout is measured from `start`, taken before executor->Run, so the executor's own
    // running time counts against it. If the run alone took longer, the first loop pass sets the
    // flag and leaves at once.
    const std::chrono::seconds execTimeout(task->GetExecTimeout());

    // The flag is set to true before each pass, and only a successful TryToCompleteTask clears it.
    // A timeout or a finish during the pause leaves it true. If completion is not needed, or
    // finished_ is already set on entry, the loop is skipped and the flag stays false.
    while (!finished_.load() && executor->NeedToCompleteTask()) {
        SetTaskCompletionFailed(true);
        if (clock.Now() - start >= execTimeout) {
            KZP_LOG(kChannel, warning) << "retry task completion timeout reached.";
            break;
        }
        if (!PauseUnlessFinished(kCompletionRetryPause)) {
            break;
        }
        KZP_LOG(kChannel, debug) << "retry task completion";
        if (executor->TryToCompleteTask()) {
            SetTaskCompletionFailed(false);
            break;
        }
    }
}

Module* CreateRemInstManager() {
    ScopeTracer tracer(debug, "CreateRemInstManager", kChannel);
    return new RemInstManager();
}

}  // namespace Zembrix::Kzp
