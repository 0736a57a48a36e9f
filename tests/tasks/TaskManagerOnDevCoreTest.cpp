// The task manager in-process on the real road: the agent-core link
// (TulvonProxy on the client library's loopback backend) relays every consume,
// start, heartbeat and completion to the development agent core's task
// service. What the in-process fakes cannot show: that the tasks the core
// hands out, its cancellations and its records agree with what the task
// manager does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "DevCore.h"
#include "DevCoreClient.h"
#include "LogCapture.h"
#include "ScratchWorkingDirectory.h"
#include "TaskManagerHarness.h"
#include "Timing.h"
#include "agentcore/TulvonProxy.h"
#include "common/Json.h"
#include "common/UnixUtils.h"
#include "tasks/PostTaskOptions.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

using namespace std::chrono_literals;
using Fakes::TestTaskModule;
using Kzp::Test::DevCore;
using Kzp::Test::ScratchWorkingDirectory;
using Kzp::Test::TaskService;

const std::string kBase = TaskService::kBase;
const std::string kConsumers = kBase + "/consumers";
const std::string kHeartbeats = kBase + "/heartbeats";
constexpr const char* kQueue = "YNX_Dev";
constexpr auto kHeartbeatPeriod = 20ms;

Err::DomainError NoError() {
    Err::DomainError none("", "");
    none.SetObject();
    return none;
}

bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return Kzp::Test::Eventually(done, limit);
}

// The real agent-core link and the task manager, in a module manager of
// their own, against a development agent core that serves the link at once.
class TaskManagerOnDevCore : public ::testing::Test {
protected:
    void SetUp() override {
        Fakes::State() = Fakes::HarnessState{};
        Fakes::State().config.allow_work_without_pm = true;
        RegisterModule<>("RebootDetector")
            .Implements<RebootDetectorInterface>()
            .CreateFromFunc<&Fakes::NewRebootDetector>();
        RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&CreateTulvonProxy>();
        RegisterModule<>("TaskManager").Implements<TaskManagerInterface>().CreateFromFunc<&Fakes::NewTaskManager>();
        manager_.InitializeAllModules();
    }
    void TearDown() override { manager_.Destroy(); }

    // Registers the test module on "Dev" with one slot and starts every
    // module. The consumer's long polls are short unless a test says
    // otherwise, so that an idle queue answers soon.
    void Start(std::uint64_t consumeTimeout = 1) {
        auto& tasks = dynamic_cast<TaskManagerInterface&>(*manager_.GetModule<TaskManagerInterface>());
        TaskManagerInterface::RegistrationSettings settings;
        settings.queue = "Dev";
        settings.qos = 1;
        settings.consumeTimeout = consumeTimeout;
        ASSERT_EQ(tasks.RegisterTaskHandler(&module_, settings), kQueue);
        manager_.StartAllModules();
    }

    TaskService::Id Enqueue(const std::string& argument) {
        TaskService::NewTask task;
        task.queue = kQueue;
        task.type = "dev.echo";
        task.argument = argument;
        return core_.EnqueueTask(task);
    }

    std::size_t CountRequests(const std::string& method, const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : core_.Requests(path)) {
            count += request.method == method ? 1 : 0;
        }
        return count;
    }

    // Declared in the order of their dependencies.
    ScratchWorkingDirectory directory_{"tasks-devcore"};
    Kzp::Test::LogCapture log_;
    DevCore core_{DevCore::Options::Registered()};
    Kzp::Test::ScopedQmbEndpoint endpoint_{core_.Endpoint()};
    TestTaskModule module_;
    ModuleManager manager_;
};

