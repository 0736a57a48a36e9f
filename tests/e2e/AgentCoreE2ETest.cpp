#include <signal.h>

#include <chrono>
#include <string>

#include "AgentE2E.h"

namespace Zembrix::Kzp::Test {
namespace {

using namespace std::chrono_literals;

const char* const kRegistration = "/api/agent/v1/registration";
const char* const kVerbose = "logger:\n  global_log_level: debug\n";

class AgentCoreE2E : public AgentE2E {
protected:
    void SetUp() override {
        AgentE2E::SetUp();
        if (IsSkipped()) {
            return;
        }
        sandbox_.SeedRunnableConfig();
        sandbox_.SeedConfig("ynx-agent.yaml", kVerbose);
        devCore_->SetRegistration({{"server", ""}});
    }
};

TEST_F(AgentCoreE2E, AgentConnectsPollsTheRegistrationAndBecomesReadyOnceRegistered) {
    auto agent = sandbox_.Start({{"-e"}});
    ASSERT_TRUE(devCore_->WaitForRequests(kRegistration, 2, 20s)) << Logs();
    EXPECT_EQ(Logs().find("Waiting for the STOP signal..."), std::string::npos);

    devCore_->SetRegistration({{"server", "https://backend.test"}});

    ASSERT_TRUE(AwaitLog("Waiting for the STOP signal...")) << Logs();
    const std::string log = Logs();
    EXPECT_NE(log.find("Received backend URL: https://backend.test"), std::string::npos);
    EXPECT_NE(log.find("AgentId: devcore-agent-0001"), std::string::npos);
    EXPECT_NE(log.find("ResourceId: devcore-resource-0001"), std::string::npos);
    EXPECT_EQ(devCore_->ConnectedUnit(), "ynx-agent");
    // Every request carried the agent's current token; none was logged.
    for (const auto& request : devCore_->Requests(kRegistration)) {
        EXPECT_EQ(request.Header("Authorization"), "Bearer " + devCore_->CurrentToken());
    }
    EXPECT_EQ(log.find(devCore_->CurrentToken()), std::string::npos);
    // The identities are kept readable by the agent's user only.
    const std::string cache = sandbox_.HostPath("/opt/zembrix/var/ynx-agent/resources_cache.json");
    EXPECT_EQ(boost::filesystem::status(cache).permissions(), boost::filesystem::owner_read | boost::filesystem::owner_write);

    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0) << agent.Stdout() << agent.Stderr();
}

TEST_F(AgentCoreE2E, StopSignalDuringTheRegistrationPollEndsTheAgentWithinASecond) {
    auto agent = sandbox_.Start({{"-e"}});
    ASSERT_TRUE(devCore_->WaitForRequests(kRegistration, 1, 20s)) << Logs();
    ASSERT_TRUE(AwaitStopSignalsBound(agent.Pid()));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.Signal(SIGTERM));
    const auto status = agent.Wait(5s);
    const auto took = std::chrono::steady_clock::now() - signalled;

    EXPECT_EQ(status, 0) << agent.Stdout() << agent.Stderr();
    EXPECT_LT(took, 1s);
    const std::string log = Logs();
    EXPECT_NE(log.find("STOP signal received. Stopped waiting for registration."), std::string::npos) << log;
    EXPECT_EQ(log.find("Received backend URL: https"), std::string::npos);
}

TEST_F(AgentCoreE2E, AgentCoreRestartedOnANewPortIsFoundAgainThroughTheLibrary) {
    auto agent = sandbox_.Start({{"-e"}});
    ASSERT_TRUE(devCore_->WaitForRequests(kRegistration, 1, 20s)) << Logs();
    const std::uint16_t oldPort = devCore_->ApiPort();
    InSandboxNetwork(sandbox_, [this] {
        devCore_->GoDown();
        devCore_->ComeBack();
    });
    ASSERT_NE(devCore_->ApiPort(), oldPort);
    devCore_->SetRegistration({{"server", "https://backend.test"}});

    ASSERT_TRUE(AwaitLog("Waiting for the STOP signal...", 60s)) << Logs();
    EXPECT_GE(devCore_->ReconnectCount(), 1);
    EXPECT_NE(Logs().find("TUlvon port: " + std::to_string(devCore_->ApiPort())), std::string::npos);

    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
