#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/InterfacePtr.h"
#include "modules/Module.h"
#include "modules/PausableComponent.h"
#include "net/Error.h"
#include "tasks/Service.h"
#include "tasks/TaskManagerConfig.h"
#include "tasks/TaskManagerInterface.h"

namespace Zembrix::Kzp {

class ThreadPool;
class TulvonProxyInterface;
class RebootDetectorInterface;
class PolicyManagerInterface;

// Makes the two service clients of the task manager; a seam for tests.
class TmgrServiceFactoryInterface {
public:
    virtual std::shared_ptr<Tmgr::Service> CreateService(Tmgr::TokenProvider tokenProvider, Tmgr::Sender sender,
                                                         std::vector<std::string> shards) = 0;
    virtual std::shared_ptr<Tmgr::CloudService> CreateCloudService(Tmgr::TokenProvider tokenProvider,
                                                                   Tmgr::Sender sender) = 0;
    virtual ~TmgrServiceFactoryInterface() = default;
};

class TaskManagerServiceFactory : public TmgrServiceFactoryInterface {
public:
    std::shared_ptr<Tmgr::Service> CreateService(Tmgr::TokenProvider tokenProvider, Tmgr::Sender sender,
                                                 std::vector<std::string> shards) override;
    std::shared_ptr<Tmgr::CloudService> CreateCloudService(Tmgr::TokenProvider tokenProvider,
                                                           Tmgr::Sender sender) override;
};

inline constexpr const char* SWD_QUEUE = "cti.z.p.tm.queue.v1.0~z.swd.deploy.v1.0";
inline constexpr const char* PACKAGE_INSTALL_TASK_TYPE = "cti.z.p.tm.task.v1.0~z.swd.package.install.v1.0";
inline constexpr const char* PACKAGE_UNINSTALL_TASK_TYPE = "cti.z.p.tm.task.v1.0~z.swd.software.uninstall.v1.0";

namespace Tmgr {
inline constexpr const char* TASK_MANAGER_DEFAULT_SHARD = "default";
inline constexpr const char* TASK_MANAGER_ALTERNATIVE_SHARD = "mq";
}  // namespace Tmgr

// Makes the agent a worker of the task service for the queues that modules
// register: settles tasks left from an earlier run, consumes, runs each task
// on one pool and releases its slot; also posts tasks and answers queries.
class TaskManager : public Module, public TaskManagerInterface, public PausableComponent {
public:
    // One service client and what holds a queue back while it is unreachable.
    class Service {
    public:
        void Reset(std::shared_ptr<Tmgr::Service> service) { service_ = std::move(service); }
        void Shutdown();
        Tmgr::Service* operator->() const { return service_.get(); }
        std::shared_ptr<Tmgr::Service> Get() const { return service_; }
        // Probes until the service answers again; returns at once when another
        // thread is already probing or on shutdown.
        void CheckConnection();

    private:
        std::shared_ptr<Tmgr::Service> service_;
        std::mutex checkLock_;
        std::atomic<bool> shutdown_{false};
        std::atomic<bool> connected_{true};
        std::mutex waitMutex_;
        std::condition_variable waitCv_;
    };

    // One registered queue; shared by the map, its loop and its passes.
    struct TaskHandler {
        TaskModuleInterface* module = nullptr;
        RegistrationSettings settings;
        // Changed under the manager's handler lock and this record's lock
        // together; read under either.
        std::vector<std::shared_ptr<Tmgr::AssignedTask>> runningTasks;
        std::mutex lock;
        std::condition_variable finished;
        // Set when the queue is unregistered: its loop and start-up job end
        // and give their worker back, which the pool has already been told
        // to shed.
        std::atomic<bool> unregistered{false};
    };

    TaskManager(std::unique_ptr<TmgrServiceFactoryInterface> factory, ConfigurationTypes::TaskManager config,
                bool edition);
    ~TaskManager() override;

    bool Initialize(const ModuleDispatcher& dispatcher) override;
    void Start(const ModuleDispatcher& dispatcher) override;
    void Finish() override;
    void Finalize(const ModuleDispatcher& dispatcher) override;

    bool InStandby() override;

