#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/Json.h"  // first: it fixes the parse flags of every later RapidJSON include

#include "agentcore/TulvonProxyInterface.h"
#include "modules/InterfacePtr.h"
#include "modules/Module.h"
#include "modules/PausableComponent.h"
#include "modules/TaskModuleInterface.h"
#include "rest/RestHandler.h"
#include "rest/StatusControllerInterface.h"
#include "tasks/ExecutionResult.h"
#include "tasks/TaskManagerInterface.h"
#include "update/AvailableFeatures.h"
#include "update/ComponentsFeatureMap.h"
#include "update/ComponentsGetter.h"
#include "update/LastUpdateResultProvider.h"
#include "update/RemInstManagerInterface.h"
#include "update/UpdateControllerConfig.h"
#include "update/UpdateRequest.h"
#include "update/UpdateRoutes.h"
#include "update/UpdateStateManagerInterface.h"

namespace Zembrix::Kzp::RemInst {

// The task outcome that an installer's result stands for, and the warnings
// its execution result text carried.
std::pair<Tmgr::ExecutionResult, std::vector<Err::DomainError>> ExecutionResultFromUpdateResult(
    const UpdateResult& result);

// The failure of a task of `queue`, for which no executor exists here.
Err::DomainError NoExecutorError(const std::string& queue);

// Drives the agent's own update: works off the update-request queue on a
// management thread of its own, turning requests into tasks of the two
// update queues, runs those tasks through the remote-installation manager
// and completes the requests, and serves the update routes.
class UpdateController : public Module,
                         public PausableComponent,
                         private TaskModuleInterface,
                         private UpdateRouteHost {
public:
    static const char* const DYN_INST_COMPS_FILE_NAME;

    UpdateController(std::unique_ptr<ComponentsFeatureMap> map, std::unique_ptr<ComponentsGetter> getter,
                     std::unique_ptr<LastUpdateResultProvider> results, UpdateControllerConfig config);
    ~UpdateController() override;

    bool Initialize(const ModuleDispatcher& dispatcher) override;
    void Start(const ModuleDispatcher& dispatcher) override;
    void Finish() override;
    void Finalize(const ModuleDispatcher& dispatcher) override;

    // The task handler of both update queues.
    void Run(std::shared_ptr<Tmgr::AssignedTask> task) override;
    virtual void SendAvailableFeaturesToSyncUnit(const AvailableFeatures& report);
    virtual void WaitUnfinishedTasksHandled() const;
    // Waits `seconds` unless the module is finishing; true when the full
    // time passed while it still runs.
    virtual bool WaitWithTerminationCheck(std::int64_t seconds) const;
    bool InStandby() override;
    std::string GetWebInstallerPath() const override;

    // Never throws: every failure is logged.
    void CompleteCurrentUpdateRequest(Tmgr::ErrorCode code, const Err::DomainError& error);
    // The id of the posted component task; -1 when it could not be posted.
    std::int64_t PostComponentsUpdateTask(const UpdateRequest& request) const;

    bool IsReady() const override { return ready_.load(); }
    bool IsTaskRunning() const override { return taskRunning_.load(); }
    std::set<std::string> DynamicallyInstalledComponents() const;

protected:
    void InitAndManageTasks();
    void ManageTasks();
    void RegisterTaskHandlers();
    void RefreshInstalledComponents();
    std::optional<UpdateResult> WaitUpdateFinish(std::chrono::nanoseconds timeout) const;
    bool ConsumeAutoUpdateTasks(bool retry) const;
    bool ConsumeDynamicInstallationTasks(std::uint8_t retries) const;
    std::optional<UpdateRequest> DequeueUpdateRequest();
    void UpdateDynamicallyInstalledComponents(const UpdateRequest& request);
    bool StartedTaskFilter(const Tmgr::AssignedTask& task);

private:
    // UpdateRouteHost
    UpdateStateManagerInterface& Store() const override { return *updateStateManager_; }
    const ComponentsFeatureMap& FeatureMap() const override { return *componentsFeatureMap_; }
    UpdateRequest ToUpdateRequest(const LsFeatures& request) const override;
    std::string ComponentsJson() const override { return componentsGetter_->GetComponentsJson(); }
    void ConsumeToCancelIncomingTask() override;

    void CancelIncoming(Tmgr::AssignedTask& task) const;
    // Completes the task as failed when the started-task filter found it
    // without an executor; false for any other task.
    bool CompleteUnrunnable(Tmgr::AssignedTask& task);
    void RunNew(const std::shared_ptr<Tmgr::AssignedTask>& task);
    // The installer's last result, without fallback.
    std::optional<UpdateResult> FetchLastUpdateResult() const;
    // Consumes for a cancellation asked for by the consume route, when one is pending.
    void ServeCancelConsume();

    std::atomic<bool> ready_{false};
    std::unique_ptr<LastUpdateResultProvider> lastUpdateResultProvider_;
    InterfacePtr<TulvonProxyInterface> tulvonProxy_;
    InterfacePtr<UpdateStateManagerInterface> updateStateManager_;
    InterfacePtr<RemInstManagerInterface> remInstManager_;
    InterfacePtr<TaskManagerInterface> taskManager_;
    InterfacePtr<StatusControllerInterface> statusController_;
    std::vector<Rest::RestHandler> restHandlers_;
    std::unique_ptr<ComponentsFeatureMap> componentsFeatureMap_;
    std::unique_ptr<ComponentsGetter> componentsGetter_;
    std::set<std::string> dynamicallyInstalledComponents_;
    mutable std::mutex dynamicMutex_;
    std::atomic<bool> running_{false};
    std::atomic<bool> taskRunning_{false};
    std::atomic<bool> cancelIncomingTask_{false};
    std::atomic<bool> cancelConsumePending_{false};
    mutable std::mutex waitMutex_;
    mutable std::condition_variable waitCondition_;
    std::uint8_t registeredQueues_ = 0;
    std::atomic<std::uint8_t> processedQueues_{0};
    std::atomic<bool> startedTaskResumed_{false};
    // Started tasks found at start that no executor can carry on.
    std::set<std::int64_t> unrunnableTasks_;
    std::mutex unrunnableMutex_;
    std::mutex manageMutex_;
    // The run and the started-task filter both read the result file.
    mutable std::mutex resultMutex_;
    UpdateControllerConfig config_;
    UpdateRoutes routes_{*this};
};

Module* CreateUpdateController();

}  // namespace Zembrix::Kzp::RemInst
