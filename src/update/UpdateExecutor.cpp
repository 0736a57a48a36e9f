/*
 * Drives one agent-update task through a fixed chain of steps and hands the launch and the wait to
 * an InstallerLaunch member. Run starts the task and its heartbeat, then reads the time zone,
 * checks the maintenance window, suspends BitLocker when the task argument asks, waits for the
 * agent core to enter standby, initialises, learns the installer URL and starts the update. Any
 * step returning false ends the chain; the failure path then leaves standby and resumes BitLocker
 * before completing the task. Standby and BitLocker requests go through the proxy with retry
 * callbacks built here, which back off exponentially on the wait clock and give up on a stop. The
 * task's JSON argument string argument_ is extended in place with the installer URL and the
 * resource ID.
 */
#include "update/UpdateExecutor.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/JsonHelpers.h"
#include "common/UrlUtils.h"
#include "common/WaitClock.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "net/Error.h"
#include "tasks/ExecutionResult.h"
#include "tasks/UpdateAgentArgs_generated.h"
#include "tls/ProxySettings.h"
#include "update/MaintenanceWindow.h"

namespace Zembrix::Kzp::RemInst {

namespace {

const char* const kChannel = "UpdateExecutor";

const std::string g_fieldStandby = "standby";
const std::string g_fieldCode = "code";
const std::string kStandbyTarget = "/api/agent/v1/state/standby";
const std::string kStandbyAlreadySet = "STANDBY_MODE_IS_ALREADY_SET";
const std::string kSuspendTarget = "/api/ynx-agent/v1/bitlocker/suspend";
const std::string kResumeTarget = "/api/ynx-agent/v1/bitlocker/resume";
const std::string kBitLockerBody = "{\"trigger\":\"auto-update\"}";
const std::string kUpdateReferencePrefix = "/api/agent_manager/v2/agents/";
const std::string kUpdateReferenceSuffix = "/update_reference";
const std::string kStandbyActivity = "AutoUpdateStandby";
const std::string kVendorDomain = "zembrix.com";

// Retry indexes above 9 give up; with the exponent cap below, retries 6 to 9 each pause 64
// seconds.
constexpr std::size_t kMaxRetries = 9;
// Caps one pause at 2^6 = 64 seconds.
constexpr std::size_t kMaxBackoffExponent = 6;

using Verb = boost::beast::http::verb;

// Error value for execution results that need one although no specific error applies; its JSON
// value is made an object.
Err::DomainError EmptyError() {
    Err::DomainError error("", "", "");
    error.SetObject();
    return error;
}

// Reads the task's FlatBuffers argument in place; null when there is no task, no argument or a
// zero-size buffer, so callers must still check each field pointer. GetRoot does no verification
// of the buffer.
const UpdateAgent::UpdateAgentArgs* ArgsOf(const std::shared_ptr<Tmgr::AssignedTask>& task) {
    if (!task) {
        return nullptr;
    }
    const auto arguments = task->GetArgument();
    if (!arguments || arguments->FlatBuff().size() == 0) {
        return nullptr;
    }
    return flatbuffers::GetRoot<UpdateAgent::UpdateAgentArgs>(arguments->FlatBuff().data());
}

// Serialises a JSON value without whitespace; a writer failure becomes an exception, which
// AddFieldToArg turns into an IncorrectArgument error.
std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!value.Accept(writer)) {
        throw std::runtime_error("Cannot write JSON");
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

// 2xx only: 204 passes, 199 and 300 do not.
bool IsSuccess(unsigned status) { return status >= 200 && status < 300; }

// The HTTP status an error carries, or nothing for a transport failure.
std::optional<int> HttpStatus(const Net::Error& error) {
    if (error.GetType() != Net::Error::HTTPError) {
        return std::nullopt;
    }
    return error.Code();
}

// Retry settings that differ from the defaults only in the callback the proxy consults after each
// failed attempt.
Net::RetrySettings RetrySettingsWith(RetryCallback callback) {
    Net::RetrySettings settings;
    settings.callback = std::move(callback);
    return settings;
}

}  // namespace

// --- retry policies ---

bool SleepWithBackoff(std::size_t retry, const std::function<bool()>& stop) {
    // An empty stop function never stops.
    const auto stopped = [&stop] { return stop && stop(); };
    // The pause doubles per retry up to the cap: retry 0 gives 1 s, retry 3 gives 8 s, retry 6 or
    // more gives 64 s.
    const std::size_t seconds = std::size_t{1} << std::min(retry, kMaxBackoffExponent);
    auto& clock = WaitClock::Get();
    // Sleeping one second at a time lets a stop end the pause within about a second instead of
    // after the full pause.
    for (std::size_t i = 0; i < seconds; ++i) {
        if (stopped()) {
            return false;
        }
        clock.SleepFor(std::chrono::seconds(1));
    }
    // A stop that arrives during the last second still cancels the retry.
    return !stopped();
}

namespace {

// Gives up on a stop and after kMaxRetries; otherwise backs off and retries
// a transport failure, and an HTTP status when `retryStatus` says so.
RetryCallback MakeBackoffRetryCallback(std::function<bool(int)> retryStatus, std::function<bool()> stop) {
    // A transport failure has no status, so it is retried on backoff alone until the retry index
    // passes kMaxRetries.
    return [retryStatus = std::move(retryStatus), stop = std::move(stop)](const Net::Error& error,
                                                                           std::size_t retry) {
        if ((stop && stop()) || retry > kMaxRetries) {
            return false;
        }
        const auto status = HttpStatus(error);
        if (status && !retryStatus(*status)) {
            return false;
        }
        return SleepWithBackoff(retry, stop);
    };
}

}  // namespace

RetryCallback MakeBitLockerRetryCallback(std::function<bool()> stop) {
    // Every HTTP status except 200, 204, 404 and 422 is retried, 500 and 403 included; those four
    // are returned to the caller to judge.
    return MakeBackoffRetryCallback(
        [](int status) { return status != 200 && status != 204 && status != 404 && status != 422; },
        std::move(stop));
}

RetryCallback MakeStandbyRetryCallback(bool retryOn500, std::function<bool()> stop) {
    return MakeBackoffRetryCallback(
        [retryOn500](int status) {
            // 409 is never retried, so StandBy can read its body for the already-set code; 500 is
            // retried only with retryOn500 and only if the default retryable set holds it.
            if ((status == 500 && !retryOn500) || status == 409) {
                return false;
            }
            return Net::DefaultRetryableHttpCodes().count(status) != 0;
        },
        std::move(stop));
}

// A 2xx from the list, 422, or a 404 whose body says the drive is not encrypted counts as settled;
// any other 404 is not terminal.
bool IsBitLockerTerminalResponse(const TulvonProxyInterface::Response& response) {
    const unsigned status = response.result_int();
    if (status == 200 || status == 204 || status == 422) {
        return true;
    }
    if (status == 404) {
        const std::string& body = response.body();
        return body.find("BitLockerNotEncrypted") != std::string::npos ||
               body.find("OS drive is not encrypted") != std::string::npos;
    }
    return false;
}

// A segment made only of dots is encoded byte by byte, so ".." becomes "%2E%2E"; "a.b" has a
// non-dot and goes through UrlEncodeUnreserved, which leaves it unchanged.
std::string EncodePathSegment(const std::string& text) {
    // "." and ".." would be read as steps through the path.
    if (!text.empty() && text.find_first_not_of('.') == std::string::npos) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            out += "%2E";
        }
        return out;
    }
    return UrlEncodeUnreserved(text);
}

