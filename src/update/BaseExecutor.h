#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/Json.h"  // first: it fixes the parse flags of every later RapidJSON include

#include "agentcore/TulvonProxyInterface.h"
#include "common/DomainError.h"
#include "modules/InterfacePtr.h"
#include "tasks/AssignedTask.h"
#include "tasks/ExecutionResult.h"
#include "update/InstallerSettings.h"

namespace Zembrix::Kzp::RemInst {

extern const std::string CLOUD_QUEUE_PREFIX;
extern const std::string AUTO_UPDATE_QUEUE;
extern const std::string DYNAMIC_INSTALLATION_QUEUE;
extern const std::string AUTO_UPDATE_ARGS_SCHEMA;
extern const std::string DYNAMIC_INSTALLATION_ARGS_SCHEMA;
extern const std::string kRemoteInstallADTaskType;

extern const std::string g_srcBaseDir;
extern const std::string g_srcDirName;
extern const std::string g_dstDirName;
extern const std::string g_serviceName;
extern const std::string g_serviceProcessName;
extern const std::string g_configFileName;
extern const std::string g_dataFileName;
extern const std::string g_pleaseRefer;
extern const std::string g_userGuideLink;
extern const std::string g_userGuideLinkSolution;

// Task type names, in their fixed order.
const std::vector<std::string>& TaskTypes();
enum class TaskType : std::size_t {
    RemoteInstall = 0,
    CheckCreds,
    RegisterHost,
    UpdateAgent,
    UpdateFeatureSet,
    AddFeatures,
    RemoveFeatures,
    ModifyFeatures,
};
const std::string& TaskTypeName(TaskType type);

// Error code names of the update area ("errCode" of its error objects), in
// their fixed order.
const std::vector<std::string>& Errors();
enum class Error : std::size_t {
    UnknownTaskType = 0,
    SourcePathNotFound,
    IncorrectArgument,
    GetCredentialsFailed,
    StartTaskFailed,
    AddActivityFailed,
    StartActivityFailed,
    ResourceConnectFailed,
    ImpersonateThreadFailed,
    OpenScmFailed,
    CopyFilesFailed,
    SaveConfigFailed,
    InstallServiceFailed,
    StartServiceFailed,
    StartInstallFailed,
    DeployFailed,
    GetTaskManagerAddressFailed,
    GetUpstreamTokenFailed,
    InvalidCredentials,
    SendCredentialsRequestFailed,
    ProcessInitiatedAlready,
    CreateRemotePathFailed,
    GetTimezoneFailed,
    GetInstallerUrlFailed,
    SetStandbyModeFailed,
    WaitStandbyModeTimeout,
    ManageUpdateTasksUnexpectedError,
    WaitUpdateFinishTimeout,
    UnexpectedError,
    SuspendBitLockerFailed,
};
const std::string& ErrorName(Error error);

// What an executor asks of its assigned task when it reports to the task
// service. One seam, so that the executor does not depend on how the task
// talks to the service and tests can watch the reports.
class ExecutorTaskOps {
public:
    virtual ~ExecutorTaskOps() = default;
    virtual void SetStarted(Tmgr::AssignedTask& task) = 0;
    virtual void SetCompleted(Tmgr::AssignedTask& task, std::shared_ptr<Tmgr::ExecutionResult> result) = 0;
    virtual void AddWarning(Tmgr::AssignedTask& task, Err::DomainError warning) = 0;

    // The assigned task's own operations.
    static std::shared_ptr<ExecutorTaskOps> Default();
};

// Common base of the executors of the update area: carries one assigned task
// from its start to its completion, writes the installer's configuration,
// copies the installer and reads its start status. Runs on one thread.
class BaseExecutor {
public:
    BaseExecutor(std::shared_ptr<Tmgr::AssignedTask> task, const InterfacePtr<TulvonProxyInterface>& tulvonProxy);
    virtual ~BaseExecutor();
    BaseExecutor(const BaseExecutor&) = delete;
    BaseExecutor& operator=(const BaseExecutor&) = delete;

