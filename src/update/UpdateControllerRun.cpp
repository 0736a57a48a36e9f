/*
 * Runs the tasks of the update queues and completes the update request in progress from each
 * task's outcome. Run first completes a task left without an executor, then cancels the task when
 * a cancel was asked for or another update is running. Otherwise it either finishes a resumed
 * started task from the installer's result file or hands the task to the remote-installation
 * manager through RunNew. CompleteCurrentUpdateRequest closes the request and, for component
 * requests, reports the features now available. PostComponentsUpdateTask turns a component request
 * into a dynamic-installation task whose argument is the JSON form of a FlatBuffer.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "common/FbConverter.h"
#include "common/Finally.h"
#include "common/UrlUtils.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "tasks/AssignedTask.h"
#include "tasks/UpdateFeatureSetArgs_generated.h"
#include "update/BaseExecutor.h"
#include "update/FeatureDeduction.h"
#include "update/UpdateController.h"

namespace Zembrix::Kzp::RemInst {
namespace {

const char* const kChannel = "UpdateController";
// Used when the backend address names no port.
constexpr std::uint32_t kDefaultWdqPort = 9877;

Err::DomainError UnexpectedError(const std::string& message) {
    return Err::RemInstInternalError(ErrorName(Error::UnexpectedError), message, "");
}

// Yields an empty string when the member is missing or not a string; the length is passed so that
// the whole stored string is kept.
std::string MemberString(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString()
               ? std::string(member->value.GetString(), member->value.GetStringLength())
               : std::string();
}

std::string ConvertUpdateRequestToTaskArg(const UpdateRequest& request, const std::string& backendAddress) {
    ScopeTracer tracer(trace, "ConvertUpdateRequestToTaskArg", kChannel);
    flatbuffers::FlatBufferBuilder builder(1024);
    // Both request sets are sorted, so the component lists come out in sorted order.
    const std::vector<std::string> add(request.ToInstall.begin(), request.ToInstall.end());
    const std::vector<std::string> remove(request.ToUninstall.begin(), request.ToUninstall.end());
    // FlatBuffers needs every vector and string built before the table builder starts, which is
    // why all offsets are made first.
    const auto addOffset = builder.CreateVectorOfStrings(add);
    const auto removeOffset = builder.CreateVectorOfStrings(remove);
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> addresses;
    flatbuffers::Offset<flatbuffers::String> proto;
    std::uint32_t port = 0;
    if (!backendAddress.empty()) {
        const ParsedURI uri = ParseURI(backendAddress);
        addresses = builder.CreateVectorOfStrings(std::vector<std::string>{uri.host});
        proto = builder.CreateString(uri.scheme);
        // std::stoi throws on a port that does not read as a number, and that exception leaves
        // PostComponentsUpdateTask.
        port = uri.port.empty() ? kDefaultWdqPort : static_cast<std::uint16_t>(std::stoi(uri.port));
    }
    UpdateFeatureSet::UpdateFeatureSetArgsBuilder args(builder);
    args.add_add_components(addOffset);
    args.add_remove_components(removeOffset);
    if (!backendAddress.empty()) {
        args.add_WDQAddresses(addresses);
        args.add_WDQProto(proto);
        args.add_WDQPort(port);
    }
    builder.Finish(args.Finish());
    FbConverter converter(DYNAMIC_INSTALLATION_ARGS_SCHEMA.c_str());
    std::string json = converter.GenerateJsonFromFlatbuffer(builder.GetBufferPointer());
    // The converter prints every scalar, an absent one at its default;
    // without a backend the port means nothing and is not sent. It is the
    // table's last field, so it closes the text.
    const std::string absentPort = ",\"WDQPort\": 0}";
    if (backendAddress.empty() && json.ends_with(absentPort)) {
        // Only the comma, key and value are erased; the closing brace stays, so
        // `..."remove_components": [],"WDQPort": 0}` becomes `..."remove_components": []}`.
        json.erase(json.size() - absentPort.size(), absentPort.size() - 1);
    }
    return json;
}

}  // namespace

// The execution result text wins when it parses; when it is empty or fails to parse, the status
// decides. A Failed status with error code "E1" and reason "disk" gives an error whose message is
// "code: E1;msg: disk".
std::pair<Tmgr::ExecutionResult, std::vector<Err::DomainError>> ExecutionResultFromUpdateResult(
    const UpdateResult& result) {
    if (!result.lastExecutionResult.empty()) {
        try {
            return Tmgr::ParseExecutionResultWithWarnJSONStr(result.lastExecutionResult);
        } catch (const std::runtime_error& e) {
            KZP_LOG(kChannel, error)
                << "Failed to parse lastExecutionResult (expected fields: m_executionResult, m_status, m_error): "
                << e.what();
        }
    }
    // Unknown gives a plain error with an empty message, without reading the error object.
    if (result.status == UpdateStatus::Unknown) {
        KZP_LOG(kChannel, warning) << "Failed to create a task result from last update details.";
        return {Tmgr::ExecutionResult(Tmgr::ErrorCode::error, UnexpectedError(""), ""), {}};
    }
    std::string message;
    if (result.error.IsObject() && result.error.MemberCount() > 0) {
        // A code or reason that is missing or not a string counts as empty.
        const std::string code = MemberString(result.error, "code");
        const std::string reason = MemberString(result.error, "reason");
        if (!code.empty()) {
            message += "code: " + code + ";";
        }
        if (!reason.empty()) {
            message += "msg: " + reason;
        }
    }
    switch (result.status) {
        case UpdateStatus::Success:
            return {Tmgr::ExecutionResult(Tmgr::ErrorCode::ok, NoError(), ""), {}};
        case UpdateStatus::Canceled:
            return {Tmgr::ExecutionResult(Tmgr::ErrorCode::cancelled, UnexpectedError(message), ""), {}};
        default:
            // Every status other than Success and Canceled counts as an error.
            return {Tmgr::ExecutionResult(Tmgr::ErrorCode::error, UnexpectedError(message), ""), {}};
    }
}

Err::DomainError NoExecutorError(const std::string& queue) {
    return Err::RemInstInternalError(ErrorName(Error::UnknownTaskType), "No executor for the task queue " + queue, "");
}

void UpdateController::CancelIncoming(Tmgr::AssignedTask& task) const {
    // The task ends as cancelled, carrying the error for another update in progress.
    task.SetCompleted(Tmgr::ErrorCode::cancelled, Err::Quindle2AnotherUpdateInProgress(""), "");
}

bool UpdateController::CompleteUnrunnable(Tmgr::AssignedTask& task) {
    {
        std::lock_guard lock(unrunnableMutex_);
        // Erasing the id means each unrunnable task is completed at most once; tasks the filter
        // never listed go on to run.
        if (unrunnableTasks_.erase(task.GetId()) == 0) {
            return false;
        }
    }
    // The request it ran for is completed by the start-up, which found it
    // in progress.
    KZP_LOG(kChannel, warning) << "Task (" << task.GetId() << ") of the queue " << task.GetQueue()
                               << " has no executor: completing it as failed";
    task.SetCompleted(Tmgr::ErrorCode::error, NoExecutorError(task.GetQueue()), "");
    return true;
}

void UpdateController::Run(std::shared_ptr<Tmgr::AssignedTask> task) {
    ScopeTracer tracer(trace, "Run", kChannel);
    if (CompleteUnrunnable(*task)) {
        return;
    }
    // The exchange clears the flag, so one cancel request cancels only the next incoming task.
    if (cancelIncomingTask_.exchange(false)) {
        CancelIncoming(*task);
        return;
    }
    // One test-and-set, so that two workers can never both go on to run an
    // update (and two installers).
    if (taskRunning_.exchange(true)) {
        CancelIncoming(*task);
        return;
    }
    // Clears the running flag on every way out, including an exception rethrown by RunNew.
    Finally notRunning([this] { taskRunning_ = false; });

    const std::optional<UpdateResult> result = FetchLastUpdateResult();
    // A result file completes only the task it names; any other runs anew.
    if (startedTaskResumed_ && result && result->taskId == task->GetId()) {
        // Cleared once matched, so later tasks with the same result file no longer complete from
        // it.
        startedTaskResumed_ = false;
        auto [executionResult, warnings] = ExecutionResultFromUpdateResult(*result);
        // A runtime_error while adding warnings is logged, and the task still completes with the
        // parsed result.
        try {
            for (Err::DomainError& warning : warnings) {
                task->AddWarning(std::move(warning));
            }
        } catch (const std::runtime_error& e) {
            KZP_LOG(kChannel, error)
                << "Failed to parse lastExecutionResult (expected fields: m_executionResult, m_status, m_error): "
                << e.what();
        }
        // Kept shared so its code and error can still be read to complete the request after the
        // task holds it.
        auto shared = std::make_shared<Tmgr::ExecutionResult>(std::move(executionResult));
        task->SetCompleted(shared);
        CompleteCurrentUpdateRequest(shared->code, shared->error);
        return;
    }
    RunNew(task);
}

void UpdateController::RunNew(const std::shared_ptr<Tmgr::AssignedTask>& task) {
    try {
        {
            // The reset runs under the lock the started-task filter also takes, and before the
            // run, so that the fetch after the run sees only what this run wrote.
            std::lock_guard lock(resultMutex_);
            lastUpdateResultProvider_->ResetLastUpdateResult();
        }
        remInstManager_->Run(task);
    } catch (const std::exception& e) {
        // The request must not stay in progress, or every later update waits
        // behind it.
        CompleteCurrentUpdateRequest(Tmgr::ErrorCode::error, UnexpectedError(e.what()));
        // The exception still reaches the caller after the request is closed.
        throw;
    }
    const std::string id = std::to_string(task->GetId());
    if (task->IsCompleted()) {
        KZP_LOG(kChannel, info) << "Task (" << id << ") was completed";
        const auto executionResult = task->GetExecutionResult();
        if (executionResult) {
            CompleteCurrentUpdateRequest(executionResult->code, executionResult->error);
        } else {
            // A completed task without an execution result counts as a success.
            CompleteCurrentUpdateRequest(Tmgr::ErrorCode::ok, NoError());
        }
        return;
    }
    const std::optional<UpdateResult> result = FetchLastUpdateResult();
    // The task is not completed yet: a failed or unknown installer result fails the request with
    // the result's error object.
    if (result && (result->status == UpdateStatus::Failed || result->status == UpdateStatus::Unknown)) {
        KZP_LOG(kChannel, warning) << "Completing task (" << id << ") with error";
        CompleteCurrentUpdateRequest(Tmgr::ErrorCode::error, result->error);
    } else if (remInstManager_->GetTaskCompletionFailed()) {
        KZP_LOG(kChannel, warning) << "Task (" << id
                                   << ") could not be completed in due time (most likely cause: network issues). "
                                      "Complete task only in internal DB.";
        CompleteCurrentUpdateRequest(Tmgr::ErrorCode::timedout, NoError());
    } else {
        // The request stays in progress here, to be completed from the result file after a
        // restart.
        KZP_LOG(kChannel, info) << "Task (" << id << ") awaiting completion upon restart";
    }
}

void UpdateController::CompleteCurrentUpdateRequest(Tmgr::ErrorCode code, const Err::DomainError& failure) {
    ScopeTracer tracer(trace, "CompleteCurrentUpdateRequest", kChannel);
    // Only failures derived from std::exception are caught and logged.
    try {
        const std::optional<UpdateRequest> request = updateStateManager_->GetUpdateRequestInProgress();
        if (!request) {
            KZP_LOG(kChannel, warning) << "Nothing to complete";
            return;
        }
        updateStateManager_->CompleteUpdateRequestInProgress();
        // A full update is only closed; no feature report is sent for it.
        if (request->type == UpdateRequest::Type::full_update) {
            return;
        }
        // The report covers every component named for install or removal.
        std::set<std::string> names = request->ToInstall;
        names.insert(request->ToUninstall.begin(), request->ToUninstall.end());
        const AvailableFeatures report =
            DeduceAvailableFeatures(*componentsFeatureMap_, updateStateManager_->GetComponents(), failure, names);
        SendAvailableFeaturesToSyncUnit(report);
        // Components are recorded only when tracking is enabled and the request succeeded.
        if (config_.track_dynamically_installed_components && code == Tmgr::ErrorCode::ok) {
            UpdateDynamicallyInstalledComponents(*request);
        }
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Couldn't complete current update request: " << e.what();
    }
}

std::int64_t UpdateController::PostComponentsUpdateTask(const UpdateRequest& request) const {
    tulvonProxy_->GetResourceId(true);
    PostTaskOptions options;
    // An empty install set gives a removal even when nothing is to be removed; both sets non-empty
    // give a modification; only installs give an addition.
    if (request.ToInstall.empty()) {
        options.type = TaskTypeName(TaskType::RemoveFeatures);
    } else if (!request.ToUninstall.empty()) {
        options.type = TaskTypeName(TaskType::ModifyFeatures);
    } else {
        options.type = TaskTypeName(TaskType::AddFeatures);
    }
    options.queue = DYNAMIC_INSTALLATION_QUEUE;
    std::string backendAddress;
    // On premise the backend address is required: an empty one throws, so no task is posted.
    if (config_.on_premise) {
        backendAddress = tulvonProxy_->GetBackendAddress(true);
        if (backendAddress.empty()) {
            throw std::runtime_error("could not get the wdq address");
        }
    }
    const std::string argument = ConvertUpdateRequestToTaskArg(request, backendAddress);
    options.argument = argument;
    // The same JSON goes both into the task argument and into the object-context field "argument".
    options.objContextFields["argument"] = argument;
    options.isCloud = true;
    options.progress.enabled = false;
    options.cancellable = false;
    // The returned id is whatever the task manager gives for the posted task.
    return taskManager_->PostTask(std::move(options));
}

}  // namespace Zembrix::Kzp::RemInst