// --- the executor ---

UpdateExecutor::UpdateExecutor(std::shared_ptr<Tmgr::AssignedTask> task,
                               const InterfacePtr<TulvonProxyInterface>& tulvonProxy,
                               const InterfacePtr<TaskManagerInterface>& taskManager,
                               std::chrono::seconds standbyTimeout)
    : BaseExecutor(std::move(task), tulvonProxy),
      launch_(*this, LaunchHooks()),
      standbyTimeout_(standbyTimeout),
      taskManager_(taskManager) {
    // Two scope URNs separated by a newline; the second embeds AUTO_UPDATE_QUEUE with the consumer
    // role.
    tokenScope_ = "urn:" + kVendorDomain + "::task_manager::trusted_viewer\nurn:" + kVendorDomain +
                  "::task_manager:|" + AUTO_UPDATE_QUEUE + ":consumer";
}

UpdateExecutor::~UpdateExecutor() = default;

// Callbacks through which launch_ reaches back into this executor; they capture this. launch_ is
// built before taskManager_ is initialised, which works because getTask reads taskManager_ only
// when it is called.
InstallerLaunch::Hooks UpdateExecutor::LaunchHooks() {
    InstallerLaunch::Hooks hooks;
    hooks.standBy = [this](bool standby, bool retryOn500) { return StandBy(standby, retryOn500); };
    hooks.getTask = [this](Tmgr::Id id) -> std::unique_ptr<Tmgr::Task> {
        // Without a task manager no task can be looked up and the launch receives null.
        return taskManager_ ? taskManager_->GetTask(id, true) : nullptr;
    };
    return hooks;
}

