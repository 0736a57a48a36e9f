/*
 * End-to-end tests that run the real agent in a sandbox and call its REST routes over HTTP. SetUp
 * seeds a runnable config and mints two tokens through the development core. StartAgent launches
 * the agent and waits until it logs its stop-signal line, has bound its signal handlers and has
 * reported a port. Exchange needs that port, so it works only after StartAgent. StopAgent sends
 * SIGTERM and expects exit code 0, and some checks run only after it, such as log contents and the
 * start-timestamp file kept across two starts.
 */
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "AgentE2E.h"
#include "ServerTestSupport.h"
#include "common/Base64.h"

namespace Zembrix::Kzp::Test {
namespace {

using namespace std::chrono_literals;

// The agent's own routes through its REST server, with tokens that the
// development agent core minted.
class RestModulesE2E : public AgentE2E {
protected:
    void SetUp() override {
        AgentE2E::SetUp();
        // Nothing else runs once the base fixture has skipped, since seeding and minting need a
        // working sandbox and core.
        if (IsSkipped()) {
            return;
        }
        sandbox_.SeedRunnableConfig();
        // The config turns on debug logging and names the timestamp file that
        // StartTimeIsKeptAcrossRestarts reads under /opt/zembrix/var/ynx-agent.
        sandbox_.SeedConfig("ynx-agent.yaml",
                            "logger:\n  global_log_level: debug\n"
                            "reboot_detector:\n  start_timestamp_file_name: start_timestamps.yaml\n"
                            "task_manager:\n  allow_work_without_pm: true\n");
        // The two tokens differ in their second field and role. In the tests only the first passes
        // /configuration and /standby, and only the second gets past authorization on /reboot (501
        // rather than 401).
        tulvonToken_ = devCore_->MintToken({{"tulvon", "", "ynx-agent", "agent"}});
        adminToken_ = devCore_->MintToken({{"tulvon", "ynx_agent", "ynx-agent", "admin"}});
    }

    // One exchange with the agent, from inside the sandbox's network.
    Response Exchange(const std::string& method, const std::string& path, const std::optional<std::string>& token,
                      const std::string& body = {}) {
        // Callers give paths relative to the API root, so "/healthcheck" becomes "GET
        // /api/ynx-agent/v1/healthcheck HTTP/1.1".
        std::string text = method + " /api/ynx-agent/v1" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (token) {
            text += "Authorization: Bearer " + *token + "\r\n";
        }
        // Content-Length is always sent, even "0" for an empty body, so the request has a defined
        // end.
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        Response response;
        // The lambda fills response by reference, so it is complete before the return. A false
        // result from Read is what counts as success.
        InSandboxNetwork(sandbox_, [&] {
            Client client(port_);
            client.Send(text);
            EXPECT_FALSE(client.Read(response));
        });
        return response;
    }