    virtual void Run(std::mutex& mutex) = 0;
    virtual bool Init();
    virtual bool PrepareConfigDocument(rapidjson::Document& document);
    virtual bool StartProcess();
    virtual bool CheckSrcPath();
    virtual std::pair<std::string, bool> MakePreCopyChecks(const boost::filesystem::path& path) const;

    // The process-wide executor mutex.
    static std::mutex& GetGlobalMutex();

    bool StartTask();
    void CompleteTask() const;
    bool TryToCompleteTask();
    bool NeedToCompleteTask() const { return needToCompleteTask_.load(); }
    void SetNeedToCompleteTask(bool value) { needToCompleteTask_.store(value); }

    void SetError(Err::DomainError&& err);
    Err::DomainError GetTmgrServiceError(int code, const std::string& errMsg) const;
    void SetStartServiceError(const std::string& status);
    std::shared_ptr<Tmgr::ExecutionResult> GetExecutionResult() const { return executionResult_; }
    void SetExecutionResult(std::shared_ptr<Tmgr::ExecutionResult> result) { executionResult_ = std::move(result); }

    void SetStandbyRequestCallback(std::function<void(bool)> callback) { standbyRequest_ = std::move(callback); }
    void SetStopRequestedCallback(std::function<bool()> callback) { stopRequested_ = std::move(callback); }
    void SetStandbyRequest(bool request);
    bool IsStopRequested() const;

    bool SetTaskManagerHost();
    bool SetFallbackUpstreamToken();

    static std::string ProvideSourcePath();
    void CopyDir(const boost::filesystem::path& src, const boost::filesystem::path& dst, bool overwrite,
                 bool flag) const;
    bool CopyDirWithRetries(const boost::filesystem::path& src, const boost::filesystem::path& dst, bool overwrite,
                            int retries, bool flag);
    bool SaveConfig(const std::string& path);
    bool SaveDocInFile(const rapidjson::Document& document, const std::string& path) const;
    // The installer's start status; empty when none came, also when a stop
    // ended the wait for it.
    std::string CheckProcessStatus(const std::string& path) const;

    const std::shared_ptr<Tmgr::AssignedTask>& GetTask() const { return task_; }
    const std::string& GetArgument() const { return argument_; }
    const std::string& GetSrcPath() const { return srcPath_; }
    const std::string& GetErrorResource() const { return errorResource_; }
    const std::string& GetTaskManagerEndpoint() const { return taskManagerEndpoint_; }

    const InstallerSettings& Settings() const { return settings_; }
    void SetInstallerSettings(InstallerSettings settings) { settings_ = std::move(settings); }
    void SetTaskOps(std::shared_ptr<ExecutorTaskOps> ops) { taskOps_ = std::move(ops); }
    ExecutorTaskOps& TaskOps() const { return *taskOps_; }

    // Sleeps `duration` in steps of at most a second; false as soon as a stop
    // is requested or the task is cancelled.
    bool PauseUnlessStopped(std::chrono::milliseconds duration) const;
    bool IsStopOrCancel() const;
    // Sleeps `duration` in steps of at most a second; false as soon as `stop`
    // holds.
    static bool PauseUnless(std::chrono::milliseconds duration, const std::function<bool()>& stop);

protected:
    InterfacePtr<TulvonProxyInterface> tulvonProxy_;
    std::string tokenScope_;
    std::shared_ptr<Tmgr::ExecutionResult> executionResult_;
    std::shared_ptr<Tmgr::AssignedTask> task_;
    std::atomic<bool> needToCompleteTask_{false};
    std::function<void(bool)> standbyRequest_;
    std::function<bool()> stopRequested_;
    std::string errorResource_;
    std::string srcPath_;
    std::string taskManagerEndpoint_;
    std::string fallbackUpstreamToken_;
    std::string regToken_;
    bool adDeployment_ = false;
    std::string argument_;

    InstallerSettings settings_ = InstallerSettings::Default();
    std::shared_ptr<ExecutorTaskOps> taskOps_ = ExecutorTaskOps::Default();
};

}  // namespace Zembrix::Kzp::RemInst