// Used by forward-going requests; a task pointer that is gone counts as stopped.
bool UpdateExecutor::StopPredicate() const { return !task_ || task_->IsCancelled() || IsStopRequested(); }

// Undoes the preparations of an abandoned update: the leave-standby request also retries on 500,
// and the resume only sends anything when a suspension took effect.
void UpdateExecutor::LeaveStandbyAndResume() {
    StandBy(false, true);
    ResumeBitLockerIfRequested();
}

void UpdateExecutor::Run(std::mutex& mutex) {
    ScopeTracer tracer(debug, "Run", kChannel);
    // A task that cannot be started ends Run without any undo, since nothing has been prepared
    // yet.
    if (!StartTask()) {
        return;
    }
    // heartbeatInterval_ is in milliseconds, 60000 by default.
    task_->HeartbeatEvery(std::chrono::milliseconds(heartbeatInterval_), nullptr);
    try {
        // The && chain runs the steps in order and stops at the first false, skipping all later
        // ones; InitTimezone must come first because the window check reads timezone_.
        const bool handedOver =
            InitTimezone() && InProcessMaintenanceWindow(false) && SuspendBitLockerIfNeeded() &&
            WaitStandingBy([this](std::chrono::seconds elapsed) { return StandbyWaitOver(elapsed); }) && Init() &&
            CheckSrcPath() && InitInstallerUrl() && StartUpdate(mutex);
        if (!handedOver) {
            // Whatever stopped the update must reach the task service as a
            // failure, even when the step that gave up recorded nothing.
            if (GetExecutionResult()->code == Tmgr::ErrorCode::ok) {
                SetError(Err::RemInstInternalError(ErrorName(Error::UnexpectedError), "The update was abandoned", ""));
            }
            // Leaving standby is requested even when standby was never reached; the BitLocker
            // resume only acts if the suspension succeeded.
            LeaveStandbyAndResume();
            TryToCompleteTask();
            return;
        }
    } catch (...) {
        // An exception from any step still undoes standby and BitLocker before it propagates; the
        // task is not completed on this path.
        LeaveStandbyAndResume();
        throw;
    }
    // Reached only after StartUpdate succeeded; waiting for the installer is done by launch_.
    WaitUpdateFinish();
}

bool UpdateExecutor::Init() {
    ScopeTracer tracer(debug, "Init", kChannel);
    const bool ok = BaseExecutor::Init();
    if (ok) {
        // errorResource_ is reset only when the base initialisation succeeds.
        errorResource_.clear();
    }
    return ok;
}

// Polls once a second: cancellation is checked before each sleep, stop and timeout after it, and a
// seen cancellation records a cancelled result. With a 900 s timeout the loop sleeps about 901
// times before returning false, because the elapsed time must exceed, not merely reach, the
// timeout.
bool UpdateExecutor::CheckCancellationWithTimeout(std::chrono::seconds timeout) {
    ScopeTracer tracer(debug, "CheckCancellationWithTimeout", kChannel);
    auto& clock = WaitClock::Get();
    const auto start = clock.Now();
    while (true) {
        if (task_ && task_->IsCancelled()) {
            KZP_LOG(kChannel, warning) << "Task " << task_->GetId() << " is cancelled.";
            SetExecutionResult(std::make_shared<Tmgr::ExecutionResult>(Tmgr::ErrorCode::cancelled, EmptyError(),
                                                                       argument_));
            return true;
        }
        clock.SleepFor(std::chrono::seconds(1));
        if (IsStopRequested()) {
            return false;
        }
        if (clock.Now() - start > timeout) {
            return false;
        }
    }
}

