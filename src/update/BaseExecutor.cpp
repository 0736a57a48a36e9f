/*
 * Shared machinery of the remote-install and update task executors: it keeps the assigned task,
 * the backend proxy and the execution result that is reported when the task completes. Init
 * resolves the task manager endpoint, StartTask and CompleteTask report progress through the
 * task-ops object, and any step that fails records a domain error with SetError, which replaces
 * the current result. Helpers copy the packaged files, write the installer's JSON config with
 * owner-only permissions and poll the installer's data file for its start status. Every wait goes
 * through PauseUnless, which checks its stop condition at least once a second.
 */
#include "update/BaseExecutor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/Json.h"
#include "common/JsonHelpers.h"
#include "common/WaitClock.h"
#include "configuration/Layout.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"

namespace Zembrix::Kzp::RemInst {

namespace fs = boost::filesystem;

namespace {

const char* const kChannel = "BaseExecutor";
const char* const kTenantId = "00000000-0000-0000-0000-000000000000";

}  // namespace

const std::string CLOUD_QUEUE_PREFIX = "x#";
const std::string AUTO_UPDATE_QUEUE = "x#UpdateAgent";
const std::string DYNAMIC_INSTALLATION_QUEUE = "x#UpdateFeatureSet";
const std::string AUTO_UPDATE_ARGS_SCHEMA = "tasks/UpdateAgentArgs.fbs";
const std::string DYNAMIC_INSTALLATION_ARGS_SCHEMA = "tasks/UpdateFeatureSetArgs.fbs";
const std::string kRemoteInstallADTaskType = "cti.z.p.tm.task.v1.0~z.agent.addc.deploy_agents_remotely.v1.0";

const std::string g_srcBaseDir = "/usr/lib/Zembrix";
const std::string g_srcDirName = "RemoteInstall";
const std::string g_dstDirName = "Quindle2";
const std::string g_serviceName = "quindle2";
const std::string g_serviceProcessName = "quindle2";
const std::string g_configFileName = "quindle2.cfg";
const std::string g_dataFileName = "quindle2.dat";
const std::string g_pleaseRefer = "Please refer to Zembrix documentation for possible solution: ";
const std::string g_userGuideLink = "https://docs.zembrix.example/agent/troubleshooting/installer";
const std::string g_userGuideLinkSolution = g_pleaseRefer + g_userGuideLink;

const std::vector<std::string>& TaskTypes() {
    static const std::vector<std::string> types{"RemoteInstall",    "CheckCreds",  "RegisterHost",
                                                "UpdateAgent",      "UpdateFeatureSet", "AddFeatures",
                                                "RemoveFeatures",   "ModifyFeatures"};
    return types;
}

// Indexed by the type's numeric value, so a value past the table throws std::out_of_range.
const std::string& TaskTypeName(TaskType type) { return TaskTypes().at(static_cast<std::size_t>(type)); }

const std::vector<std::string>& Errors() {
    static const std::vector<std::string> errors{
        "UnknownTaskType",
        "SourcePathNotFound",
        "IncorrectArgument",
        "GetCredentialsFailed",
        "StartTaskFailed",
        "AddActivityFailed",
        "StartActivityFailed",
        "ResourceConnectFailed",
        "ImpersonateThreadFailed",
        "OpenScmFailed",
        "CopyFilesFailed",
        "SaveConfigFailed",
        "InstallServiceFailed",
        "StartServiceFailed",
        "StartInstallFailed",
        "DeployFailed",
        "GetTaskManagerAddressFailed",
        "GetUpstreamTokenFailed",
        "InvalidCredentials",
        "SendCredentialsRequestFailed",
        "ProcessInitiatedAlready",
        "CreateRemotePathFailed",
        "GetTimezoneFailed",
        "GetInstallerUrlFailed",
        "SetStandbyModeFailed",
        "WaitStandbyModeTimeout",
        "ManageUpdateTasksUnexpectedError",
        "WaitUpdateFinishTimeout",
        "UnexpectedError",
        "SuspendBitLockerFailed",
    };
    return errors;
}

// The same lookup for errors: position n names the error with value n, and a value past the table
// throws std::out_of_range.
const std::string& ErrorName(Error error) { return Errors().at(static_cast<std::size_t>(error)); }

namespace {

// The assigned task's own reports to the task service.
class AssignedTaskOps final : public ExecutorTaskOps {
public:
    void SetStarted(Tmgr::AssignedTask& task) override { task.SetStarted(); }
    void SetCompleted(Tmgr::AssignedTask& task, std::shared_ptr<Tmgr::ExecutionResult> result) override {
        task.SetCompleted(std::move(result));
    }
    void AddWarning(Tmgr::AssignedTask& task, Err::DomainError warning) override {
        task.AddWarning(std::move(warning));
    }
};

}  // namespace

// One stateless instance for the whole process, created on first use and shared by every caller.
std::shared_ptr<ExecutorTaskOps> ExecutorTaskOps::Default() {
    static const auto ops = std::make_shared<AssignedTaskOps>();
    return ops;
}

BaseExecutor::BaseExecutor(std::shared_ptr<Tmgr::AssignedTask> task,
                           const InterfacePtr<TulvonProxyInterface>& tulvonProxy)
    : tulvonProxy_(tulvonProxy),
      executionResult_(std::make_shared<Tmgr::ExecutionResult>(Tmgr::ErrorCode::ok, Err::DomainError("", "", ""),
                                                               std::string())),
      task_(std::move(task)) {
    // The result starts as success. SetObject turns its error into an empty object, so it
    // serializes as {} until SetError replaces the whole result.
    executionResult_->error.SetObject();
    // The argument is kept as text so that later error results and the installer config can carry
    // it; a task without an argument leaves it empty.
    if (task_ && task_->GetArgument()) {
        argument_ = task_->GetArgument()->String();
    }
}

BaseExecutor::~BaseExecutor() = default;

std::mutex& BaseExecutor::GetGlobalMutex() {
    // One mutex per process, shared by every executor that locks it.
    static std::mutex mutex;
    return mutex;
}

bool BaseExecutor::Init() {
    if (!task_) {
        KZP_LOG(kChannel, error) << "Task pointer is null";
        return false;
    }
    // A failed lookup has already recorded its error, so callers need only the result.
    return SetTaskManagerHost();
}

bool BaseExecutor::StartTask() {
    if (!task_) {
        KZP_LOG(kChannel, error) << "Task pointer is null";
        return false;
    }
    // SetStarted reports nothing back, so the task's own state is read afterwards to learn whether
    // the start went through.
    taskOps_->SetStarted(*task_);
    const bool started = task_->IsStarted();
    if (!started) {
        KZP_LOG(kChannel, error) << "Cannot start a task" << task_->GetId();
    }
    return started;
}

void BaseExecutor::CompleteTask() const {
    // Only a started task that is not yet completed is reported, so repeated calls send the result
    // once.
    if (!task_ || !task_->IsStarted() || task_->IsCompleted()) {
        return;
    }
    taskOps_->SetCompleted(*task_, executionResult_);
    if (!task_->IsCompleted()) {
        KZP_LOG(kChannel, error) << "Cannot complete a task";
    }
}

bool BaseExecutor::TryToCompleteTask() {
    CompleteTask();
    const bool completed = task_ && task_->IsCompleted();
    // Marks the task for a later completion attempt when this one did not go through.
    SetNeedToCompleteTask(!completed);
    return completed;
}

void BaseExecutor::SetError(Err::DomainError&& err) {
    KZP_LOG(kChannel, error) << err.ToString();
    // The new result carries the task argument. An earlier error is dropped, so the last call
    // wins.
    executionResult_ = std::make_shared<Tmgr::ExecutionResult>(Tmgr::ErrorCode::error, std::move(err), argument_);
}

Err::DomainError BaseExecutor::GetTmgrServiceError(int code, const std::string& errMsg) const {
    // Codes 1 and 4 get their own platform errors. Any other code becomes a generic communication
    // error naming this resource and the task manager, with the message added only when there is
    // one.
    switch (code) {
        case 1:
            return Err::PlatformInternalError(errorResource_, "Service is not available", "TaskManager", errMsg);
        case 4:
            return Err::PlatformInternalError(errorResource_, "Service error", "TaskManager", errMsg);
        default: {
            Err::DomainError error("YNXAgent", "CommunicationError", "CommunicationError");
            error.AddContext("endpoint", errorResource_);
            error.AddContext("serviceName", "TaskManager");
            if (!errMsg.empty()) {
                error.AddDebug("errMsg", errMsg);
            }
            return error;
        }
    }
}

void BaseExecutor::SetStartServiceError(const std::string& status) {
    rapidjson::Document parsed;
    json::Parse(parsed, status);
    // A status that parses to a non-empty JSON object, such as {"code":"X"}, is taken whole as the
    // error. Anything else, such as 42, gives the launch error "...unexpected error code: 42", or
    // the no-code message when the status is empty.
    if (!parsed.HasParseError() && parsed.IsObject() && parsed.MemberCount() > 0) {
        Err::DomainError error("", "", "");
        static_cast<rapidjson::Document&>(error).CopyFrom(parsed, error.GetAllocator());
        SetError(std::move(error));
        return;
    }
    const std::string message =
        status.empty() ? "Failed to launch service and could not get error code. Please note that machine can't be "
                         "registered without preliminary agent installation."
                       : "Failed to launch service with unexpected error code: " + status;
    SetError(Err::RemInstLaunchServiceError(errorResource_, ErrorName(Error::StartInstallFailed), message, " ", ""));
}

void BaseExecutor::SetStandbyRequest(bool request) {
    if (standbyRequest_) {
        standbyRequest_(request);
    }
}

// Without a stop callback, no stop is ever requested.
bool BaseExecutor::IsStopRequested() const { return stopRequested_ ? stopRequested_() : false; }

bool BaseExecutor::IsStopOrCancel() const { return IsStopRequested() || (task_ && task_->IsCancelled()); }

bool BaseExecutor::PauseUnlessStopped(std::chrono::milliseconds duration) const {
    return PauseUnless(duration, [this] { return IsStopOrCancel(); });
}

bool BaseExecutor::PauseUnless(std::chrono::milliseconds duration, const std::function<bool()>& stop) {
    auto& clock = WaitClock::Get();
    const auto deadline = clock.Now() + duration;
    while (true) {
        // The stop check runs before the first sleep and after each one, so a zero duration still
        // checks once and then returns true.
        if (stop()) {
            return false;
        }
        const auto now = clock.Now();
        if (now >= deadline) {
            return true;
        }
        // Sleeps at most one second at a time, so a stop is noticed within about a second: 2500 ms
        // waits 1 s, 1 s and 0.5 s.
        clock.SleepFor(std::min<WaitClock::Duration>(deadline - now, std::chrono::seconds(1)));
    }
}

bool BaseExecutor::SetTaskManagerHost() {
    try {
        taskManagerEndpoint_ = tulvonProxy_->GetBackendAddress(true);
        // An empty address means the agent has no backend yet; throwing lets this case share the
        // error path of a failing call.
        if (taskManagerEndpoint_.empty()) {
            throw std::runtime_error("Agent is not registred");
        }
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to get task manager address: " << e.what();
        SetError(Err::RemInstInternalError(ErrorName(Error::GetTaskManagerAddressFailed), e.what(), ""));
        return false;
    }
    return true;
}

bool BaseExecutor::SetFallbackUpstreamToken() {
    // Exceptions from the proxy are not caught here and reach the caller.
    fallbackUpstreamToken_ = tulvonProxy_->GetUpstreamToken(tokenScope_);
    if (fallbackUpstreamToken_.empty()) {
        KZP_LOG(kChannel, error) << "Failed to get upstream token.";
        SetError(Err::RemInstInternalError(ErrorName(Error::GetUpstreamTokenFailed), "", ""));
        return false;
    }
    return true;
}

std::string BaseExecutor::ProvideSourcePath() {
    ScopeTracer tracer(debug, "ProvideSourcePath()", kChannel);
    KZP_LOG(kChannel, debug) << "srcPath: " << g_srcBaseDir;
    // Only the base directory is logged; the returned path adds the RemoteInstall directory below
    // it.
    return (fs::path(g_srcBaseDir) / g_srcDirName).string();
}

bool BaseExecutor::CheckSrcPath() {
    ScopeTracer tracer(debug, "CheckSrcPath()", kChannel);
    // The source comes from the settings, not from ProvideSourcePath.
    srcPath_ = settings_.sourceDir.string();
    boost::system::error_code ec;
    // The error-code overload does not throw, so a failed check counts as a missing directory.
    if (!fs::exists(srcPath_, ec)) {
        KZP_LOG(kChannel, error) << "Source directory does not exist: " << srcPath_;
        SetError(Err::RemInstInternalError(ErrorName(Error::SourcePathNotFound), srcPath_, ""));
        return false;
    }
    return true;
}

std::pair<std::string, bool> BaseExecutor::MakePreCopyChecks(const fs::path& path) const {
    // Names are matched against the file name alone, so these files are skipped at any depth of
    // the tree.
    static const char* const kExcluded[] = {"fipsmodule.cnf.template", "openssl_fips.cnf", "openssl_nofips.cnf"};
    const std::string name = path.filename().string();
    const bool copy = std::none_of(std::begin(kExcluded), std::end(kExcluded),
                                   [&](const char* excluded) { return name == excluded; });
    return {name, copy};
}

void BaseExecutor::CopyDir(const fs::path& src, const fs::path& dst, bool overwrite, bool flag) const {
    // Only the top-level call can refuse an existing destination. The recursion below always
    // passes overwrite, so nested entries are replaced.
    if (fs::exists(dst) && !overwrite) {
        throw std::runtime_error(dst.string() + " exists");
    }
    // is_directory and is_regular_file follow symbolic links, so a linked directory is copied as a
    // directory; anything else, such as a socket, throws.
    if (fs::is_directory(src)) {
        if (!fs::exists(dst)) {
            CreateDirs(dst.string());
        }
        for (const auto& entry : fs::directory_iterator(src)) {
            const auto [name, copy] = MakePreCopyChecks(entry.path());
            if (copy) {
                CopyDir(entry.path(), dst / name, true, flag);
            }
        }
        return;
    }
    if (fs::is_regular_file(src)) {
        fs::copy_file(src, dst, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none);
        // The copy takes the source's mode; whatever the source allows, the
        // agent's copy is written by its owner alone.
        fs::permissions(dst, fs::perms::remove_perms | fs::perms::group_write | fs::perms::others_write);
        return;
    }
    throw std::runtime_error(src.string() + " not dir or file");
}

bool BaseExecutor::CopyDirWithRetries(const fs::path& src, const fs::path& dst, bool overwrite, int retries,
                                      bool flag) {
    std::string lastError;
    // Boost filesystem errors derive from std::runtime_error, so they are caught and retried as
    // well; any other exception leaves the method. A count of zero or less makes no attempt and
    // reports an empty message.
    for (int attempt = 1; attempt <= retries; ++attempt) {
        try {
            CopyDir(src, dst, overwrite, flag);
            return true;
        } catch (const std::runtime_error& e) {
            lastError = e.what();
            KZP_LOG(kChannel, error) << "CopyDir() attempt: " << attempt << ". Copy dir failed: " << lastError;
        }
        // A stop or a cancellation ends the retries: nobody waits for the copy any more.
        if (!PauseUnlessStopped(settings_.copyRetryPause)) {
            break;
        }
    }
    // Reached after the last attempt and its pause, or when a stop cut the retries short; the
    // error holds the last failure's message.
    KZP_LOG(kChannel, debug) << "Limit of retries reached, copying dir failed";
    SetError(Err::RemInstInternalError(ErrorName(Error::CopyFilesFailed), lastError, ""));
    return false;
}

bool BaseExecutor::PrepareConfigDocument(rapidjson::Document& document) {
    if (!task_) {
        KZP_LOG(kChannel, error) << "Task pointer is null";
        return false;
    }
    auto& allocator = document.GetAllocator();
    // Members already in the document are kept; the ones added here are appended without any check
    // for duplicates.
    if (!document.IsObject()) {
        document.SetObject();
    }
    // The endpoint from Init and the token from SetFallbackUpstreamToken are written as they
    // stand, empty if those steps did not run.
    document.AddMember("taskManagerEndpoint", rapidjson::Value(taskManagerEndpoint_.c_str(), allocator), allocator);
    document.AddMember("fallbackUpstreamToken", rapidjson::Value(fallbackUpstreamToken_.c_str(), allocator),
                       allocator);
    document.AddMember("regToken", rapidjson::Value(regToken_.c_str(), allocator), allocator);
    document.AddMember("adDeployment", rapidjson::Value(adDeployment_), allocator);

    rapidjson::Value task(rapidjson::kObjectType);
    // The id is written as a signed 64-bit JSON integer.
    task.AddMember("id", rapidjson::Value(static_cast<std::int64_t>(task_->GetId())), allocator);
    task.AddMember("type", rapidjson::Value(task_->GetType().c_str(), allocator), allocator);
    task.AddMember("agentId", rapidjson::Value(tulvonProxy_->GetAgentId().c_str(), allocator), allocator);
    rapidjson::Value tenant(rapidjson::kObjectType);
    tenant.AddMember("id", rapidjson::Value(kTenantId, allocator), allocator);
    task.AddMember("tenant", tenant, allocator);

    // Sharing the allocator lets the parsed argument be copied into the task object below.
    rapidjson::Document argument(&allocator);
    json::Parse(argument, argument_);
    // On a bad argument, the top-level fields stay in the document but no task object is added.
    if (argument.HasParseError() || !argument.IsObject()) {
        KZP_LOG(kChannel, error) << "Cannot parse argument json: " << argument_;
        return false;
    }
    // The constructor that takes an allocator deep-copies the parsed argument.
    task.AddMember("argument", rapidjson::Value(argument, allocator), allocator);
    document.AddMember("task", task, allocator);
    return true;
}

bool BaseExecutor::SaveConfig(const std::string& path) {
    ScopeTracer tracer(debug, "SaveConfig()", kChannel);
    KZP_LOG(kChannel, debug) << "Path: " << path;
    rapidjson::Document document;
    document.SetObject();
    if (!PrepareConfigDocument(document)) {
        KZP_LOG(kChannel, error) << "Couldn't prepare quindle2 config.";
        return false;
    }
    return SaveDocInFile(document, path);
}

bool BaseExecutor::SaveDocInFile(const rapidjson::Document& document, const std::string& path) const {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    document.Accept(writer);
    // Four-space indentation plus a final newline.
    std::string text(buffer.GetString(), buffer.GetSize());
    text += '\n';

    // The file carries the proxy credentials the installer needs: owner only,
    // also when an older file with a wider mode is overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        KZP_LOG(kChannel, error) << "Cannot open file " << path;
        return false;
    }
    bool ok = true;
    std::string failure;
    struct stat info {};
    // The mode passed to open applies only when the file is created, so an existing file is
    // checked here. Only a regular file whose permission bits differ from 0600 is changed, and a
    // failed change stops the method before any write.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0600 &&
        ::fchmod(fd, 0600) != 0) {
        ok = false;
        failure = std::strerror(errno);
    }
    // write may store fewer bytes than asked. The loop continues from where it stopped and repeats
    // a call cut short by a signal.
    for (std::size_t written = 0; ok && written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            failure = std::strerror(errno);
        } else {
            written += static_cast<std::size_t>(n);
        }
    }
    // EINVAL means this file cannot be synced, which is not counted as a failure.
    if (ok && ::fsync(fd) != 0 && errno != EINVAL) {
        ok = false;
        failure = std::strerror(errno);
    }
    // The descriptor is closed on every path. A close error is reported only when nothing failed
    // before, so the first failure's message is kept.
    if (::close(fd) != 0 && ok) {
        ok = false;
        failure = std::strerror(errno);
    }
    if (!ok) {
        KZP_LOG(kChannel, error) << "Cannot write file " << path << ": " << failure;
    }
    return ok;
}

