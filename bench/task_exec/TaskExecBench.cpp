// Tasks completed per second through the task manager with a no-op module and
// qos 8, and the idle CPU of 100 heartbeat timers.
#include <benchmark/benchmark.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "FakeTaskService.h"
#include "logger/Logger.h"
#include "modules/ModuleManager.h"
#include "modules/RegisterModule.h"
#include "modules/TaskModuleInterface.h"
#include "rest/RebootDetectorInterface.h"
#include "tasks/AssignedTask.h"
#include "tasks/Service.h"
#include "tasks/TaskManager.h"

namespace {

using namespace Zembrix::Kzp;
using Tmgr::Fakes::FakeAgentCore;
using Tmgr::Fakes::FakeTaskService;

FakeTaskService* gService = nullptr;

class NoRebootDetector : public Module, public RebootDetectorInterface {
public:
    int GetRestartReason() const override { return 1; }
    bool IsFirstLaunch() const override { return false; }
    bool CheckRebootSinceEvent(const std::string&) override { return false; }
    void NewEvent(const std::string&) override {}
    bool CheckIfEventExists(const std::string&) override { return false; }
};

Module* NewDetector() { return new NoRebootDetector(); }
Module* NewCore() {
    auto* core = new FakeAgentCore();
    core->service = gService;
    return core;
}
Module* NewManager() {
    ConfigurationTypes::TaskManager config;
    config.allow_work_without_pm = true;
    return new TaskManager(std::make_unique<TaskManagerServiceFactory>(), config, false);
}

class NoOpModule : public TaskModuleInterface {
public:
    void Run(std::shared_ptr<Tmgr::AssignedTask> task) override {
        Err::DomainError none("", "");
        none.SetObject();
        task->SetCompleted(Tmgr::ErrorCode::ok, std::move(none), "");
    }
};

// One module manager for the whole run: the registry is process-wide.
void BM_TasksCompleted(benchmark::State& state) {
    FakeTaskService service;
    service.SetLongPoll(std::chrono::milliseconds(5));
    gService = &service;
    ModuleManager manager;
    RegisterModule<>("RebootDetector").Implements<RebootDetectorInterface>().CreateFromFunc<&NewDetector>();
    RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&NewCore>();
    RegisterModule<>("TaskManager").Implements<TaskManagerInterface>().CreateFromFunc<&NewManager>();
    manager.InitializeAllModules();
    NoOpModule module;
    auto& tasks = dynamic_cast<TaskManagerInterface&>(*manager.GetModule<TaskManagerInterface>());
    TaskManagerInterface::RegistrationSettings settings;
    settings.queue = "Bench";
    settings.qos = 8;
    tasks.RegisterTaskHandler(&module, settings);
    manager.StartAllModules();

    const int batch = static_cast<int>(state.range(0));
    std::int64_t completed = 0;
    for (auto _ : state) {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < batch; ++i) {
            ids.push_back(service.Enqueue("YNX_Bench", "Bench"));
        }
        for (const auto id : ids) {
            service.AwaitState(id, "completed", std::chrono::seconds(60));
        }
        completed += batch;
    }
    state.counters["tasks/s"] = benchmark::Counter(static_cast<double>(completed), benchmark::Counter::kIsRate);
    service.Close();
    manager.Destroy();
}
BENCHMARK(BM_TasksCompleted)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

double ProcessCpuSeconds() {
    timespec spec{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spec);
    return static_cast<double>(spec.tv_sec) + static_cast<double>(spec.tv_nsec) / 1e9;
}

// 100 started tasks whose heartbeats are a minute away: CPU spent per second
// of wall time while every timer sleeps.
void BM_IdleHeartbeatTimers(benchmark::State& state) {
    FakeTaskService service;
    auto client = std::make_shared<Tmgr::Service>([] { return std::string("t"); },
                                                  [&service](Tmgr::RequestPtr request) {
                                                      auto answer = service.Handle(
                                                          std::string(request->method_string()),
                                                          std::string(request->target()), request->body());
                                                      auto response = std::make_unique<Net::StringResponse>();
                                                      response->result(static_cast<boost::beast::http::status>(answer.status));
                                                      response->body() = answer.body;
                                                      return response;
                                                  },
                                                  std::vector<std::string>{});
    std::vector<std::shared_ptr<Tmgr::AssignedTask>> tasks;
    for (int i = 0; i < 100; ++i) {
        Tmgr::Task task;
        task.SetId(i + 1);
        auto assigned = std::make_shared<Tmgr::AssignedTask>(std::move(task), client);
        assigned->MarkStarted();
        assigned->HeartbeatEvery(std::chrono::seconds(60), nullptr);
        tasks.push_back(assigned);
    }
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double before = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += ProcessCpuSeconds() - before;
    }
    state.counters["cpu_ms_per_s"] = 1000.0 * cpu / wall;
    tasks.clear();
}
BENCHMARK(BM_IdleHeartbeatTimers)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Zembrix::Kzp::Logger::Get().SetSeverityLevel(Zembrix::Kzp::warning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