bool UpdateExecutor::InProcessMaintenanceWindow(bool standby) {
    ScopeTracer tracer(debug, "InProcessMaintenanceWindow", kChannel);
    // Passes the stored time zone on; its cancellation waits go through the virtual
    // CheckCancellationWithTimeout so a subclass can replace them.
    return RemInst::InProcessMaintenanceWindow(*this, timezone_, standby, [this](std::chrono::seconds timeout) {
        return CheckCancellationWithTimeout(timeout);
    });
}

bool UpdateExecutor::InitTimezone() {
    ScopeTracer tracer(debug, "InitTimezone", kChannel);
    timezone_ = tulvonProxy_->GetRegistrationInfo().timezone;
    // An empty time zone stops Run before the maintenance-window check, which takes timezone_.
    if (timezone_.empty()) {
        SetError(Err::RemInstInternalError(ErrorName(Error::GetTimezoneFailed),
                                           "Timezone is not provided by tulvon /registration api", ""));
        return false;
    }
    return true;
}

bool UpdateExecutor::StandBy(bool standby, bool retryOn500) {
    ScopeTracer tracer(debug, "StandBy", kChannel);
    SetStandbyRequest(standby);
    TulvonProxyInterface::Response response;
    try {
        // Leaving standby is what undoes an abandoned update, so a cancelled
        // task does not cut its retries short; only a stop does.
        std::function<bool()> stop = standby ? std::function<bool()>([this] { return StopPredicate(); })
                                             : std::function<bool()>([this] { return IsStopRequested(); });
        const TulvonProxyInterface::Headers headers{{"X-Unit-Name", "update-controller"}};
        // The body is {"standby":true} or {"standby":false}.
        const std::string body = "{\"" + g_fieldStandby + "\":" + (standby ? "true" : "false") + "}";
        // Retries happen inside SendRequest; the response returned is the last one, after the
        // callback declined to retry.
        response = tulvonProxy_->SendRequest(Verb::put, kStandbyTarget, headers, body,
                                             RetrySettingsWith(MakeStandbyRetryCallback(retryOn500, stop)));
        const unsigned status = response.result_int();
        if (IsSuccess(status)) {
            KZP_LOG(kChannel, info) << "Response: " << response.body();
            const rapidjson::Document document = json::ParseObject(response.body());
            const bool state = json::ParseBool(document, g_fieldStandby);
            KZP_LOG(kChannel, info) << "State: " << (state ? 1 : 0);
            // A 2xx counts only if the reported state equals the requested one; a body without a
            // boolean standby field throws and is handled as a failure below.
            return state == standby;
        }
        // Only a body whose code equals kStandbyAlreadySet counts as success; any other 409, or an
        // unparsable body, returns false without recording an error.
        if (status == 409) {
            KZP_LOG(kChannel, info) << "Standby request returned 409: " << response.body();
            try {
                const rapidjson::Document document = json::ParseObject(response.body());
                return json::ParseString(document, g_fieldCode) == kStandbyAlreadySet;
            } catch (const std::exception& e) {
                KZP_LOG(kChannel, warning) << "Failed to parse 409 body, treating as unknown: " << e.what();
                return false;
            }
        }
        // Any other status is turned into an exception so the same handler logs and records it.
        throw std::runtime_error("Response code " + std::to_string(status) + ".");
    } catch (const std::exception& e) {
        // response keeps whatever was last assigned, so a throw from SendRequest itself reports
        // the default response's body.
        const std::string message =
            std::string("Failed to set standby mode: ") + e.what() + " Response: " + response.body();
        KZP_LOG(kChannel, error) << message;
        // Every failure through this handler records SetStandbyModeFailed.
        SetError(Err::RemInstInternalError(ErrorName(Error::SetStandbyModeFailed), message, ""));
        return false;
    }
}

