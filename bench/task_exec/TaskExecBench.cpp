// Tasks completed per second through the task manager with a no-op module and
// qos 8: against the in-process fakes (agent core and task service), and end
// to end, through the real agent-core link and the client library's loopback
// backend, against the development agent core's task service. The ratio of
// the two rates is printed at the end. Also the idle CPU of 100 heartbeat
// timers.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DevCore.h"
#include "DevCoreClient.h"
#include "FakeTaskService.h"
#include "ScratchWorkingDirectory.h"
#include "agentcore/TulvonProxy.h"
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
using Test::DevCore;

const char* const kRate = "tasks/s";
const char* const kFakeRun = "BM_TasksCompleted/100/iterations:5/real_time";
const char* const kEndToEndRun = "BM_TasksCompletedEndToEnd/100/iterations:5/real_time";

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

// Registers the no-op module on "Bench" with qos 8 and starts every module.
TaskManagerInterface& StartBenchQueue(ModuleManager& manager, NoOpModule& module) {
    manager.InitializeAllModules();
    auto& tasks = dynamic_cast<TaskManagerInterface&>(*manager.GetModule<TaskManagerInterface>());
    TaskManagerInterface::RegistrationSettings settings;
    settings.queue = "Bench";
    settings.qos = 8;
    // A relayed long poll runs its full time even when the module stops, so
    // a short one keeps the teardown short. It does not slow the figures: a
    // poll answers at once while tasks wait, and one that waits on an empty
    // queue wakes with the next enqueued task.
    settings.consumeTimeout = 1;
    tasks.RegisterTaskHandler(&module, settings);
    manager.StartAllModules();
    return tasks;
}

// One module manager per benchmark: the registry is process-wide, and
// Destroy empties it for the next one.
void BM_TasksCompleted(benchmark::State& state) {
    FakeTaskService service;
    service.SetLongPoll(std::chrono::milliseconds(5));
    gService = &service;
    ModuleManager manager;
    RegisterModule<>("RebootDetector").Implements<RebootDetectorInterface>().CreateFromFunc<&NewDetector>();
    RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&NewCore>();
    RegisterModule<>("TaskManager").Implements<TaskManagerInterface>().CreateFromFunc<&NewManager>();
    NoOpModule module;
    StartBenchQueue(manager, module);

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
    state.counters[kRate] = benchmark::Counter(static_cast<double>(completed), benchmark::Counter::kIsRate);
    service.Close();
    manager.Destroy();
}
BENCHMARK(BM_TasksCompleted)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same queue, module and qos, with the real agent-core link in place of
// the fake: every consume, start and completion is a relayed request to the
// development agent core over loopback.
void BM_TasksCompletedEndToEnd(benchmark::State& state) {
    Test::ScratchWorkingDirectory directory("task-exec-bench");
    const auto options = DevCore::Options::Registered();
    DevCore core(options);
    Test::ScopedQmbEndpoint endpoint(core.Endpoint());
    ModuleManager manager;
    RegisterModule<>("RebootDetector").Implements<RebootDetectorInterface>().CreateFromFunc<&NewDetector>();
    RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&CreateTulvonProxy>();
    RegisterModule<>("TaskManager").Implements<TaskManagerInterface>().CreateFromFunc<&NewManager>();
    NoOpModule module;
    try {
        StartBenchQueue(manager, module);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }

    Test::TaskService::NewTask task;
    task.queue = "YNX_Bench";
    task.type = "Bench";
    task.argument = "{}";
    const int batch = static_cast<int>(state.range(0));
    std::int64_t completed = 0;
    std::int64_t late = 0;
    for (auto _ : state) {
        std::vector<Test::TaskService::Id> ids;
        for (int i = 0; i < batch; ++i) {
            ids.push_back(core.EnqueueTask(task));
        }
        for (const auto id : ids) {
            if (core.Tasks().WaitForTaskState(id, "completed", std::chrono::seconds(60))) {
                ++completed;
            } else {
                ++late;
            }
        }
    }
    state.counters[kRate] = benchmark::Counter(static_cast<double>(completed), benchmark::Counter::kIsRate);
    if (late > 0) {
        state.SkipWithError((std::to_string(late) + " tasks not completed within a minute").c_str());
    }
    manager.Destroy();
}
BENCHMARK(BM_TasksCompletedEndToEnd)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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

// Keeps each run's completion rate, to print the ratio at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that a saved run stays readable.
    RateReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto counter = run.counters.find(kRate);
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && counter != run.counters.end()) {
                rates[run.benchmark_name()] = counter->second.value;
            }
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    Zembrix::Kzp::Logger::Get().SetSeverityLevel(Zembrix::Kzp::warning);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto fake = reporter.rates.find(kFakeRun);
    const auto endToEnd = reporter.rates.find(kEndToEndRun);
    if (fake != reporter.rates.end() && endToEnd != reporter.rates.end() && fake->second > 0) {
        std::printf("end-to-end / in-process fake: %.2fx (%.0f vs %.0f tasks/s)\n", endToEnd->second / fake->second,
                    endToEnd->second, fake->second);
    }
    benchmark::Shutdown();
    return 0;
}
