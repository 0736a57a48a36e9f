/*
 * Drives agent updates. Start reconciles the record of dynamically installed components from the
 * hand-over file or the state DB, then runs InitAndManageTasks asynchronously. That thread waits
 * for a request left in progress, refreshes installed components, registers the two task queues
 * and waits for their started tasks, completes the leftover request and queues a startup full
 * update. It then polls the request queue and serves cancel-consume requests in between. Finish
 * clears running_ and wakes waitCondition_, which every wait here watches. Separate mutexes guard
 * the component set, result reads, each manage step and the unrunnable-task set.
 */
#include "update/UpdateController.h"

#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "common/JsonHelpers.h"
#include "common/WaitClock.h"
#include "configuration/Configuration.h"
#include "configuration/Layout.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "modules/ModuleDispatcher.h"
#include "rest/HTTPControllerInterface.h"
#include "tasks/AssignedTask.h"
#include "update/BaseExecutor.h"
#include "update/FeatureDeduction.h"
#include "update/SyncUnitReport.h"

namespace Zembrix::Kzp::RemInst {
namespace {

namespace fs = boost::filesystem;

const char* const kChannel = "UpdateController";
constexpr std::int64_t kResultPollSeconds = 5;
constexpr std::int64_t kDynamicConsumePauseSeconds = 5;
constexpr unsigned kConsumeTimeoutSeconds = 1;
constexpr std::int64_t kMaxConsumePauseSeconds = 128;
constexpr auto kConsumeRetryLimit = std::chrono::seconds(3600);
constexpr int kComponentsAttempts = 6;

// Builds a components_update request with agent as requester. Start and RefreshInstalledComponents
// use it only to change the dynamically installed record.
UpdateRequest ComponentsUpdate(std::set<std::string> install, std::set<std::string> uninstall) {
    UpdateRequest request;
    request.type = UpdateRequest::Type::components_update;
    request.ToInstall = std::move(install);
    request.ToUninstall = std::move(uninstall);
    request.requester = UpdateRequest::Requester::agent;
    return request;
}

// Streaming a boost path writes it in quotes, so names with spaces read clearly in logs.
std::string Quoted(const fs::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

// symlink_status does not follow links, so a dangling symlink still counts as present and is
// removed.
void RemoveIfPresent(const fs::path& path) {
    if (fs::exists(fs::symlink_status(path))) {
        fs::remove(path);
    }
}

// Reads the hand-over file, which holds a JSON array of component names. DeleteOnExit removes the
// file on every exit path. It also logs the deletion when the file was never there, and a failed
// removal is only logged. An unreadable file, a parse error or a non-array gives an empty set.
std::set<std::string> ReadDynamicallyInstalledComponentsFromFile() {
    const fs::path path(UpdateController::DYN_INST_COMPS_FILE_NAME);
    std::set<std::string> names;
    struct DeleteOnExit {
        const fs::path& path;
        ~DeleteOnExit() {
            KZP_LOG(kChannel, warning) << "Deleting file " << Quoted(path);
            boost::system::error_code ec;
            fs::remove(path, ec);
            if (ec) {
                KZP_LOG(kChannel, error) << "Failed to delete file " << Quoted(path) << ". Error: " << ec.message();
            }
        }
    } deleteOnExit{path};
    try {
        if (!fs::exists(fs::symlink_status(path))) {
            return names;
        }
        std::ifstream in(path.string());
        if (!in) {
            KZP_LOG(kChannel, error) << "Couldn't load json file: " << Quoted(path);
            return names;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        rapidjson::Document document;
        json::Parse(document, text);
        if (document.HasParseError()) {
            KZP_LOG(kChannel, error) << "Json has parse errors: " << rapidjson::GetParseError_En(document.GetParseError())
                                     << " (" << document.GetErrorOffset() << ")";
            return names;
        }
        if (!document.IsArray()) {
            KZP_LOG(kChannel, error) << "Json is not an array: " << Tmgr::ToCompactJson(document);
            return names;
        }
        for (const auto& element : document.GetArray()) {
            // Only names belong in the file; a file with anything else is
            // not trusted at all.
            if (!element.IsString()) {
                // The throw is caught below, which returns an empty set. One bad element therefore
                // discards every name in the file.
                throw std::runtime_error("an element is not a string");
            }
            // Passing the length keeps a name whole even if it holds an embedded NUL.
            names.emplace(element.GetString(), element.GetStringLength());
        }
    } catch (const fs::filesystem_error& e) {
        KZP_LOG(kChannel, error) << "Failed to read components from file " << Quoted(path)
                                 << " due to a boost filesystem error: " << e.what();
        // Returns an empty set rather than `names`, so names read before the failure are dropped
        // too.
        return {};
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to read components from file " << Quoted(path) << ". Error: " << e.what();
        return {};
    }
    return names;
}

std::string TaskId(const Tmgr::AssignedTask& task) { return std::to_string(task.GetId()); }

}  // namespace

const char* const UpdateController::DYN_INST_COMPS_FILE_NAME = "dynamicallyInstalledComponents.json";

UpdateController::UpdateController(std::unique_ptr<ComponentsFeatureMap> map, std::unique_ptr<ComponentsGetter> getter,
                                   std::unique_ptr<LastUpdateResultProvider> results, UpdateControllerConfig config)
    : lastUpdateResultProvider_(std::move(results)),
      componentsFeatureMap_(std::move(map)),
      componentsGetter_(std::move(getter)),
      config_(std::move(config)) {
    ScopeTracer tracer(trace, "UpdateController", kChannel);
    // Both calls use the throwing filesystem overloads, unlike the error-code removal in Start.
    RemoveIfPresent("emergencyUpdateResourcesCache.json");
    RemoveIfPresent("emergencyUpdateCache.json");
}

UpdateController::~UpdateController() = default;

bool UpdateController::Initialize(const ModuleDispatcher& dispatcher) {
    ScopeTracer tracer(trace, "Initialize", kChannel);
    tulvonProxy_ = dispatcher.GetInterface<TulvonProxyInterface>();
    taskManager_ = dispatcher.GetInterface<TaskManagerInterface>();
    updateStateManager_ = dispatcher.GetInterface<UpdateStateManagerInterface>();
    remInstManager_ = dispatcher.GetInterface<RemInstManagerInterface>();
    remInstManager_->ApplyConfig(config_);
    statusController_ = dispatcher.GetInterface<StatusControllerInterface>();
    return true;
}

void UpdateController::Start(const ModuleDispatcher& dispatcher) {
    ScopeTracer tracer(trace, "Start", kChannel);
    restHandlers_ = routes_.Register(dispatcher.GetInterface<HTTPControllerInterface>());

    const fs::path handOver(DYN_INST_COMPS_FILE_NAME);
    // With tracking off, every name in the DB record is sent as "uninstalled", which empties the
    // record. The in-memory set is then refreshed from the DB.
    if (!config_.track_dynamically_installed_components) {
        UpdateDynamicallyInstalledComponents(
            ComponentsUpdate({}, updateStateManager_->GetDynamicallyInstalledComponents()));
    } else if (fs::exists(fs::symlink_status(handOver))) {
        // The file's names are added to the record. With an empty or unreadable file, nothing is
        // loaded from the DB, and the in-memory set keeps whatever it already held.
        std::set<std::string> names = ReadDynamicallyInstalledComponentsFromFile();
        if (!names.empty()) {
            UpdateDynamicallyInstalledComponents(ComponentsUpdate(std::move(names), {}));
        }
    } else {
        // With no file, the DB record is taken as it is.
        std::set<std::string> names = updateStateManager_->GetDynamicallyInstalledComponents();
        KZP_LOG(kChannel, debug) << "Dynamically installed components in DB: " << FormatSet(names);
        std::lock_guard lock(dynamicMutex_);
        dynamicallyInstalledComponents_ = std::move(names);
    }
    // The file is removed here in every branch. After ReadDynamicallyInstalledComponentsFromFile
    // it is usually gone already, which is why not-found is cleared.
    boost::system::error_code ec;
    const fs::file_status handOverStatus = fs::symlink_status(handOver, ec);
    if (fs::exists(handOverStatus)) {
        fs::remove(handOver, ec);
    } else if (handOverStatus.type() == fs::file_not_found) {
        // Any other status failure leaves ec set and is logged below.
        ec.clear();  // nothing to remove
    }
    if (ec) {
        KZP_LOG(kChannel, error) << "Failed to delete file " << DYN_INST_COMPS_FILE_NAME << ". Error: " << ec.message();
    }

    // Set before the thread starts, so its loops do not see a stopped controller.
    running_ = true;
    AddAsyncTask(std::async(std::launch::async, [this] { InitAndManageTasks(); }));
}

// running_ is changed under waitMutex_, the mutex the waits hold. A waiter between its predicate
// check and its sleep cannot then miss the notify_all that follows.
void UpdateController::Finish() {
    ScopeTracer tracer(debug, "Finish", kChannel);
    ready_ = false;
    if (statusController_) {
        statusController_->SetIsInitialized(false);
    }
    {
        std::lock_guard lock(waitMutex_);
        running_ = false;
    }
    waitCondition_.notify_all();
}

void UpdateController::Finalize(const ModuleDispatcher&) {
    ScopeTracer tracer(debug, "Finalize", kChannel);
    restHandlers_.clear();
    statusController_ = {};
    remInstManager_ = {};
    updateStateManager_ = {};
    taskManager_ = {};
    tulvonProxy_ = {};
}

bool UpdateController::InStandby() { return standby.load(); }

std::string UpdateController::GetWebInstallerPath() const { return MakeWebInstallerPath(); }

std::set<std::string> UpdateController::DynamicallyInstalledComponents() const {
    std::lock_guard lock(dynamicMutex_);
    return dynamicallyInstalledComponents_;
}

UpdateRequest UpdateController::ToUpdateRequest(const LsFeatures& request) const {
    return FeaturesToUpdateRequest(*componentsFeatureMap_, request, config_.track_dynamically_installed_components,
                                   DynamicallyInstalledComponents());
}

// Returns true when the full time passed and the controller still runs. It returns false after a
// stop, which wakes it early.
bool UpdateController::WaitWithTerminationCheck(std::int64_t seconds) const {
    std::unique_lock lock(waitMutex_);
    WaitClock::Get().WaitFor(lock, waitCondition_, std::chrono::seconds(seconds), [this] { return !running_.load(); });
    return running_.load();
}

void UpdateController::WaitUnfinishedTasksHandled() const {
    ScopeTracer tracer(trace, "WaitUnfinishedTasksHandled", kChannel);
    // Polls once a second until both queues report their started tasks handled, or the controller
    // stops. The count of registered queues is 2, one per queue in RegisterTaskHandlers.
    while (running_ && registeredQueues_ > processedQueues_.load()) {
        WaitWithTerminationCheck(1);
    }
}

// Polls for a result every 5 s. It returns nullopt on a stop or a timeout. The timeout is checked
// before each fetch, so a zero timeout never fetches at all.
std::optional<UpdateResult> UpdateController::WaitUpdateFinish(std::chrono::nanoseconds timeout) const {
    ScopeTracer tracer(trace, "WaitUpdateFinish", kChannel);
    const auto start = WaitClock::Get().Now();
    while (true) {
        if (!running_) {
            return std::nullopt;
        }
        if (WaitClock::Get().Now() - start >= timeout) {
            KZP_LOG(kChannel, warning) << "Awaiting for update finish timed out.";
            return std::nullopt;
        }
        if (auto result = FetchLastUpdateResult()) {
            return result;
        }
        WaitWithTerminationCheck(kResultPollSeconds);
    }
}

std::optional<UpdateResult> UpdateController::FetchLastUpdateResult() const {
    std::lock_guard lock(resultMutex_);
    return lastUpdateResultProvider_->FetchLastUpdateResult(false);
}

void UpdateController::SendAvailableFeaturesToSyncUnit(const AvailableFeatures& report) {
    // The retry pauses go through the controller's wait, so Finish cuts a pause short and ends the
    // retries.
    RemInst::SendAvailableFeaturesToSyncUnit(
        *tulvonProxy_, report, [this](std::chrono::seconds pause) { return WaitWithTerminationCheck(pause.count()); });
}

// The in-memory set is reloaded from the DB only when the DB update succeeds, so it follows the DB
// and not the request.
void UpdateController::UpdateDynamicallyInstalledComponents(const UpdateRequest& request) {
    if (!updateStateManager_->UpdateDynamicallyInstalledComponents(request)) {
        return;
    }
    std::set<std::string> names = updateStateManager_->GetDynamicallyInstalledComponents();
    KZP_LOG(kChannel, debug) << "Dynamically installed components in DB: " << FormatSet(names);
    std::lock_guard lock(dynamicMutex_);
    dynamicallyInstalledComponents_ = std::move(names);
}

void UpdateController::InitAndManageTasks() {
    ScopeTracer tracer(trace, "InitAndManageTasks", kChannel);
    try {
        std::optional<UpdateResult> lastResult;
        if (const std::optional<UpdateRequest> inProgress = updateStateManager_->GetUpdateRequestInProgress()) {
            // A component task never reaches an installer: no result is coming
            // for it, and waiting for one would only hold up the start. The
            // result file in the installer's folder is then the last installer
            // run's, not this request's, so it is not read either.
            const bool resultMayCome = inProgress->type != UpdateRequest::Type::components_update ||
                                       HasExecutorForQueue(DYNAMIC_INSTALLATION_QUEUE);
            if (!resultMayCome) {
                KZP_LOG(kChannel, warning) << "The update request in progress was left by a task of the queue "
                                           << DYNAMIC_INSTALLATION_QUEUE
                                           << ", which has no executor: completing it as failed";
                // No wait for this case; a Failed result with the no-executor error is built at
                // once.
                lastResult.emplace();
                lastResult->status = UpdateStatus::Failed;
                lastResult->error = NoExecutorError(DYNAMIC_INSTALLATION_QUEUE);
            } else {
                lastResult = WaitUpdateFinish(config_.awaiting_update_finish_timeout);
                if (lastResult) {
                    std::ostringstream text;
                    text << *lastResult;
                    KZP_LOG(kChannel, info) << "Last update result: " << text.str();
                } else if (running_) {
                    lastResult.emplace();
                    lastResult->taskId = -1;
                    lastResult->status = UpdateStatus::Unknown;
                    lastResult->error = Err::RemInstInternalError(ErrorName(Error::WaitUpdateFinishTimeout),
                                                                  "Awaiting for update finish timed out.", "");
                }
            }
        }
        if (!running_) {
            return;
        }
        RefreshInstalledComponents();
        if (!running_) {
            return;
        }
        RegisterTaskHandlers();
        WaitUnfinishedTasksHandled();
        if (!running_) {
            return;
        }
        // Skipped when StartedTaskFilter resumed a task during registration, or when there is no
        // result because no request was in progress.
        if (!startedTaskResumed_ && lastResult) {
            CompleteCurrentUpdateRequest(
                lastResult->status == UpdateStatus::Success ? Tmgr::ErrorCode::ok : Tmgr::ErrorCode::error,
                lastResult->error);
        }
        UpdateRequestEnqueueRules rules;
        rules.EnqueueOnlyIfQueueIsEmpty = true;
        // The startup full update goes in only when nothing else waits. It is dequeued at once and
        // consumed without retries. If no task comes, it is completed straight away so it does not
        // stay in progress, since ManageTasks does nothing while any request is in progress.
        if (updateStateManager_->EnqueueUpdateRequest(FullUpdateRequest(), rules) == UpdateRequestEnqueueResult::accepted) {
            updateStateManager_->DequeueUpdateRequest();
            if (!ConsumeAutoUpdateTasks(false)) {
                updateStateManager_->CompleteUpdateRequestInProgress();
            }
        }
        ready_ = true;
        statusController_->SetIsInitialized(true);
        KZP_LOG(kChannel, info) << "update controller ready to accept incoming requests";

        const auto interval = std::chrono::duration_cast<std::chrono::seconds>(config_.update_requests_polling_interval);
        auto& clock = WaitClock::Get();
        // A consume asked for in between is served at once and leaves the
        // next poll where it was.
        auto nextPoll = clock.Now() + interval;
        while (running_) {
            {
                std::unique_lock lock(waitMutex_);
                clock.WaitUntil(lock, waitCondition_, nextPoll,
                                [this] { return !running_.load() || cancelConsumePending_.load(); });
            }
            if (!running_) {
                break;
            }
            ServeCancelConsume();
            // The next poll is counted from the end of ManageTasks, so a long consume moves the
            // whole schedule later.
            if (clock.Now() >= nextPoll) {
                ManageTasks();
                nextPoll = clock.Now() + interval;
            }
        }
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, fatal) << "Unexpected exception: " << e.what();
        // Rethrown so the exception ends this thread and lands in the std::async future.
        throw;
    }
}

void UpdateController::ConsumeToCancelIncomingTask() {
    // cancelIncomingTask_ is set before the pending flag, so the consume that the wake-up triggers
    // already sees it.
    cancelIncomingTask_ = true;
    {
        std::lock_guard lock(waitMutex_);
        cancelConsumePending_ = true;
    }
    waitCondition_.notify_all();
}

void UpdateController::ServeCancelConsume() {
    // exchange clears the flag as it reads it. Several requests made before it is served are
    // merged into one consume.
    if (!cancelConsumePending_.exchange(false)) {
        return;
    }
    if (!ConsumeAutoUpdateTasks(true)) {
        KZP_LOG(kChannel, error) << "failed to consume an update task, do not cancel anything.";
        // On failure the cancel mark is withdrawn, so a later task is not cancelled by mistake.
        cancelIncomingTask_ = false;
    }
}

void UpdateController::RegisterTaskHandlers() {
    ScopeTracer tracer(trace, "RegisterTaskHandlers", kChannel);
    const std::pair<TaskType, const std::string*> queues[] = {
        {TaskType::UpdateAgent, &AUTO_UPDATE_ARGS_SCHEMA},
        {TaskType::UpdateFeatureSet, &DYNAMIC_INSTALLATION_ARGS_SCHEMA},
    };
    for (const auto& [type, schema] : queues) {
        TaskManagerInterface::RegistrationSettings settings;
        settings.queue = TaskTypeName(type);
        settings.qos = 2;
        settings.schema = *schema;
        settings.isCloudQueue = true;
        settings.processStartedTasks = true;
        settings.startedTaskFilter = [this](const Tmgr::AssignedTask& task) { return StartedTaskFilter(task); };
        settings.onStartedTasksProcessed = [this] { ++processedQueues_; };
        settings.addProductPrefix = false;
        // Counted before the task manager registers the handler. The processed callback can then
        // never push processedQueues_ past registeredQueues_ early.
        ++registeredQueues_;
        taskManager_->RegisterTaskHandler(static_cast<TaskModuleInterface*>(this), settings);
    }
}

// A task from a queue without an executor is always resumed and recorded. Any other task is
// resumed when the last result carries its id or it has no activities. If the activities cannot be
// fetched, it is treated as having some. A resume sets startedTaskResumed_, which keeps
// InitAndManageTasks from completing the leftover request itself.
bool UpdateController::StartedTaskFilter(const Tmgr::AssignedTask& task) {
    if (!HasExecutorForQueue(task.GetQueue())) {
        // Left as it is, the task would stay started on the service and be
        // found again at every start: it is resumed only to be completed.
        std::lock_guard lock(unrunnableMutex_);
        unrunnableTasks_.insert(task.GetId());
        return true;
    }
    bool noActivities = false;
    try {
        noActivities = taskManager_->GetTaskActivities(task.GetId(), true).empty();
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, warning) << "Could not get activities for task " << TaskId(task) << ": " << e.what();
    }
    const std::optional<UpdateResult> result = FetchLastUpdateResult();
    const bool resume = (result && result->taskId == task.GetId()) || noActivities;
    if (resume) {
        startedTaskResumed_ = true;
    }
    return resume;
}

void UpdateController::RefreshInstalledComponents() {
    ScopeTracer tracer(trace, "RefreshInstalledComponents", kChannel);
    std::optional<Components> installed;
    // Up to six attempts with no pause between them. The sixth failure is rethrown and ends
    // InitAndManageTasks through its catch. A stop leaves `installed` empty, and the function
    // returns below.
    for (int attempt = 0; running_ && !installed; ++attempt) {
        try {
            installed = componentsGetter_->GetComponents();
        } catch (const std::exception& e) {
            if (attempt == kComponentsAttempts - 1) {
                KZP_LOG(kChannel, error) << "All attempts to get installed components failed.";
                throw;
            }
            KZP_LOG(kChannel, warning) << "Attempt #" << attempt
                                       << " to get installed components failed with error: " << e.what()
                                       << ". Retrying.";
        }
    }
    if (!installed) {
        KZP_LOG(kChannel, debug) << "Agent was stopped while refreshing installed components";
        return;
    }
    // A name leaves the dynamic record when the getter does not list it, or lists it as not
    // installed.
    if (config_.track_dynamically_installed_components) {
        std::set<std::string> gone;
        for (const std::string& name : DynamicallyInstalledComponents()) {
            const auto found = installed->find(Component{name, ComponentState::not_installed});
            if (found == installed->end()) {
                gone.insert(name);
                KZP_LOG(kChannel, debug) << "Component: " << name
                                         << " is marked as dynamically installed, but it was not found in the list "
                                            "of components returned by ComponentsGetter. Removing it from the DB.";
            } else if (found->state == ComponentState::not_installed) {
                gone.insert(name);
                KZP_LOG(kChannel, debug) << "Component: " << name
                                         << " is marked as dynamically installed, but ComponentsGetter returned it "
                                            "as not installed. Removing it from the DB.";
            }
        }
        if (!gone.empty()) {
            UpdateDynamicallyInstalledComponents(ComponentsUpdate({}, std::move(gone)));
        }
    }
    // Only components named in the feature map reach the state DB; any others are logged and left
    // out.
    const std::set<std::string> mapped = componentsFeatureMap_->GetAllComponents();
    Components kept;
    for (const Component& component : *installed) {
        if (mapped.count(component.name) == 0) {
            KZP_LOG(kChannel, debug) << "Component: " << component.name
                                     << " returned by ComponentsGetter but it is not present in ComponentsFeatureMap. "
                                        "Ignoring it. ";
            continue;
        }
        kept.insert(component);
    }
    updateStateManager_->SetComponents(kept);
}

// Handles at most one request per call, and does nothing in standby or while a request is in
// progress. manageMutex_ covers the dequeue and the task posting. It is released before consuming,
// so the long consume retries run without it.
void UpdateController::ManageTasks() {
    std::unique_lock lock(manageMutex_);
    if (InStandby() || updateStateManager_->GetUpdateRequestInProgress()) {
        return;
    }
    const std::optional<UpdateRequest> request = DequeueUpdateRequest();
    if (!request) {
        return;
    }
    if (request->type == UpdateRequest::Type::full_update) {
        lock.unlock();
        if (!ConsumeAutoUpdateTasks(true)) {
            if (!running_) {
                return;  // a stop cut the retries short
            }
            // Thrown only while still running. It leaves the poll loop through InitAndManageTasks'
            // catch.
            throw std::runtime_error("Could not consume auto update task");
        }
        return;
    }
    const std::int64_t id = PostComponentsUpdateTask(*request);
    if (id == -1) {
        throw std::runtime_error("Could not create components update task");
    }
    KZP_LOG(kChannel, info) << "Created components update task with id (" << id << ")";
    lock.unlock();
    // Three retries mean up to four tries, 5 s apart, about 15 s in all.
    if (!ConsumeDynamicInstallationTasks(3)) {
        if (!running_) {
            return;
        }
        throw std::runtime_error("Could not consume components installation task");
    }
}

// Peeks first, so the removal delay passes while the request is still queued. A stop during the
// delay leaves it in the queue.
std::optional<UpdateRequest> UpdateController::DequeueUpdateRequest() {
    ScopeTracer tracer(trace, "DequeueUpdateRequest", kChannel);
    const std::optional<UpdateRequest> peeked = updateStateManager_->PeekUpdateRequest();
    if (!peeked) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << *peeked;
    KZP_LOG(kChannel, debug) << "Peeked update request: " << text.str();
    if (!peeked->ToUninstall.empty()) {
        const auto delay = std::chrono::duration_cast<std::chrono::seconds>(config_.delay_before_component_removing);
        KZP_LOG(kChannel, debug) << "Wait " << delay.count() << "sec before removing components";
        WaitWithTerminationCheck(delay.count());
    }
    if (!running_) {
        return std::nullopt;
    }
    return updateStateManager_->DequeueUpdateRequest();
}

// Makes one try. With `retry`, it then pauses 1, 2, 4 … 64 s and afterwards 128 s each time, until
// a consume works, the controller stops or an hour has passed since the first failure. The first
// seven pauses add up to 127 s before the first 128 s pause.
bool UpdateController::ConsumeAutoUpdateTasks(bool retry) const {
    ScopeTracer tracer(trace, "ConsumeAutoUpdateTasks", kChannel);
    if (taskManager_->ConsumeTasks(AUTO_UPDATE_QUEUE, kConsumeTimeoutSeconds)) {
        return true;
    }
    const auto start = WaitClock::Get().Now();
    std::int64_t pause = 1;
    while (true) {
        if (!running_ || !retry) {
            return false;
        }
        if (WaitClock::Get().Now() - start >= kConsumeRetryLimit) {
            return false;
        }
        KZP_LOG(kChannel, info) << "Retrying consume from queue " << AUTO_UPDATE_QUEUE << " after " << pause
                                << " sec...";
        WaitWithTerminationCheck(pause);
        if (!running_) {
            return false;
        }
        if (taskManager_->ConsumeTasks(AUTO_UPDATE_QUEUE, kConsumeTimeoutSeconds)) {
            return true;
        }
        pause = std::min(pause * 2, kMaxConsumePauseSeconds);
    }
}

bool UpdateController::ConsumeDynamicInstallationTasks(std::uint8_t retries) const {
    ScopeTracer tracer(trace, "ConsumeDynamicInstallationTasks", kChannel);
    if (taskManager_->ConsumeTasks(DYNAMIC_INSTALLATION_QUEUE, kConsumeTimeoutSeconds)) {
        return true;
    }
    for (std::uint8_t i = 0; i < retries && running_; ++i) {
        KZP_LOG(kChannel, info) << "Retrying consume from queue " << DYNAMIC_INSTALLATION_QUEUE << " after "
                                << kDynamicConsumePauseSeconds << " sec...";
        if (!WaitWithTerminationCheck(kDynamicConsumePauseSeconds)) {
            return false;
        }
        if (taskManager_->ConsumeTasks(DYNAMIC_INSTALLATION_QUEUE, kConsumeTimeoutSeconds)) {
            return true;
        }
    }
    return false;
}

Module* CreateUpdateController() {
    ScopeTracer tracer(trace, "CreateUpdateController", kChannel);
    // Static, so the path is built once per process, on the first call.
    static const fs::path mapPath = fs::path(Layout::ConfigFiles()) / COMPONENTS_FEATURES_MAP_FILENAME;
    KZP_LOG(kChannel, debug) << "Components feature map path: " << Quoted(mapPath);
    auto map = std::make_unique<ComponentsFeatureMap>(mapPath);
    return new UpdateController(std::move(map), std::make_unique<ComponentsGetter>(),
                                std::make_unique<LastUpdateResultProvider>(),
                                Configuration::Get().GetSetting<UpdateControllerConfig>());
}

}  // namespace Zembrix::Kzp::RemInst
