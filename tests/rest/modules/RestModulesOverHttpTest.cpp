/*
 * Tests that run the reboot detector, event machine, fake agent-core link, HTTP controller,
 * registration hooks, settings manager and status controller in one process under a ModuleManager.
 * They send raw HTTP requests to the controller on a loopback port. SetUp points the working
 * directory at a scratch directory, registers the modules in order, gives the fake link three
 * tokens with one role each and only then starts all modules. Exchange opens a new connection for
 * each request and asks the controller for its port each time. TearDown destroys the manager,
 * after any Destroy a test made itself.
 */
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfigText.h"
#include "FakeComponents.h"
#include "FakeTulvonProxy.h"
#include "LogCapture.h"
#include "RestModuleFakes.h"
#include "ServerTestSupport.h"
#include "common/Base64.h"
#include "events/EventMachine.h"
#include "modules/ModuleManager.h"
#include "rest/HTTPController.h"
#include "rest/RebootDetector.h"
#include "rest/SettingsManager.h"
#include "rest/StatusController.h"
#include "rest/TulvonRegHooks.h"

namespace Zembrix::Kzp::Test {
namespace {

// Exchange puts this prefix before every path.
constexpr const char* kBase = "/api/ynx-agent/v1";
// The value is a global because CreateFromFunc takes plain function pointers. The lambdas below
// capture nothing and read it when they are called.
std::string gWorkingDir;

Module* NewDetector() {
    RebootDetector::Environment environment = RebootDetector::Environment::System();
    // Only the working directory is replaced; the rest of the system environment stays as it is.
    environment.workingDir = [] { return gWorkingDir; };
    RebootDetectorConfig config;
    config.start_timestamp_file_name = "stamps.yaml";
    // The timestamp file is "stamps.yaml" in the scratch directory.
    return new RebootDetector(config, environment);
}

Module* NewSettings() {
    return new SettingsManager([] { return gWorkingDir; });
}

// The four modules behind the real HTTP controller on loopback, registered in
// the agent's order, with a fake agent-core link that knows two tokens.
class RestModulesOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        gWorkingDir = dir_.Path();
        RegisterModule<>("RebootDetector").Implements<RebootDetectorInterface>().CreateFromFunc<&NewDetector>();
        RegisterModule<>("EventMachine")
            .Implements<Em::EventMachineDiagnosticInterface>()
            .Implements<Em::EventMachineInterface>()
            .CreateFromFunc<&Em::CreateEventMachine>();
        // The dynamic_cast to a reference throws std::bad_cast if the created module is not a
        // FakeTulvonProxy. The pointer is kept so that claims can be set below.
        proxy_ = &dynamic_cast<FakeTulvonProxy&>(*RegisterModule<>("TulvonProxy")
                                                      .Implements<TulvonProxyInterface>()
                                                      .CreateFromFunc<&CreateFakeTulvonProxy>());
        // The pointer is kept so that Exchange can read the port the controller bound.
        controller_ = &dynamic_cast<HTTPController&>(*RegisterModule<>("HTTPController")
                                                          .Implements<HTTPControllerInterface>()
                                                          .CreateFromFunc<&CreateHTTPController>());
        RegisterModule<>("TulvonRegHooks").CreateFromFunc<&CreateTulvonRegHooks>();
        RegisterModule<>("SettingsManager").Implements<SettingsManagerInterface>().CreateFromFunc<&NewSettings>();
        // This fake component takes only "uninstall-protection-timeouts" and records each call it
        // gets.
        component_ = &AddRegisteringComponent<1>("RemInstManager", {"uninstall-protection-timeouts"});
        RegisterModule<HTTPControllerInterface>("StatusCtrl")
            .Implements<StatusControllerInterface>()
            .CreateFromFunc<&CreateStatusController>();
        // Each token carries one role. Exchange calls with std::nullopt send no Authorization
        // header at all.
        proxy_->SetClaims("tok-tulvon", {Role::TULVON_UNIT});
        proxy_->SetClaims("tok-admin", {Role::AGENT_ADMIN});
        proxy_->SetClaims("tok-operation", {Role::AGENT_OPERATION});
        // All modules start only after every registration and every claim is in place.
        manager_.StartAllModules();
    }
    void TearDown() override { manager_.Destroy(); }