std::string BaseExecutor::CheckProcessStatus(const std::string& path) const {
    KZP_LOG(kChannel, debug) << "Path: " << path;
    std::string content;
    // Polls up to statusPollCount times, pausing statusPollInterval before each read: with 10 and
    // 1 s, the installer has about ten seconds.
    for (int read = 0; read < settings_.statusPollCount; ++read) {
        // The installer runs by now: a cancellation is its business, and a
        // stop leaves it running without us.
        if (!PauseUnless(settings_.statusPollInterval, [this] { return IsStopRequested(); })) {
            KZP_LOG(kChannel, info) << "Stop requested before the installer reported its start";
            return {};
        }
        std::ifstream file(path, std::ios::binary);
        // A failed open keeps the text of the last good read, which is then still parsed.
        if (!file) {
            KZP_LOG(kChannel, error) << "Cannot open file " << path;
        } else {
            content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            KZP_LOG(kChannel, debug) << "Data file:\n" << content;
        }
        // A plain text search ends the polling. The value is taken only if the text also parses as
        // an object with a string startStatus.
        if (content.find("startStatus") != std::string::npos) {
            break;
        }
    }
    rapidjson::Document parsed;
    json::Parse(parsed, content);
    if (!parsed.HasParseError() && parsed.IsObject()) {
        const auto member = parsed.FindMember("startStatus");
        if (member != parsed.MemberEnd() && member->value.IsString()) {
            return std::string(member->value.GetString(), member->value.GetStringLength());
        }
    }
    KZP_LOG(kChannel, error) << "Cannot get code value " << content;
    // An empty result covers a stop, an unreadable file and a missing or non-string startStatus
    // alike.
    return {};
}

bool BaseExecutor::StartProcess() {
    ScopeTracer tracer(debug, "StartProcess()", kChannel);
    KZP_LOG(kChannel, error) << "Not implemented on macOS/Linux";
    return false;
}

}  // namespace Zembrix::Kzp::RemInst