bool UpdateExecutor::WaitStandingBy(const std::function<bool(std::chrono::seconds)>& predicate) {
    ScopeTracer tracer(debug, "WaitStandingBy", kChannel);
    if (!task_) {
        KZP_LOG(kChannel, error) << "Task pointer is null";
        return false;
    }
    // The standby wait is reported to the task service as its own activity; if it cannot be added
    // the wait still runs, just unreported.
    const std::shared_ptr<Tmgr::Activity> activity = task_->AddActivity(kStandbyActivity, {}).activity;
    if (!activity) {
        KZP_LOG(kChannel, error) << "Failed to add a standby activity";
    }
    const auto completeActivity = [&activity](Tmgr::ErrorCode code) {
        if (!activity) {
            return;
        }
        activity->SetCompleted(code, EmptyError(), "");
        if (!activity->IsCompleted()) {
            KZP_LOG(kChannel, error) << "Failed to complete the standby activity";
        }
    };

    auto& clock = WaitClock::Get();
    const auto start = clock.Now();
    while (true) {
        // retryOn500 is false here: a 500 ends this attempt at once and the long pause below takes
        // over.
        if (StandBy(true, false)) {
            completeActivity(Tmgr::ErrorCode::ok);
            return true;
        }
        // Waits up to kStandbyRetryPause (900 s) before the next attempt and returns early only on
        // cancellation, which has already recorded a cancelled result.
        if (CheckCancellationWithTimeout(kStandbyRetryPause)) {
            break;
        }
        // The agent is stopping: waiting hours for standby would hold its
        // stop up, so the update is given up here.
        if (IsStopRequested()) {
            KZP_LOG(kChannel, warning) << "Stop requested while waiting for standby";
            SetExecutionResult(std::make_shared<Tmgr::ExecutionResult>(Tmgr::ErrorCode::cancelled, EmptyError(),
                                                                       argument_));
            break;
        }
        // The predicate sees whole seconds since the first attempt; with 900 s pauses it is asked
        // about every 15 minutes plus request time.
        if (predicate(std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start))) {
            break;
        }
    }
    // Every way out other than success completes the activity with an error.
    completeActivity(Tmgr::ErrorCode::error);
    return false;
}

// Decides after each failed standby round whether to give up. With a maintenance window in the
// task argument, the wait ends when the window is over or the timeout has passed; without one,
// only the timeout counts. Example: standbyTimeout_ 3600 s and elapsed 2700 s keep waiting; at
// 3600 s or more the task is marked cancelled with the timeout error for its case.
bool UpdateExecutor::StandbyWaitOver(std::chrono::seconds elapsed) {
    if (!task_) {
        return true;
    }
    const auto* args = ArgsOf(task_);
    if (args && args->maintenance_window()) {
        // Leaving the window ends the wait without setting a result here.
        if (!InProcessMaintenanceWindow(true)) {
            return true;
        }
        if (elapsed < standbyTimeout_) {
            return false;
        }
        SetExecutionResult(std::make_shared<Tmgr::ExecutionResult>(
            Tmgr::ErrorCode::cancelled, Err::RemInstStandbyTimeoutMaintWndError(""), argument_));
        return true;
    }
    if (elapsed < standbyTimeout_) {
        return false;
    }
    SetExecutionResult(std::make_shared<Tmgr::ExecutionResult>(
        Tmgr::ErrorCode::cancelled, Err::RemInstStandbyTimeoutNoMaintWndError(""), argument_));
    return true;
}

// An absent argument or field means no suspension.
bool UpdateExecutor::IsBitLockerSuspendRequested() const {
    if (!task_) {
        KZP_LOG(kChannel, error) << "Task pointer is null";
        return false;
    }
    const auto* args = ArgsOf(task_);
    return args && args->suspend_bitlocker();
}

TulvonProxyInterface::Response UpdateExecutor::SendBitLockerRequest(const std::string& target,
                                                                   const std::string& body) {
    ScopeTracer tracer(debug, "SendBitLockerRequest", kChannel);
    // A resume undoes the suspension of an abandoned update: only a stop cuts
    // its retries short, not the task's cancellation.
    std::function<bool()> stop = target == kResumeTarget
                                     ? std::function<bool()>([this] { return IsStopRequested(); })
                                     : std::function<bool()>([this] { return StopPredicate(); });
    // Suspend and resume are both PUTs with no extra headers and the same body; retries follow the
    // BitLocker policy.
    return tulvonProxy_->SendRequest(Verb::put, target, TulvonProxyInterface::Headers{}, body,
                                     RetrySettingsWith(MakeBitLockerRetryCallback(stop)));
}

