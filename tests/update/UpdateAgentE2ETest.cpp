// The agent's executable in the sandbox with the development agent core on
// its loopback and the test installer as the installer's sources: the update
// controller's start-up, its consume of the update queue, whole updates, and
// stops and crashes in the middle of one.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "AgentE2E.h"
#include "common/Json.h"
#include "Timing.h"
#include "UpdateTestSupport.h"
#include "update/UpdateStateManager.h"

namespace Zembrix::Kzp::Test {
namespace {

using namespace std::chrono_literals;

const char* const kConsumers = "/api/task_manager/v2/consumers";
const char* const kUnitConfig =
    "logger:\n  global_log_level: debug\ntask_manager:\n  allow_work_without_pm: true\n"
    "update_controller:\n  update_requests_polling_interval: 1\n";

const char* const kSources = "/usr/lib/Zembrix/RemoteInstall";
const char* const kInstallerDir = "/opt/zembrix/Quindle2";
const char* const kDatabase = "/opt/zembrix/var/ynx-agent/update_state.sqlite";
const char* const kSuccess = R"({"lastSentInfo":"{\"Result\": \"Success\"}"})";

class UpdateAgentE2E : public AgentE2E {
protected:
    // Process ids of its own: the agent looks for a running installer by name.
    UpdateAgentE2E() : AgentE2E(Sandbox::Pids::Own) {}

    void SetUp() override {
        AgentE2E::SetUp();
        if (IsSkipped()) {
            return;
        }
        sandbox_.SeedRunnableConfig();
        sandbox_.SeedConfig("ynx-agent.yaml", kUnitConfig);
        sandbox_.SeedConfig("component_feature_map.json", R"({"core":["protection"]})");
    }