    std::string RegisterTaskHandler(TaskModuleInterface* module, std::string queue, std::uint8_t qos,
                                    const std::string& schema, bool isCloudQueue) override;
    std::string RegisterTaskHandler(TaskModuleInterface* module, RegistrationSettings settings) override;
    void UnregisterTaskHandler(const std::string& queue) override;
    std::string GetTaskQueue(const std::shared_ptr<Tmgr::AssignedTask>& task) override;
    std::string RegisterTaskHandler(TaskModuleInterface* module, std::uint8_t section) override;
    std::int64_t PostTask(PostTaskOptions options) override;
    std::int64_t PostWorkflow(const std::string& type, const std::string& uuid) override;
    std::unique_ptr<Tmgr::Task> GetTask(std::int64_t id, bool cloud) override;
    std::vector<std::unique_ptr<Tmgr::Activity>> GetTaskActivities(std::int64_t id, bool cloud) override;
    std::vector<std::unique_ptr<Tmgr::Task>> GetTasksByWorkflowId(std::int64_t workflowId) override;
    std::unique_ptr<Tmgr::Workflow> GetWorkflow(std::int64_t id) override;
    std::unique_ptr<Tmgr::Workflow> GetWorkflowByUUID(const std::string& uuid) override;
    void SetQueueForTask(const std::string& taskType, const std::string& queue) override;
    bool ConsumeTasks(const std::string& queue, unsigned timeoutSeconds) override;
    std::vector<std::shared_ptr<Tmgr::AssignedTask>> GetTasksByPolicyID(const std::string& policyId) override;
    bool HasStartedTasks(const std::string& queue) const override;
    bool HasPendingTasks(const std::string& queue) const override;
    std::int64_t CountStartedTasks(const std::string& queue) const override;
    std::uint64_t GetConsumeTimeoutForQueue(const std::string& queue) const override;

    static std::string AddQueuePrefix(const std::string& name, bool cloud, bool product);
    static bool IsCloudOnly(const std::string& name);

    // The retry decision of every request to the service: up to six retries
    // 1, 2, 4 ... 32 s apart, cut short (and given up) once finishing.
    bool ShouldRetry(const Net::Error& error, std::size_t attempt);

private:
    Service& GetServiceByQueue(const std::string& name);
    const Service& GetServiceByQueue(const std::string& name) const;
    std::string ResolveRegisteredQueue(const std::string& name) const;
    std::shared_ptr<TaskHandler> FindHandler(const std::string& queue) const;

    void ProcessQueue(const std::string& queue);
    void ProcessStartedTasks(const std::string& queue,
                             const std::function<bool(const Tmgr::AssignedTask&)>& filter);
    void RestartConsumedTasks(const std::string& queue);
    void ConsumeTasksLoop(const std::string& queue);
    bool ConsumeTasks(const std::string& queue, const std::shared_ptr<TaskHandler>& handler,
                      unsigned timeoutSeconds);
    std::string UnfinishedQuery(const std::string& state, const std::string& queue) const;
    std::vector<std::shared_ptr<Tmgr::AssignedTask>> QueryAssigned(const std::string& state,
                                                                   const std::string& queue) const;

    void Run(std::shared_ptr<Tmgr::AssignedTask> task);
    void Execute(TaskModuleInterface* module, std::shared_ptr<Tmgr::AssignedTask> task);
    void ReleaseSlot(TaskHandler& handler, const std::shared_ptr<Tmgr::AssignedTask>& task);

    // Waits up to `duration` on the wait clock; true when finishing cut it short.
    bool PauseUnlessFinishing(std::chrono::nanoseconds duration);

    std::unique_ptr<TmgrServiceFactoryInterface> factory_;
    std::unique_ptr<ThreadPool> pool_;
    Service localService_;
    Service cloudService_;
    std::map<std::string, std::shared_ptr<TaskHandler>> handlers_;
    mutable std::mutex handlersLock_;
    InterfacePtr<TulvonProxyInterface> agentCore_;
    InterfacePtr<PolicyManagerInterface> policyManager_;
    InterfacePtr<RebootDetectorInterface> rebootDetector_;
    std::map<std::string, std::string> taskTypes_;
    std::mutex taskTypesLock_;
    ConfigurationTypes::TaskManager config_;
    std::atomic<bool> finishing_{false};
    std::atomic<bool> started_{false};
    bool edition_;
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
};

Module* CreateTaskManager();
Module* CreateHVXTaskManager();

}  // namespace Zembrix::Kzp
