/*
 * Runs the agent as a separate process in a sandbox against a simulated core that serves the
 * registration endpoint, tokens, port notifications and token checks. `SetUp` seeds a runnable
 * configuration with debug logging and work without a process manager, and sets an empty
 * registration server. The agent therefore keeps polling until a test supplies a server. The tests
 * cover readiness once registered, a stop during the poll, finding the core again after it
 * restarts on a new port, and which requests reach token verification. Each test that waits for
 * the agent to exit ends it with SIGTERM and expects status 0.
 */
#include <algorithm>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "AgentE2E.h"

namespace Zembrix::Kzp::Test {
namespace {

using namespace std::chrono_literals;

const char* const kRegistration = "/api/agent/v1/registration";
const char* const kVerbose = "logger:\n  global_log_level: debug\ntask_manager:\n  allow_work_without_pm: true\n";
const std::string kBase = "/api/ynx-agent/v1";

class AgentCoreE2E : public AgentE2E {
protected:
    void SetUp() override {
        AgentE2E::SetUp();
        // When the base setup skipped the test there is no sandbox to seed.
        if (IsSkipped()) {
            return;
        }
        sandbox_.SeedRunnableConfig();
        sandbox_.SeedConfig("ynx-agent.yaml", kVerbose);
        // An empty server means "not registered yet", so the agent stays in its registration poll.
        devCore_->SetRegistration({{"server", ""}});
    }
};

TEST_F(AgentCoreE2E, AgentConnectsPollsTheRegistrationAndBecomesReadyOnceRegistered) {
    auto agent = sandbox_.Start({{"-e"}});
    // Two requests show that the poll repeats while the server is empty; the STOP line is written
    // only once the agent is ready.
    ASSERT_TRUE(devCore_->WaitForRequests(kRegistration, 2, 20s)) << Logs();
    EXPECT_EQ(Logs().find("Waiting for the STOP signal..."), std::string::npos);
    // The REST port is reported while the modules initialize, before the
    // registration is known; until then the gate holds "/status" back.
    ASSERT_TRUE(devCore_->WaitForNotifications(1));
    const auto notified = devCore_->Notifications();
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].first, "127.0.0.1");
    const std::uint16_t port = notified[0].second;
    // The REST port already answers, but the gate returns 503 until registration is known.
    const HttpReply early = FetchInSandbox(sandbox_, port, kBase + "/status");
    EXPECT_EQ(early.status, 503u);
    EXPECT_EQ(early.body, "Service Unavailable");

    // The next poll sees the server and lets startup finish.
    devCore_->SetRegistration({{"server", "https://backend.test"}});

    ASSERT_TRUE(AwaitLog("Waiting for the STOP signal...")) << Logs();
    const HttpReply status = FetchInSandbox(sandbox_, port, kBase + "/status");
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(status.contentType, "text/plain");
    EXPECT_EQ(status.body, "");
    const std::string log = Logs();
    EXPECT_NE(log.find("Listening TCP at 127.0.0.1:" + std::to_string(port)), std::string::npos);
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
    const auto cacheMode = sandbox_.Mode("/opt/zembrix/var/ynx-agent/resources_cache.json");
    ASSERT_TRUE(cacheMode);
    // Only owner read and write, 0600, with no other permission bits.
    EXPECT_EQ(*cacheMode & 07777, static_cast<mode_t>(S_IRUSR | S_IWUSR));

    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0) << agent.Stdout() << agent.Stderr();
}

TEST_F(AgentCoreE2E, StopSignalDuringTheRegistrationPollEndsTheAgentWithinASecond) {
    auto agent = sandbox_.Start({{"-e"}});
    ASSERT_TRUE(devCore_->WaitForRequests(kRegistration, 1, 20s)) << Logs();
    // Waits until the agent has its stop-signal handling in place, so SIGTERM takes the agent's
    // own path instead of arriving before it is ready.
    ASSERT_TRUE(AwaitStopSignalsBound(agent.Pid()));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.Signal(SIGTERM));
    // The poll gives up at once, not after its five-second pause; the
    // teardown that follows is bounded separately, since a sanitizer build on
    // a loaded machine tears eleven modules down at its own pace.
    EXPECT_TRUE(AwaitLog("STOP signal received. Stopped waiting for registration.", 5s)) << Logs();
    // Three bounds are checked: the poll ending within one second, the whole exit within three,
    // and `Wait` itself giving up after five.
    const auto pollEnded = std::chrono::steady_clock::now() - signalled;
    const auto status = agent.Wait(5s);
    const auto took = std::chrono::steady_clock::now() - signalled;

    EXPECT_EQ(status, 0) << agent.Stdout() << agent.Stderr();
    EXPECT_LT(pollEnded, 1s);
    EXPECT_LT(took, 3s);
    const std::string log = Logs();
    // The agent must stop without ever receiving a server.
    EXPECT_EQ(log.find("Received backend URL: https"), std::string::npos);
}