    bool AwaitTaskState(TaskService::Id id, const std::string& state, std::chrono::milliseconds timeout = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (devCore_->TaskState(id) != state) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The test installer as the installer's sources, run by `scenario`.
    void InstallSources(const std::string& scenario) const {
        sandbox_.CopyIn(YNX_TEST_INSTALLER, std::string(kSources) + "/quindle2", 0755);
        sandbox_.WriteFile(std::string(kSources) + "/scenario.json", scenario);
    }

    // The agent's update queue, read from a copy of its database taken out
    // of the sandbox (with a journal the agent may have left beside it).
    std::vector<std::string> Queue() const {
        const ScratchDir copy;
        const std::string database = (copy.Path() / "update_state.sqlite").string();
        for (const std::string suffix : {"", "-journal", "-wal"}) {
            sandbox_.CopyOut(kDatabase + suffix, database + suffix);
        }
        return DumpQueue(database);
    }

    // The queue once the agent has emptied it, or as it stood when `timeout`
    // passed: a task is completed on the service before its request leaves
    // the queue.
    std::vector<std::string> QueueOnceEmpty(std::chrono::milliseconds timeout = 20s) const {
        std::vector<std::string> queue;
        Kzp::Test::Eventually(
            [&] {
                queue = Queue();
                return queue.empty();
            },
            timeout, 50ms);
        return queue;
    }

    TaskService::Id EnqueueUpdate() const {
        TaskService::NewTask offered;
        offered.queue = "x#UpdateAgent";
        offered.type = "UpdateAgent";
        offered.argument = R"({"installer_url":"https://updates.example.test/installer.tar.gz"})";
        return devCore_->EnqueueTask(offered);
    }

    // Waits (real time) until `inside` exists in the sandbox.
    bool AwaitFile(const std::string& inside, std::chrono::milliseconds timeout = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!sandbox_.Exists(inside)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::string ResultCode(TaskService::Id id) const {
        const auto view = devCore_->Tasks().Task(id);
        if (!view) {
            return "no such task";
        }
        rapidjson::Document result;
        result.Parse(view->result.c_str(), view->result.size());
        if (!result.IsObject() || !result.HasMember("code") || !result["code"].IsString()) {
            return "no code in: " + view->result;
        }
        return result["code"].GetString();
    }

    // Starts the agent on an update that the installer will still be running
    // when this returns: the installer has written its start status and the
    // agent waits for it to finish.
    Sandbox::Process StartUntilTheInstallerRuns(TaskService::Id id) {
        auto agent = sandbox_.Start({{"-e"}});
        EXPECT_TRUE(AwaitTaskState(id, "started")) << Logs();
        EXPECT_TRUE(AwaitLog("WaitUpdateFinish() started", 60s)) << Logs();
        return agent;
    }

    // The next start takes up the started task and completes it from the
    // installer's result, without running the installer again.
    void ExpectTheNextStartCompletesItFromTheResult(TaskService::Id id) {
        auto next = sandbox_.Start({{"-e"}});
        ASSERT_TRUE(AwaitTaskState(id, "completed")) << Logs();
        EXPECT_EQ(ResultCode(id), "ok") << devCore_->Tasks().Task(id)->result << Logs();
        EXPECT_EQ(devCore_->Tasks().Task(id)->completions, 1);
        EXPECT_TRUE(AwaitLog("update controller ready to accept incoming requests")) << Logs();
        const std::string log = Logs();
        EXPECT_NE(log.find("Continuing execution of started task from queue: x#UpdateAgent ID: " + std::to_string(id)),
                  std::string::npos)
            << log;
        EXPECT_EQ(Count(log, "StartProcess() started"), 1u) << log;
        EXPECT_EQ(QueueOnceEmpty(), std::vector<std::string>{});
        ASSERT_TRUE(next.Signal(SIGTERM));
        EXPECT_EQ(next.Wait(), 0) << next.Stdout() << next.Stderr();
    }

    bool AwaitConsumeOf(const std::string& queue, std::chrono::milliseconds timeout = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& request : devCore_->Requests(kConsumers)) {
                if (request.body.find(queue) != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST_F(UpdateAgentE2E, StartConsumesOneFullUpdateAndStopsCleanly) {
    auto agent = sandbox_.Start({{"-e"}});
    ASSERT_TRUE(AwaitLog("update controller ready to accept incoming requests")) << Logs();
    EXPECT_TRUE(AwaitConsumeOf("x#UpdateAgent")) << Logs();
    EXPECT_TRUE(AwaitLog("Waiting for the STOP signal...")) << Logs();

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0) << agent.Stdout() << agent.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    const std::string log = Logs();
    EXPECT_EQ(log.find("Unexpected exception"), std::string::npos) << log;
}

TEST_F(UpdateAgentE2E, FailedUpdateTaskIsCompletedAndDoesNotWedgeTheQueue) {
    const auto id = EnqueueUpdate();

    auto agent = sandbox_.Start({{"-e"}});
    // The start-up consume takes the task; this host has no installer
    // sources, so the run fails and completes the task with that error.
    ASSERT_TRUE(AwaitTaskState(id, "completed")) << Logs();
    ASSERT_TRUE(AwaitLog("Task (" + std::to_string(id) + ") was completed")) << Logs();
    const auto view = devCore_->Tasks().Task(id);
    ASSERT_TRUE(view);
    EXPECT_NE(view->result.find(R"("code":"error")"), std::string::npos) << view->result;

    // The full update the task ran for left the queue with it.
    EXPECT_EQ(QueueOnceEmpty(), std::vector<std::string>{});

    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0) << agent.Stdout() << agent.Stderr();
}

TEST_F(UpdateAgentE2E, AWholeUpdateRunsTheInstallerAndCompletesTheTaskOk) {
    InstallSources(std::string(R"({"startStatus":"ok","runMs":300,"result":)") + kSuccess + "}");
    const auto id = EnqueueUpdate();

    auto agent = sandbox_.Start({{"-e"}});
    ASSERT_TRUE(AwaitTaskState(id, "completed")) << Logs();
    EXPECT_EQ(ResultCode(id), "ok") << devCore_->Tasks().Task(id)->result << Logs();
    // The installer ran from its copy, with the task in its configuration.
    rapidjson::Document record;
    const std::string recordText = sandbox_.ReadFile(std::string(kInstallerDir) + "/installer-record.json");
    record.Parse(recordText.c_str(), recordText.size());
    ASSERT_TRUE(record.IsObject() && record["config"].IsString()) << recordText;
    EXPECT_STREQ(record["argv"][0].GetString(), "/opt/zembrix/Quindle2/quindle2");
    rapidjson::Document config;
    config.Parse(record["config"].GetString());
    ASSERT_TRUE(config.IsObject() && config.HasMember("task")) << recordText;
    EXPECT_EQ(config["task"]["id"].GetInt64(), id);
    EXPECT_FALSE(devCore_->Updates().InStandby());
    EXPECT_TRUE(AwaitLog("Task (" + std::to_string(id) + ") was completed")) << Logs();
    EXPECT_EQ(QueueOnceEmpty(), std::vector<std::string>{});

    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0) << agent.Stdout() << agent.Stderr();
}

// A stop while the installer runs leaves the update to it: the agent ends at
// once, the task stays started, and the next start completes the task from
// the installer's result.
TEST_F(UpdateAgentE2E, AStopWhileTheInstallerRunsIsPromptAndTheNextStartFinishesTheUpdate) {
    InstallSources(std::string(R"({"startStatus":"ok","runMs":4000,"result":)") + kSuccess + "}");
    const auto id = EnqueueUpdate();
    auto agent = StartUntilTheInstallerRuns(id);

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0) << agent.Stdout() << agent.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
    EXPECT_EQ(devCore_->TaskState(id), "started");
    EXPECT_EQ(devCore_->Tasks().Task(id)->completions, 0);
    EXPECT_FALSE(sandbox_.Exists(std::string(kInstallerDir) + "/logs/quindle2.dat")) << "the installer still runs";

    ExpectTheNextStartCompletesItFromTheResult(id);
}

TEST_F(UpdateAgentE2E, AfterACrashInTheMiddleOfAnUpdateTheNextStartCompletesIt) {
    InstallSources(std::string(R"({"startStatus":"ok","runMs":3000,"result":)") + kSuccess + "}");
    const auto id = EnqueueUpdate();
    auto agent = StartUntilTheInstallerRuns(id);

    ASSERT_TRUE(agent.Signal(SIGKILL));
    EXPECT_EQ(agent.Wait(), 128 + SIGKILL);
    // The installer outlives the agent and leaves its result.
    ASSERT_TRUE(AwaitFile(std::string(kInstallerDir) + "/logs/quindle2.dat"));
    EXPECT_EQ(devCore_->TaskState(id), "started");

    ExpectTheNextStartCompletesItFromTheResult(id);
}

TEST_F(UpdateAgentE2E, EmptyComponentFeatureMapStopsTheStart) {
    sandbox_.WriteFile("/opt/zembrix/etc/component_feature_map.json", "");
    const auto result = sandbox_.Run({"-e"}, 30s);
    ASSERT_TRUE(result.status);
    EXPECT_EQ(*result.status, 255) << result.out << result.err;
}

// --- A stop between the installer's launch and its start report --------------------

// The installer is launched but has not said yet that it started: a stop
// leaves the update to it, as a stop during the wait for its end does, and
// the next start completes the task from its result.
TEST_F(UpdateAgentE2E, AStopBeforeTheInstallerReportsItsStartLeavesTheUpdateToIt) {
    InstallSources(std::string(R"({"startDelayMs":3000,"startStatus":"ok","runMs":300,"result":)") + kSuccess + "}");
    const auto id = EnqueueUpdate();
    auto agent = sandbox_.Start({{"-e"}});
    ASSERT_TRUE(AwaitFile(std::string(kInstallerDir) + "/installer-record.json")) << Logs();

    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0) << agent.Stdout() << agent.Stderr();
    EXPECT_EQ(devCore_->TaskState(id), "started");
    EXPECT_EQ(devCore_->Tasks().Task(id)->completions, 0);
    // Nothing was undone behind the installer's back.
    EXPECT_TRUE(devCore_->Updates().InStandby());
    EXPECT_EQ(Logs().find("StartInstallFailed"), std::string::npos) << Logs();
    ASSERT_TRUE(AwaitFile(std::string(kInstallerDir) + "/logs/quindle2.dat"));