TEST_F(TaskManagerOnDevCore, EnqueuedTasksAreRunAndTheCoreKeepsTheModulesResult) {
    module_.behaviour = [](const std::shared_ptr<AssignedTask>& task) {
        const auto argument = task->GetArgument();
        const std::string echoed = argument ? argument->String() : std::string("null");
        task->SetCompleted(ErrorCode::ok, NoError(), R"({"type":")" + task->GetType() + R"(","echo":)" + echoed + "}");
    };
    // One task waits in the queue before the start, the other arrives while
    // the consumer's long poll waits on the core.
    const auto early = Enqueue(R"({"n":41})");
    Start();
    ASSERT_TRUE(core_.Tasks().WaitForTaskState(early, "completed"));
    const auto polls = core_.Requests(kConsumers).size();
    ASSERT_TRUE(core_.WaitForRequests(kConsumers, polls + 1));
    const auto late = Enqueue(R"({"n":[1,2],"s":"x"})");
    ASSERT_TRUE(core_.Tasks().WaitForTaskState(late, "completed"));

    struct Expected {
        TaskService::Id id;
        const char* result;
    };
    const Expected expected[] = {
        {early, R"({"code":"ok","payload":{"type":"dev.echo","echo":{"n":41}}})"},
        {late, R"({"code":"ok","payload":{"type":"dev.echo","echo":{"n":[1,2],"s":"x"}}})"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const auto task = core_.Tasks().Task(e.id);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->result, e.result);
        EXPECT_EQ(task->completions, 1);
        EXPECT_EQ(task->assignCount, 1u);
        EXPECT_EQ(task->executorId, core_.AgentId());
        const std::string item = kBase + "/tasks/" + std::to_string(e.id);
        EXPECT_EQ(CountRequests("PUT", item + "/started"), 1u);
        EXPECT_EQ(CountRequests("PUT", item + "/completed"), 1u);
    }
    EXPECT_THAT(module_.Runs(), ::testing::ElementsAre(early, late));
}

TEST_F(TaskManagerOnDevCore, TaskCancelledOnTheCoreIsSeenByTheModuleAndCompletedAsCancelled) {
    struct Case {
        const char* name;
        std::function<void(DevCore&, TaskService::Id)> cancel;
    };
    const Case cases[] = {
        {"cancelled on the core", [](DevCore& core, TaskService::Id id) { ASSERT_TRUE(core.Tasks().CancelTask(id)); }},
        {"heartbeat answers not found",
         [](DevCore& core, TaskService::Id) { core.SetAnswer("POST", kHeartbeats, 404, R"({"error":"gone"})", 1); }},
    };
    // Shared with the module, which may still run in the teardown when an
    // assertion ends the test early.
    const auto sawCancelByUser = std::make_shared<std::atomic<bool>>(false);
    module_.behaviour = [sawCancelByUser](const std::shared_ptr<AssignedTask>& task) {
        task->HeartbeatEvery(kHeartbeatPeriod, nullptr);
        // Bounded, so that a cancellation that never comes fails the test
        // instead of hanging it.
        Within(10s, [&] { return task->IsCancelled(); });
        *sawCancelByUser = task->IsCancelledByUser();
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *sawCancelByUser = false;
        const auto id = Enqueue("{}");
        // Beats reach the core, and leave the task running, before the cancel.
        ASSERT_TRUE(Within(10s, [&] {
            const auto task = core_.Tasks().Task(id);
            return task && task->heartbeats >= 2;
        }));
        EXPECT_EQ(core_.TaskState(id), "started");
        c.cancel(core_, id);
        ASSERT_TRUE(core_.Tasks().WaitForTaskState(id, "completed"));
        EXPECT_TRUE(*sawCancelByUser);
        const auto task = core_.Tasks().Task(id);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->result, R"({"code":"cancelled"})");
        EXPECT_EQ(task->completions, 1);
        // The completion ends the heartbeats.
        const auto beats = core_.Requests(kHeartbeats).size();
        std::this_thread::sleep_for(5 * kHeartbeatPeriod);
        EXPECT_EQ(core_.Requests(kHeartbeats).size(), beats);
    }
    EXPECT_EQ(log_.Count("TaskManager", info, std::string("Task from queue: ") + kQueue + " is cancelled"), 2u);
}

