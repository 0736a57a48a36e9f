#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agentcore/TulvonProxyInterface.h"
#include "modules/ConfigurableComponent.h"
#include "modules/InterfacePtr.h"
#include "modules/Module.h"
#include "modules/StandbyRequester.h"
#include "tasks/TaskManagerInterface.h"
#include "update/BaseExecutor.h"
#include "update/InstallerSettings.h"
#include "update/RemInstManagerInterface.h"

namespace Zembrix::Kzp {

// The module that runs agent-update tasks: one executor per task under the
// process-wide executor mutex, then completion retries. It is the status
// controller's standby requester while an update waits for standby, and it
// holds the "uninstall-protection-timeouts" setting.
class RemInstManager : public Module,
                       public RemInstManagerInterface,
                       public StandbyRequester,
                       public ConfigurableComponent {
public:
    static constexpr std::chrono::seconds kStandbyTimeout{14400};
    static constexpr std::chrono::seconds kCompletionRetryPause{5};
    static constexpr std::chrono::milliseconds kFinishPollStep{200};
    static constexpr std::int32_t kDefaultProtectionTimeout = 900;

    RemInstManager();
    ~RemInstManager() override;

    bool Initialize(const ModuleDispatcher& dispatcher) override;
    void Start(const ModuleDispatcher& dispatcher) override;
    void Finish() override;
    void Finalize(const ModuleDispatcher& dispatcher) override;

    void Run(std::shared_ptr<Tmgr::AssignedTask> task) override;
    void SetTaskCompletionFailed(bool failed) override;
    bool GetTaskCompletionFailed() override;
    void ApplyConfig(const RemInst::UpdateControllerConfig& config) override;

    using ConfigurableComponent::Configure;
    ConfigStatus Configure(const std::string& name, const std::string& content) override;

    std::int32_t GetSecForAutoUpdate() const;
    std::int32_t GetSecForDynamicInstallation() const;
    bool IsOnPremise() const { return onPremise_; }
    std::chrono::nanoseconds GetAdDeploymentTaskTimeout() const { return adDeploymentTaskTimeout_; }

    virtual std::unique_ptr<RemInst::BaseExecutor> CreateTaskExecutor(std::shared_ptr<Tmgr::AssignedTask> task);

    // Where the executors find the installer; the production values unless a
    // test places it elsewhere.
    void SetInstallerSettings(RemInst::InstallerSettings settings) { installerSettings_ = std::move(settings); }

protected:
    InterfacePtr<TulvonProxyInterface> tulvonProxy_;
    InterfacePtr<TaskManagerInterface> taskManager_;

private:
    // Waits `duration` on the wait clock; false as soon as the module finishes.
    bool PauseUnlessFinished(std::chrono::milliseconds duration);

    bool onPremise_ = false;
    std::chrono::nanoseconds adDeploymentTaskTimeout_{0};
    std::atomic<bool> taskCompletionFailed_{false};
    std::atomic<bool> finished_{false};
    mutable std::mutex timeoutsMutex_;
    std::int32_t secForAutoUpdate_ = kDefaultProtectionTimeout;
    std::int32_t secForDynamicChanges_ = kDefaultProtectionTimeout;

    RemInst::InstallerSettings installerSettings_ = RemInst::InstallerSettings::Default();
};

Module* CreateRemInstManager();

}  // namespace Zembrix::Kzp