    // The `run`-th agent of the test, once it waits for the stop signal.
    void StartAgent(std::size_t run = 1) {
        // emplace replaces the process from an earlier run, which the restart test needs for its
        // second start.
        agent_.emplace(sandbox_.Start({{"-e"}}));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // This counts the log lines instead of looking for one, because the log builds up across
        // starts in the same sandbox. For run 2 it waits for the second occurrence. It polls every
        // 20 ms for up to 30 s.
        while (Count(Logs(), "Waiting for the STOP signal...") < run && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GE(Count(Logs(), "Waiting for the STOP signal..."), run) << Logs();
        // Waiting for the handlers to be bound means a later SIGTERM from StopAgent reaches an
        // agent that can handle it.
        ASSERT_TRUE(AwaitStopSignalsBound(agent_->Pid()));
        // Notifications also build up, one per start, so the newest one holds the port of the
        // agent just started.
        ASSERT_TRUE(devCore_->WaitForNotifications(run)) << Logs();
        port_ = devCore_->Notifications().back().second;
    }

    void StopAgent() {
        // agent_ must hold a process, which means StartAgent must have run first.
        ASSERT_TRUE(agent_->Signal(SIGTERM));
        EXPECT_EQ(agent_->Wait(), 0) << agent_->Stdout() << agent_->Stderr();
    }

    std::optional<Sandbox::Process> agent_;
    std::uint16_t port_ = 0;
    std::string tulvonToken_;
    std::string adminToken_;
};

TEST_F(RestModulesE2E, SettingsPushStandbyAndHealthcheck) {
    ASSERT_NO_FATAL_FAILURE(StartAgent());

    const Response health = Exchange("GET", "/healthcheck", std::nullopt);
    EXPECT_EQ(health.result_int(), 200);
    // The health check needs no token; with no standby set yet it reports standby false.
    EXPECT_EQ(health.body(), "{\"initialized\":true,\"standby\":false}");

    // The remote-installation manager takes "uninstall-protection-timeouts";
    // a setting nobody registered is answered as not recognized.
    const std::string push = "[{\"name\":\"uninstall-protection-timeouts\",\"data\":\"" +
                             EncodeStringBase64("{\"sec_for_auto_update\":61,\"sec_for_dynamic_changes\":31}") +
                             "\"}]";
    // The admin token is refused with 401 before any setting is offered.
    EXPECT_EQ(Exchange("PUT", "/configuration", adminToken_, push).result_int(), 401);
    const Response pushed = Exchange("PUT", "/configuration", tulvonToken_, push);
    EXPECT_EQ(pushed.result_int(), 200);
    EXPECT_EQ(pushed.body(),
              "{\"configurations\":[{\"configuration\":\"uninstall-protection-timeouts\",\"status\":"
              "\"succeeded\"}]}");
    const std::string unknown = "[{\"name\":\"no-such-setting\",\"data\":\"" + EncodeStringBase64("{\"t\":1}") + "\"}]";
    const Response refused = Exchange("PUT", "/configuration", tulvonToken_, unknown);
    // One unrecognized setting makes the whole reply 500, but the body still gives a status for
    // each setting.
    EXPECT_EQ(refused.result_int(), 500);
    EXPECT_EQ(refused.body(),
              "{\"configurations\":[{\"configuration\":\"no-such-setting\",\"status\":\"not recognized\"}]}");

    const Response standby = Exchange("PUT", "/standby", tulvonToken_, "{\"standby\":true}");
    EXPECT_EQ(standby.result_int(), 200);
    EXPECT_EQ(standby.body(), "{\"standby\":true}");
    // Standby stays set for later requests, and the unauthenticated health check shows it.
    EXPECT_EQ(Exchange("GET", "/healthcheck", std::nullopt).body(), "{\"initialized\":true,\"standby\":true}");

    EXPECT_EQ(Exchange("POST", "/reboot", tulvonToken_).result_int(), 401);
    // The tulvon token is refused on /reboot, while the admin token passes authorization and gets
    // 501.
    EXPECT_EQ(Exchange("POST", "/reboot", adminToken_).result_int(), 501);
    EXPECT_EQ(Exchange("GET", "/registration/pre", tulvonToken_).body(), "{}");

    StopAgent();
    const std::string log = Logs();
    // Only after StopAgent has the agent finished writing the log that is checked here.
    EXPECT_NE(log.find("No configurable component accepts no-such-setting"), std::string::npos);
    // The unknown setting's name is logged, but neither its content nor the accepted setting's
    // content appears.
    EXPECT_EQ(log.find("{\"t\":1}"), std::string::npos);
    EXPECT_EQ(log.find("sec_for_auto_update\":61"), std::string::npos);
}

TEST_F(RestModulesE2E, StartTimeIsKeptAcrossRestarts) {
    const std::string file = "/opt/zembrix/var/ynx-agent/start_timestamps.yaml";
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    StopAgent();
    const std::string first = sandbox_.ReadFile(file);
    // rfind with position 0 tests for a prefix: it returns 0 only if the file starts with "init:
    // ".
    EXPECT_EQ(first.rfind("init: ", 0), 0u) << first;

    // A restart without a reboot reads the stamp back and replaces it.
    ASSERT_NO_FATAL_FAILURE(StartAgent(2));
    StopAgent();
    EXPECT_EQ(Logs().find("failed to get timestamp for [init]"), std::string::npos);
    const std::string second = sandbox_.ReadFile(file);
    EXPECT_EQ(second.rfind("init: ", 0), 0u) << second;
    // substr(6) skips the six characters of "init: ", and stoll reads the number after them. The
    // new stamp must be strictly larger.
    EXPECT_GT(std::stoll(second.substr(6)), std::stoll(first.substr(6)));
    // Written through a temporary file, none of which is left behind.
    for (const std::string& name : sandbox_.List("/opt/zembrix/var/ynx-agent")) {
        // Any entry whose name contains ".tmp" fails the test.
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