TEST_F(TaskManagerOnDevCore, StopWhileATaskRunsLeavesItStartedOnTheCore) {
    const auto reason = std::make_shared<std::atomic<int>>(-1);
    module_.behaviour = [reason](const std::shared_ptr<AssignedTask>& task) {
        task->HeartbeatEvery(kHeartbeatPeriod, nullptr);
        // Runs until the stop cancels it; bounded, so that a stop that
        // cancels nothing shows as a slow stop instead of a hang.
        if (Within(5s, [&] { return task->IsCancelled(); })) {
            *reason = task->GetCancelReason();
        }
    };
    Start();
    const auto id = Enqueue("{}");
    ASSERT_TRUE(Within(10s, [&] {
        const auto task = core_.Tasks().Task(id);
        return module_.Running() == 1 && task && task->heartbeats >= 1;
    }));

    const auto before = std::chrono::steady_clock::now();
    manager_.Destroy();
    EXPECT_LT(std::chrono::steady_clock::now() - before, Kzp::Test::PromptWithin(1s));
    EXPECT_EQ(*reason, AssignedTask::ON_SERVICE_STOP);
    const auto task = core_.Tasks().Task(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state, "started");
    EXPECT_EQ(task->completions, 0);
    EXPECT_EQ(CountRequests("PUT", kBase + "/tasks/" + std::to_string(id) + "/completed"), 0u);
}

// The consumer's long poll, relayed through the link and held by the core,
// ends with the stop instead of running its time.
TEST_F(TaskManagerOnDevCore, AStopWhileTheConsumerWaitsOnTheCoreIsPrompt) {
    Start(25);
    ASSERT_TRUE(core_.WaitForRequests(kConsumers, 1));
    // The core holds the poll: nothing is queued.
    std::this_thread::sleep_for(200ms);

    const auto before = std::chrono::steady_clock::now();
    manager_.Destroy();
    EXPECT_LT(std::chrono::steady_clock::now() - before, Kzp::Test::PromptWithin(1s));
    EXPECT_EQ(core_.Requests(kConsumers).size(), 1u);
}


// The queues this agent registers live on the cloud service: what reaches the
// core for them carries the route header, and the cloud flag of the queries
// and posts picks the same road.
class TaskManagerCloudRoad : public TaskManagerOnDevCore {
protected:
    static constexpr const char* kCloudQueue = "x#Cloud";
    static constexpr const char* kRoute = "X-Proxy-ForceRoute";

    TaskManagerInterface& Tasks() {
        return dynamic_cast<TaskManagerInterface&>(*manager_.GetModule<TaskManagerInterface>());
    }
    void RegisterCloudQueue() {
        TaskManagerInterface::RegistrationSettings settings;
        settings.queue = "Cloud";
        settings.qos = 1;
        settings.isCloudQueue = true;
        settings.addProductPrefix = false;
        settings.onStartedTasksProcessed = [this] { cloudSettled_ = true; };
        ASSERT_EQ(Tasks().RegisterTaskHandler(&module_, settings), kCloudQueue);
    }
    // Starts every module and returns once the start-up pass of the cloud
    // queue is over: a task consumed before would be assigned to this agent
    // in time for that pass to run it a second time.
    void StartSettled() {
        Start();
        ASSERT_TRUE(Kzp::Test::Eventually([this] { return cloudSettled_.load(); }));
    }
    // The route header of every recorded request for `path` with `method`.
    std::vector<std::string> Routes(const std::string& method, const std::string& path) const {
        std::vector<std::string> routes;
        for (const auto& request : core_.Requests(path)) {
            if (request.method == method) {
                routes.push_back(request.Header(kRoute));
            }
        }
        return routes;
    }

    std::atomic<bool> cloudSettled_{false};
};