    auto next = sandbox_.Start({{"-e"}});
    ASSERT_TRUE(AwaitTaskState(id, "completed")) << Logs();
    EXPECT_EQ(ResultCode(id), "ok") << devCore_->Tasks().Task(id)->result << Logs();
    EXPECT_EQ(devCore_->Tasks().Task(id)->completions, 1);
    ASSERT_TRUE(next.Signal(SIGTERM));
    EXPECT_EQ(next.Wait(), 0) << next.Stdout() << next.Stderr();
}

// --- A component change across a restart ------------------------------------------

const char* const kFeatureSetQueue = "x#UpdateFeatureSet";

class ComponentChangeE2E : public UpdateAgentE2E {
protected:
    // This host knows no components, so the routes take no component
    // request: one of the user's waits in the update-state database, built
    // outside and copied in whole.
    void SeedComponentRequest() const {
        ScratchDir scratch;
        const std::string path = (scratch / "update_state.sqlite").string();
        {
            RemInst::UpdateStateManager store(path);
            RemInst::UpdateRequest request;
            request.type = RemInst::UpdateRequest::Type::components_update;
            request.ToInstall = {"core"};
            request.requester = RemInst::UpdateRequest::Requester::user;
            ASSERT_EQ(store.EnqueueUpdateRequest(request), RemInst::UpdateRequestEnqueueResult::accepted);
        }
        std::ifstream file(path, std::ios::binary);
        sandbox_.WriteFile(kDatabase, std::string(std::istreambuf_iterator<char>(file), {}));
    }

