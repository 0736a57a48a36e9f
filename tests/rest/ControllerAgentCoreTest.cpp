// The whole authorization road of a request: the controller hands the bearer
// token to the real agent-core link, whose client library asks the
// development agent core over loopback; the core presents the token's role
// claims to the route's callback.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigText.h"
#include "DevCore.h"
#include "ProxyFixture.h"
#include "ServerTestSupport.h"
#include "agentcore/Roles.h"
#include "agentcore/TulvonProxy.h"
#include "events/EventMachine.h"
#include "modules/ModuleManager.h"
#include "modules/RegisterModule.h"
#include "rest/HTTPController.h"

namespace Zembrix::Kzp::Test {
namespace {

class ControllerWithAgentCore : public ::testing::Test {
protected:
    // Every module is created after the environment variable is set, so whatever reads it at start
    // sees this core.
    void SetUp() override {
        // Sets QMB_ENDPOINT so that the real link's client library asks this development core.
        const auto options = DevCore::Options::Registered();
        core_ = std::make_unique<DevCore>(options);
        ::setenv("QMB_ENDPOINT", core_->Endpoint().c_str(), 1);
        config_ = std::make_unique<ConfigText>("listen:\n  http: 127.0.0.1:0\n");
        // The event machine is registered first, then the link, then the controller that uses
        // both.
        RegisterModule<>("EventMachine").Implements<Em::EventMachineInterface>().CreateFromFunc<&Em::CreateEventMachine>();
        RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&CreateTulvonProxy>();
        controller_ = &dynamic_cast<HTTPController&>(*RegisterModule<>("HTTPController")
                                                          .Implements<HTTPControllerInterface>()
                                                          .CreateFromFunc<&CreateHTTPController>());
        // Unlike the fake-link fixture, this test starts all modules, so the real link is running
        // before any request arrives.
        manager_.StartAllModules();
        // The route admits callers only through Role::AgentAdminAuthorizeCb, so the cases below
        // exercise that callback with claims the core really minted.
        controller_->RegisterHandler(Rest::RestOperation::GET, "/probe", Role::AgentAdminAuthorizeCb,
                                     [](Rest::RestRequest) {
                                         return Rest::RestResponse{Rest::ResponseCode::OK, "probed"};
                                     });
    }
    void TearDown() override {
        // If SetUp failed before the controller existed, only the environment is restored.
        if (controller_) {
            // The route is removed before the modules are destroyed.
            controller_->UnregisterHandler(Rest::RestOperation::GET, "/probe");
            manager_.Destroy();
        }
        ::unsetenv("QMB_ENDPOINT");
    }

    // Sends one GET on a fresh connection. With nullopt the request carries no Authorization
    // header at all, which is not the same as an empty value.
    Response Get(const std::string& target, const std::optional<std::string>& authorization) {
        Client client(controller_->GetPort());
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (authorization) {
            request += "Authorization: " + *authorization + "\r\n";
        }
        client.Send(request + "\r\n");
        Response response;
        const auto ec = client.Read(response);
        EXPECT_FALSE(ec) << ec.message();
        return response;
    }

    // Declared in the order of their dependencies: the link's cache file
    // lands in the scratch directory, and the core outlives the link.
    ScratchWorkingDirectory directory_{"rest-agentcore"};
    std::unique_ptr<DevCore> core_;
    std::unique_ptr<ConfigText> config_;
    ModuleManager manager_;
    HTTPController* controller_ = nullptr;
};

TEST_F(ControllerWithAgentCore, OnlyATokenWhoseRoleTheRouteAdmitsPasses) {
    struct Case {
        const char* name;
        std::vector<DevCore::Claim> claims;  // empty: a token the core never minted
        // When true, the core's own verification passes any token it knows, so only the route's
        // callback can refuse.
        bool lenient;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"admin role", {{"tulvon", "ynx_agent", "local", "admin"}}, false, 200, "probed"},
        {"admin among other roles",
         {{"tulvon", "ynx_agent", "local", "operation"}, {"tulvon", "ynx_agent", "local", "admin"}},
         false,
         200,
         "probed"},
        {"operation role", {{"tulvon", "ynx_agent", "local", "operation"}}, false, 401, "Bad JWT"},
        {"agent core's own role", {{"tulvon", "", "local", "agent"}}, false, 401, "Bad JWT"},
        {"admin of another service", {{"tulvon", "update_controller", "local", "admin"}}, false, 401, "Bad JWT"},
        {"not minted", {}, false, 401, "Bad JWT"},
        // A library that passes every known token still needs an admitted claim.
        {"operation role, lenient library", {{"tulvon", "ynx_agent", "local", "operation"}}, true, 401, "Bad JWT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core_->SetLenientVerify(c.lenient);
        // With no claims, the token is a string the core never minted, so the core itself refuses
        // it.
        const std::string token = c.claims.empty() ? std::string("forged") : core_->MintToken(c.claims);
        // Only calls made after this point count, so each case must cause exactly one verification
        // request to the core, whether it passes or fails.
        const std::size_t before = core_->Calls().size();
        const Response reply = Get("/api/ynx-agent/v1/probe", "Bearer " + token);
        EXPECT_EQ(reply.result_int(), c.status);
        EXPECT_EQ(reply.body(), c.body);
        const auto calls = core_->Calls();
        EXPECT_EQ(std::count(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(),
                             std::string("qmb_client_verify_auth_token")),
                  1);
    }
}

// With the fake link, a missing header reaches the link as an empty token. Here the core sees no
// verification call, so the real link refuses that empty token without asking the core.
TEST_F(ControllerWithAgentCore, AMissingTokenIsRefusedWithoutAskingTheCore) {
    const std::size_t before = core_->Calls().size();
    const Response reply = Get("/api/ynx-agent/v1/probe", std::nullopt);
    EXPECT_EQ(reply.result_int(), 401u);
    EXPECT_EQ(reply.body(), "Bad JWT");
    const auto calls = core_->Calls();
    EXPECT_EQ(std::count(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(),
                         std::string("qmb_client_verify_auth_token")),
              0);
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
