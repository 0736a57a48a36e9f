/*
 * Checks, on a real clock, that an agent started in the foreground while the development agent
 * core is down gives up after its connect window, ends with status 255 and never reaches its
 * stop-signal wait.
 */
#include <chrono>
#include <string>

#include "AgentE2E.h"

namespace Zembrix::Kzp::Test {
namespace {

using namespace std::chrono_literals;

// Waits out the agent's real three-minute connect window.
TEST_F(AgentE2E, UnreachableAgentCoreEndsTheAgentWith255AfterTheConnectWindow) {
    sandbox_.SeedRunnableConfig();
    sandbox_.SeedConfig("ynx-agent.yaml", kInfoLogging);
    devCore_->GoDown();

    const auto started = std::chrono::steady_clock::now();
    auto agent = sandbox_.Start({{"-e"}});
    // 240 s leaves a minute of slack over the 180 s window checked below.
    const auto status = agent.Wait(240s);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(status, 255) << agent.Stdout() << agent.Stderr();
    EXPECT_GE(took, 180s);
    const std::string log = Logs();
    EXPECT_NE(log.find("Could not connect to tulvon: "), std::string::npos);
    EXPECT_NE(log.find("Retrying connect timeout has expired."), std::string::npos) << log;
    EXPECT_EQ(log.find("Waiting for the STOP signal..."), std::string::npos);
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
