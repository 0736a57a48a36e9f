/*
 * Starts the agent as its own process in a sandbox and checks its exit status and log, to show
 * that the task manager lets it start only when its configuration allows work without a policy
 * manager. The fixture seeds a runnable configuration. Each test then writes its own
 * ynx-agent.yaml and starts the agent with "-e".
 */
#include <signal.h>

#include <chrono>
#include <string>

#include "AgentE2E.h"

namespace Zembrix::Kzp::Test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWithoutPolicyManager =
    "logger:\n  global_log_level: info\ntask_manager:\n  allow_work_without_pm: true\n";

class TaskManagerE2E : public AgentE2E {
protected:
    void SetUp() override {
        AgentE2E::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Skipped runs return above, before this seeding.
        sandbox_.SeedRunnableConfig();
    }
};

TEST_F(TaskManagerE2E, AllowedToWorkWithoutPolicyManagerTheAgentRunsAndStops) {
    sandbox_.SeedConfig("ynx-agent.yaml", kWithoutPolicyManager);
    auto agent = sandbox_.Start({{"-e"}});
    ASSERT_TRUE(AwaitLog("Waiting for the STOP signal...")) << Logs() << agent.Stderr();
    EXPECT_NE(Logs().find("Working without PolicyManager"), std::string::npos);
    // The SIGTERM is sent only once the agent has bound its stop signals, so that it reaches the
    // agent's handler and not the default action. A handled stop must give status 0 within five
    // seconds.
    ASSERT_TRUE(AwaitStopSignalsBound(agent.Pid()));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0) << agent.Stdout() << agent.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
}

TEST_F(TaskManagerE2E, WithoutThePermissionTheStartFails) {
    // The logger section alone leaves allow_work_without_pm off. The start then fails with status
    // 255, the log names the interface it could not get, and the wait for STOP is never reached.
    sandbox_.SeedConfig("ynx-agent.yaml", "logger:\n  global_log_level: info\n");
    auto agent = sandbox_.Start({{"-e"}});
    EXPECT_EQ(agent.Wait(), 255) << agent.Stdout() << agent.Stderr();
    const std::string log = Logs();
    EXPECT_NE(log.find("Couldn't get interface for type"), std::string::npos) << log;
    EXPECT_EQ(log.find("Waiting for the STOP signal..."), std::string::npos);
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