bool UpdateExecutor::SuspendBitLockerIfNeeded() {
    ScopeTracer tracer(debug, "SuspendBitLockerIfNeeded", kChannel);
    // Nothing to suspend counts as success so Run goes on.
    if (!IsBitLockerSuspendRequested()) {
        return true;
    }
    std::string message;
    try {
        const auto response = SendBitLockerRequest(kSuspendTarget, kBitLockerBody);
        const unsigned status = response.result_int();
        // A terminal answer lets the update continue, but only a 2xx marks BitLocker as suspended:
        // 204 sets the flag, while 422 or a not-encrypted 404 do not, so no resume is sent later
        // for them.
        if (IsBitLockerTerminalResponse(response)) {
            if (IsSuccess(status)) {
                bitLockerSuspended_ = true;
                KZP_LOG(kChannel, info) << "BitLocker protection suspended for the update";
            } else {
                KZP_LOG(kChannel, info) << "BitLocker suspension is not needed, response code: " << status;
            }
            return true;
        }
        if (status == 404) {
            message =
                "Could not suspend BitLocker: a 404 that did not come from the BitLocker handler, so it cannot mean "
                "\"not encrypted\" - aborting rather than updating a possibly encrypted drive unsuspended. "
                "Response: " +
                response.body();
        } else {
            message = "Failed to suspend BitLocker, response code " + std::to_string(status) +
                      ". Response: " + response.body();
        }
    } catch (const std::exception& e) {
        message = std::string("Failed to suspend BitLocker: ") + e.what() + " Response: ";
    }
    // Every non-terminal outcome and every exception stops Run with SuspendBitLockerFailed.
    KZP_LOG(kChannel, error) << message;
    SetError(Err::RemInstInternalError(ErrorName(Error::SuspendBitLockerFailed), message, ""));
    return false;
}

void UpdateExecutor::ResumeBitLockerIfRequested() {
    ScopeTracer tracer(debug, "ResumeBitLockerIfRequested", kChannel);
    if (!bitLockerSuspended_) {
        return;
    }
    // The flag is cleared before the request so a repeated call sends no second resume, even when
    // this one fails.
    bitLockerSuspended_ = false;
    try {
        const auto response = SendBitLockerRequest(kResumeTarget, kBitLockerBody);
        // Resume failures are only logged; no caller outcome depends on them.
        if (!IsBitLockerTerminalResponse(response)) {
            KZP_LOG(kChannel, warning) << "Failed to resume BitLocker";
        } else if (IsSuccess(response.result_int())) {
            KZP_LOG(kChannel, info) << "BitLocker protection resumed";
        } else {
            KZP_LOG(kChannel, info) << "BitLocker resume is not needed, response code: " << response.result_int();
        }
    } catch (const std::exception&) {
        KZP_LOG(kChannel, warning) << "Failed to resume BitLocker";
    }
}

std::string UpdateExecutor::GetResourceId() {
    ScopeTracer tracer(debug, "GetResourceId", kChannel);
    return tulvonProxy_->GetResourceId(true);
}

// Prefers installer_url from the task argument; only when it is missing or empty is the server
// asked for the update reference.
std::string UpdateExecutor::FetchInstallerUrl() {
    ScopeTracer tracer(debug, "FetchInstallerUrl", kChannel);
    const auto* args = ArgsOf(task_);
    if (args && args->installer_url() && args->installer_url()->size() > 0) {
        const std::string url = args->installer_url()->str();
        KZP_LOG(kChannel, info) << "Installer URL in task argument: " << url;
        return url;
    }
    const auto arguments = task_ ? task_->GetArgument() : nullptr;
    KZP_LOG(kChannel, warning) << "Failed to get Installer URL from task argument: "
                               << (arguments ? arguments->String() : std::string());

    TulvonProxyInterface::Response response;
    try {
        // The agent ID is encoded as one path segment, so agent ID "a/b" gives
        // /api/agent_manager/v2/agents/a%2Fb/update_reference.
        const std::string target =
            kUpdateReferencePrefix + EncodePathSegment(tulvonProxy_->GetAgentId()) + kUpdateReferenceSuffix;
        // No callback: the request is sent once.
        response = tulvonProxy_->SendRequest(Verb::get, target, TulvonProxyInterface::Headers{}, std::string(),
                                             Net::RetrySettings{});
        const unsigned status = response.result_int();
        if (!IsSuccess(status)) {
            throw std::runtime_error("Response code " + std::to_string(status) + ".");
        }
        const rapidjson::Document document = json::ParseObject(response.body());
        const std::string url = json::ParseString(document, "url");
        // A present but empty url is treated as a failure too, because callers read an empty
        // result as failure.
        if (url.empty()) {
            throw std::runtime_error("The update reference holds no installer URL.");
        }
        KZP_LOG(kChannel, info) << "Received installer URL: " << url;
        return url;
    } catch (const std::exception& e) {
        const std::string message =
            std::string("Failed to fetch installer URL: ") + e.what() + " Response: " + response.body();
        KZP_LOG(kChannel, error) << message;
        SetError(Err::RemInstInternalError(ErrorName(Error::GetInstallerUrlFailed), message, ""));
        // An empty return marks failure to InitInstallerUrl; the error is already recorded.
        return {};
    }
}