    Response Exchange(const std::string& method, const std::string& path, const std::optional<std::string>& token,
                      const std::string& body = {}) {
        std::string text = method + " " + kBase + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (token) {
            text += "Authorization: Bearer " + *token + "\r\n";
        }
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        Client client(controller_->GetPort());
        client.Send(text);
        Response response;
        // A false result from Read is what counts as a complete reply.
        EXPECT_FALSE(client.Read(response));
        return response;
    }

    ScratchDir dir_;
    // Port 0 in the listen address lets the system choose a free port, which GetPort then reports.
    ConfigText config_{"listen:\n  http: 127.0.0.1:0\n"};
    ModuleManager manager_;
    FakeTulvonProxy* proxy_ = nullptr;
    HTTPController* controller_ = nullptr;
    FakeComponent* component_ = nullptr;
};

TEST_F(RestModulesOverHttp, ConfigurationPushReachesTheComponent) {
    const std::string body = "[{\"name\":\"uninstall-protection-timeouts\",\"data\":\"" +
                             EncodeStringBase64("{\"timeout\":30}") + "\"}]";
    EXPECT_EQ(Exchange("PUT", "/configuration", "tok-admin", body).result_int(), 401);
    // The refused request never reaches the component.
    EXPECT_TRUE(component_->Calls().empty());

    const Response reply = Exchange("PUT", "/configuration", "tok-tulvon", body);
    EXPECT_EQ(reply.result_int(), 200);
    EXPECT_EQ(reply.body(),
              "{\"configurations\":[{\"configuration\":\"uninstall-protection-timeouts\",\"status\":\"succeeded\"}]}");
    // The component gets the decoded content, recorded as "name=content".
    EXPECT_THAT(component_->Calls(), ::testing::ElementsAre("uninstall-protection-timeouts={\"timeout\":30}"));
}

TEST_F(RestModulesOverHttp, StandbyAndHealthcheck) {
    EXPECT_EQ(Exchange("PUT", "/standby", std::nullopt, "{\"standby\":true}").result_int(), 401);
    const Response reply = Exchange("PUT", "/standby", "tok-tulvon", "{\"standby\":true}");
    EXPECT_EQ(reply.result_int(), 200);
    EXPECT_EQ(reply.body(), "{\"standby\":true}");
    // A body without the standby field gets a plain-text error instead of JSON.
    EXPECT_EQ(Exchange("PUT", "/standby", "tok-tulvon", "{}").body(), "Field standby required");

    // The health check needs no token.
    const Response health = Exchange("GET", "/healthcheck", std::nullopt);
    EXPECT_EQ(health.result_int(), 200);
    // The standby value set earlier in this test is still in effect here.
    EXPECT_EQ(health.body(), "{\"initialized\":false,\"standby\":true}");
    // Not offered unless configured.
    EXPECT_EQ(Exchange("GET", "/standby", "tok-tulvon").result_int(), 404);
}

TEST_F(RestModulesOverHttp, HooksAndReboot) {
    LogCapture log;
    // The GET body is ignored, and the hook still answers "{}".
    const Response pre = Exchange("GET", "/registration/pre", "tok-tulvon", "ignored");
    EXPECT_EQ(pre.result_int(), 200);
    EXPECT_EQ(pre.body(), "{}");
    // The fake link refuses to remove its cache file; the hook answers anyway.
    EXPECT_EQ(Exchange("POST", "/registration/post", "tok-tulvon").body(), "{}");

    // The tulvon role is refused on /reboot. The operation role passes authorization and gets 501
    // with an empty body.
    EXPECT_EQ(Exchange("POST", "/reboot", "tok-tulvon").result_int(), 401);
    const Response reboot = Exchange("POST", "/reboot", "tok-operation", "{}");
    EXPECT_EQ(reboot.result_int(), 501);
    EXPECT_EQ(reboot.body(), "");

    // Destroy runs before the log check so that every module has stopped and its messages are
    // written. TearDown's later Destroy then comes second.
    manager_.Destroy();
    EXPECT_TRUE(log.Has("TulvonRegHooks", error, "Removing the cache file failed: ")) << log.AllText();
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