    std::vector<TaskService::Id> FeatureSetTasks() const {
        std::vector<TaskService::Id> ids;
        for (const auto& task : devCore_->Tasks().Tasks()) {
            if (task.queue == kFeatureSetQueue) {
                ids.push_back(task.id);
            }
        }
        return ids;
    }

    std::size_t ConsumesOf(const std::string& queue) const {
        std::size_t count = 0;
        for (const auto& request : devCore_->Requests(kConsumers)) {
            count += request.body.find(queue) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    bool AwaitLogCount(const std::string& text, std::size_t count, std::chrono::milliseconds timeout = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Count(Logs(), text) < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
};

// Nothing on this host runs a component task: its first run leaves it to the
// next start, which completes it and its request as failed and lets the
// queue go on, instead of resuming it into the same end at every start.
TEST_F(ComponentChangeE2E, ATaskWithoutExecutorIsCompletedAsFailedAtTheNextStartAndTheQueueGoesOn) {
    const char* const ready = "update controller ready to accept incoming requests";
    SeedComponentRequest();
    auto agent = sandbox_.Start({{"-e"}});
    ASSERT_TRUE(AwaitLog("awaiting completion upon restart")) << Logs();
    const auto posted = FeatureSetTasks();
    ASSERT_EQ(posted.size(), 1u);
    const TaskService::Id id = posted.front();
    EXPECT_EQ(devCore_->TaskState(id), "started");
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0) << agent.Stdout() << agent.Stderr();
    const std::size_t reportsBefore = devCore_->Sync().Reports().size();
    const std::size_t updateConsumesBefore = ConsumesOf("x#UpdateAgent");

    auto next = sandbox_.Start({{"-e"}});
    ASSERT_TRUE(AwaitTaskState(id, "completed")) << Logs();
    const auto view = devCore_->Tasks().Task(id);
    ASSERT_TRUE(view);
    EXPECT_EQ(ResultCode(id), "error") << view->result;
    EXPECT_NE(view->result.find("No executor for the task queue x#UpdateFeatureSet"), std::string::npos)
        << view->result;
    EXPECT_EQ(view->completions, 1);
    ASSERT_TRUE(AwaitLogCount(ready, 2)) << Logs();
    // The request was completed with its feature report, and the queue went
    // on to the start-up full update.
    EXPECT_EQ(devCore_->Sync().Reports().size(), reportsBefore + 1);
    EXPECT_GT(ConsumesOf("x#UpdateAgent"), updateConsumesBefore);

    ASSERT_TRUE(next.Signal(SIGTERM));
    EXPECT_EQ(next.Wait(), 0) << next.Stdout() << next.Stderr();
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