bool UpdateExecutor::InitInstallerUrl() {
    ScopeTracer tracer(debug, "InitInstallerUrl", kChannel);
    const std::string url = FetchInstallerUrl();
    if (url.empty()) {
        return false;
    }
    // The URL is passed on as installerUrl in the task's JSON argument.
    return AddFieldToArg("installerUrl", url);
}

// argument_ must parse as a JSON object. RapidJSON's AddMember appends without checking names, so
// adding a name already present leaves two members.
bool UpdateExecutor::AddFieldToArg(const std::string& name, const std::string& value) {
    ScopeTracer tracer(debug, "AddFieldToArg", kChannel);
    KZP_LOG(kChannel, info) << "Task argument: " << argument_;
    try {
        rapidjson::Document document = json::ParseObject(argument_);
        auto& allocator = document.GetAllocator();
        // Name and value are copied into the document's allocator, so the caller's strings need
        // not outlive it.
        document.AddMember(rapidjson::Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                           rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator),
                           allocator);
        // argument_ changes only when parsing and writing both succeed.
        argument_ = Compact(document);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to set " << name << ": " << e.what();
        SetError(Err::RemInstInternalError(ErrorName(Error::IncorrectArgument), e.what(), ""));
        return false;
    }
    KZP_LOG(kChannel, info) << "Patched task argument: " << argument_;
    return true;
}

bool UpdateExecutor::PrepareConfigDocument(rapidjson::Document& document) {
    ScopeTracer tracer(debug, "PrepareConfigDocument", kChannel);
    // resourceId goes into argument_, not into the config document; a failure there returns before
    // the document is touched.
    if (!AddFieldToArg("resourceId", GetResourceId())) {
        KZP_LOG(kChannel, error) << "Could not add \"resourceId\" field to argument";
        return false;
    }
    // A non-object document is replaced by an empty object, discarding its earlier content.
    if (!document.IsObject()) {
        document.SetObject();
    }
    auto& allocator = document.GetAllocator();
    // UninstallProtectionTimeoutSeconds only appears when SetUninstallProtectionTimeout was
    // called.
    if (uninstallProtectionTimeout_) {
        document.AddMember("UninstallProtectionTimeoutSeconds", rapidjson::Value(*uninstallProtectionTimeout_),
                           allocator);
    }
    const rapidjson::Document proxy = ProxySettingsToJSON(tulvonProxy_->GetProxySettings(true));
    // The proxy settings are deep-copied into the document's allocator because the local proxy
    // document is destroyed on return.
    document.AddMember("proxy", rapidjson::Value(proxy, allocator), allocator);
    // Base preparation runs last, after these members are added.
    return BaseExecutor::PrepareConfigDocument(document);
}

// StartUpdate, StartProcess and WaitUpdateFinish are carried out by launch_, which calls back
// through the hooks built in LaunchHooks.
bool UpdateExecutor::StartUpdate(std::mutex& mutex) { return launch_.StartUpdate(mutex); }

bool UpdateExecutor::StartProcess() { return launch_.StartProcess(); }

void UpdateExecutor::WaitUpdateFinish() { launch_.WaitUpdateFinish(); }

}  // namespace Zembrix::Kzp::RemInst