TEST_F(AgentCoreE2E, AgentCoreRestartedOnANewPortIsFoundAgainThroughTheLibrary) {
    auto agent = sandbox_.Start({{"-e"}});
    ASSERT_TRUE(devCore_->WaitForRequests(kRegistration, 1, 20s)) << Logs();
    const std::uint16_t oldPort = devCore_->ApiPort();
    // The restart runs inside the sandbox network, and the core comes back on a different port, as
    // checked next.
    InSandboxNetwork(sandbox_, [this] {
        devCore_->GoDown();
        devCore_->ComeBack();
    });
    ASSERT_NE(devCore_->ApiPort(), oldPort);
    devCore_->SetRegistration({{"server", "https://backend.test"}});

    // The longer wait leaves room for the agent to find the core again before registration can
    // finish.
    ASSERT_TRUE(AwaitLog("Waiting for the STOP signal...", 60s)) << Logs();
    EXPECT_GE(devCore_->ReconnectCount(), 1);
    EXPECT_NE(Logs().find("TUlvon port: " + std::to_string(devCore_->ApiPort())), std::string::npos);

    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0);
}

// The agent registers no route of its own yet: the route lookup, which comes
// before authorization, answers every other target 404, so no token of the
// caller reaches the agent core, whatever its roles.
TEST_F(AgentCoreE2E, HealthCheckAdmitsOnlyTheExactProbeAndAdminTokensTheCoreVerified) {
    devCore_->SetRegistration({{"server", "https://backend.test"}});
    auto agent = StartRunning();
    ASSERT_EQ(devCore_->Notifications().size(), 1u);
    const std::uint16_t port = devCore_->Notifications()[0].second;
    const std::string admin = devCore_->MintToken({{"tulvon", "ynx_agent", "local", "admin"}});
    const std::string operation = devCore_->MintToken({{"tulvon", "ynx_agent", "local", "operation"}});

    // `verified` is judged by counting qmb_client_verify_auth_token calls before and after each
    // request.
    struct Case {
        const char* name;
        std::string target;
        std::string authorization;
        unsigned status;
        bool verified;  // the agent asked the core to check the token
    };
    // The status routes and the exact probe need no token; "?x" makes the target no longer the
    // exact probe, so it needs a verified admin token, and other roles or unknown tokens get 401
    // after one check. A missing token gets 401 with no check, and an unknown route gets 404
    // before any check.
    const Case cases[] = {
        {"status under the base path", kBase + "/status", "", 200, false},
        {"status without the base path", "/status", "", 200, false},
        {"exact health probe", kBase + "/healthcheck", "", 200, false},
        {"admin token", kBase + "/healthcheck?x", "Bearer " + admin, 200, true},
        {"token of another role", kBase + "/healthcheck?x", "Bearer " + operation, 401, true},
        {"token the core never minted", kBase + "/healthcheck?x", "Bearer forged", 401, true},
        {"no token", kBase + "/healthcheck?x", "", 401, false},
        {"unknown route", kBase + "/nothing", "Bearer " + admin, 404, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto earlier = devCore_->Calls();
        const auto before = std::count(earlier.begin(), earlier.end(), std::string("qmb_client_verify_auth_token"));
        const HttpReply reply = FetchInSandbox(sandbox_, port, c.target, c.authorization);
        const auto calls = devCore_->Calls();
        const auto after = std::count(calls.begin(), calls.end(), std::string("qmb_client_verify_auth_token"));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.contentType, "text/plain");
        EXPECT_EQ(after - before, c.verified ? 1 : 0);
        if (c.status == 401) {
            EXPECT_EQ(reply.body, "Bad JWT");
        }
        // A health reply with status 200 must report that the agent is not in standby.
        if (c.status == 200 && c.target.find("healthcheck") != std::string::npos) {
            EXPECT_NE(reply.body.find("\"standby\":false"), std::string::npos) << reply.body;
        }
    }

    // Each case uses a fresh request on the same running agent, which must still exit cleanly
    // afterwards.
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