TEST_F(TaskManagerCloudRoad, CloudQueueTasksAreConsumedAndReportedOnTheCloudRoute) {
    RegisterCloudQueue();
    StartSettled();
    TaskService::NewTask cloud;
    cloud.queue = kCloudQueue;
    const auto id = core_.EnqueueTask(cloud);
    EXPECT_TRUE(Tasks().ConsumeTasks(kCloudQueue, 1));
    ASSERT_TRUE(core_.Tasks().WaitForTaskState(id, "completed"));
    // One of them at least is the local queue's own.
    ASSERT_TRUE(core_.WaitForRequests(kConsumers, 2));

    std::size_t cloudPolls = 0;
    std::size_t localPolls = 0;
    for (const auto& request : core_.Requests(kConsumers)) {
        SCOPED_TRACE(request.body);
        const bool toCloud = request.body.find(std::string("\"") + kCloudQueue + "\"") != std::string::npos;
        EXPECT_EQ(request.Header(kRoute), toCloud ? "external" : "");
        (toCloud ? cloudPolls : localPolls) += 1;
    }
    EXPECT_EQ(cloudPolls, 1u);
    EXPECT_GE(localPolls, 1u);
    const std::string item = kBase + "/tasks/" + std::to_string(id);
    EXPECT_THAT(Routes("PUT", item + "/started"), ::testing::ElementsAre("external"));
    EXPECT_THAT(Routes("PUT", item + "/completed"), ::testing::ElementsAre("external"));
    EXPECT_EQ(core_.Tasks().Task(id)->executorId, core_.AgentId());
}

TEST_F(TaskManagerCloudRoad, TheCloudFlagOfQueriesAndPostsPicksTheRoute) {
    RegisterCloudQueue();
    StartSettled();
    const auto existing = Enqueue("{}");
    struct Case {
        bool cloud;
        const char* route;
    };
    const Case cases[] = {{true, "external"}, {false, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cloud);
        const std::string item = kBase + "/tasks/" + std::to_string(existing);
        const auto reads = Routes("GET", item).size();
        const auto task = Tasks().GetTask(existing, c.cloud);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->GetId(), existing);
        const auto routes = Routes("GET", item);
        ASSERT_EQ(routes.size(), reads + 1);
        EXPECT_EQ(routes.back(), c.route);

        PostTaskOptions options;
        options.type = "dev.posted";
        options.queue = c.cloud ? kCloudQueue : kQueue;
        options.isCloud = c.cloud;
        const auto posted = Tasks().PostTask(std::move(options));
        ASSERT_GT(posted, 0);
        const auto view = core_.Tasks().Task(posted);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->external, c.cloud);
        EXPECT_EQ(view->queue, c.cloud ? kCloudQueue : kQueue);
    }
}

TEST_F(TaskManagerCloudRoad, APostedTaskNamesThisMachineAndAgentWithHighPriority) {
    Start();
    PostTaskOptions options;
    options.type = "dev.posted";
    options.queue = kQueue;
    const auto posted = Tasks().PostTask(std::move(options));
    ASSERT_GT(posted, 0);
    const auto view = core_.Tasks().Task(posted);
    ASSERT_TRUE(view);

    rapidjson::Document body;
    body.Parse(view->postedBody.c_str());
    ASSERT_TRUE(body.IsObject()) << view->postedBody;
    struct Field {
        const char* object;  // empty: the task itself
        const char* name;
        std::string value;
    };
    const Field fields[] = {
        {"", "priority", "high"},
        {"resource", "type", "machine"},
        {"resource", "id", "devcore-resource-0001"},
        {"resource", "name", GetComputerDnsName()},
        {"affinity", "agentId", core_.AgentId()},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(std::string(f.object) + "." + f.name);
        const rapidjson::Value* holder = &body;
        if (*f.object != '\0') {
            ASSERT_TRUE(body.HasMember(f.object) && body[f.object].IsObject());
            holder = &body[f.object];
        }
        ASSERT_TRUE(holder->HasMember(f.name) && (*holder)[f.name].IsString());
        EXPECT_EQ((*holder)[f.name].GetString(), f.value);
    }
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr
