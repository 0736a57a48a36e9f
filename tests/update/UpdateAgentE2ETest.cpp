// The agent's executable in the sandbox with the development agent core on
// its loopback: the update controller's start-up, its consume of the update
// queue, and its stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "AgentE2E.h"
#include "UpdateTestSupport.h"

namespace Zembrix::Kzp::Test {
namespace {

using namespace std::chrono_literals;

const char* const kConsumers = "/api/task_manager/v2/consumers";
const char* const kUnitConfig =
    "logger:\n  global_log_level: debug\ntask_manager:\n  allow_work_without_pm: true\n"
    "update_controller:\n  update_requests_polling_interval: 1\n";

class UpdateAgentE2E : public AgentE2E {
protected:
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
    TaskService::NewTask offered;
    offered.queue = "x#UpdateAgent";
    offered.type = "UpdateAgent";
    offered.argument = R"({"installer_url":"https://updates.example.test/installer.tar.gz"})";
    const auto id = devCore_->EnqueueTask(offered);

    auto agent = sandbox_.Start({{"-e"}});
    // The start-up consume takes the task; this host has no installer
    // sources, so the run fails and completes the task with that error.
    ASSERT_TRUE(AwaitTaskState(id, "completed")) << Logs();
    ASSERT_TRUE(AwaitLog("Task (" + std::to_string(id) + ") was completed")) << Logs();
    const auto view = devCore_->Tasks().Task(id);
    ASSERT_TRUE(view);
    EXPECT_NE(view->result.find(R"("code":"error")"), std::string::npos) << view->result;

    // The full update the task ran for left the queue with it.
    EXPECT_EQ(DumpQueue(sandbox_.HostPath("/opt/zembrix/var/ynx-agent/update_state.sqlite")),
              std::vector<std::string>{});

    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0) << agent.Stdout() << agent.Stderr();
}

TEST_F(UpdateAgentE2E, EmptyComponentFeatureMapStopsTheStart) {
    sandbox_.WriteFile("/opt/zembrix/etc/component_feature_map.json", "");
    const auto result = sandbox_.Run({"-e"}, 30s);
    ASSERT_TRUE(result.status);
    EXPECT_EQ(*result.status, 255) << result.out << result.err;
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
