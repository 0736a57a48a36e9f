// Routes guarded by the agent's own authorize callbacks, end to end through
// the controller: only the claims a route's callback admits get through.
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ControllerFixture.h"
#include "agentcore/Roles.h"
#include "modules/InterfacePtr.h"
#include "modules/ModulePtr.h"
#include "rest/RestHandler.h"

namespace Zembrix::Kzp::Test {
namespace {

using Rest::RestOperation;

// A bearer token and the role claim the proxy hands back for it; only service and role differ
// between tokens.
struct Claim {
    std::string token;
    std::string service;
    std::string role;
};

// "agent-admin-other-case" differs from "agent-admin" only by a capital in its service name and no
// case admits it, so each callback compares the service with letter case. "tulvon" has an empty
// service.
const std::vector<Claim> kClaims = {
    {"tulvon", "", "agent"},
    {"agent-admin", "ynx_agent", "admin"},
    {"agent-operation", "ynx_agent", "operation"},
    {"agent-admin-other-case", "Ynx_agent", "admin"},
    {"uc-admin", "update_controller", "admin"},
    {"uc-readonly", "update_controller", "readonly"},
    {"uc-notifier", "update_controller", "notifier"},
    {"uc-manager", "update_controller", "manager"},
};

// admitted is the exact set of tokens expected to get 200; every other token must be refused.
struct RouteRoleCase {
    const char* name;
    Rest::AuthorizeCallback callback;
    std::set<std::string> admitted;
};

// Lets gtest print a case by its name instead of the callback's bytes.
void PrintTo(const RouteRoleCase& c, std::ostream* os) {
    *os << c.name;
}

class RouteRoles : public ControllerFixture, public ::testing::WithParamInterface<RouteRoleCase> {
protected:
    // Claims are set once the controller has started, and each token gets exactly one role, so
    // each request carries a single claim.
    void SetUp() override {
        ControllerFixture::SetUp();
        StartController();
        for (const Claim& claim : kClaims) {
            proxy_->SetClaims(claim.token, {Role::RoleInfo("first", claim.service, "third", claim.role)});
        }
    }

    // The tokens whose request to `target` was answered 200.
    std::set<std::string> Admitted(const std::string& target) {
        // Sweeps all tokens against one path; a refusal must be 401 with body "Bad JWT", so any
        // other status fails the test and names the token.
        std::set<std::string> admitted;
        for (const Claim& claim : kClaims) {
            const Response response = Exchange(RequestText("GET", kBase + target, "Bearer " + claim.token));
            if (response.result_int() == 200) {
                admitted.insert(claim.token);
            } else {
                EXPECT_EQ(response.result_int(), 401u) << claim.token;
                EXPECT_EQ(response.body(), "Bad JWT");
            }
        }
        return admitted;
    }
};

TEST_P(RouteRoles, AdmitOnlyTheirRoles) {
    const InterfacePtr<HTTPControllerInterface> handle(ModulePtr(controller_), nullptr);
    {
        // The route exists only inside this block, and the sweep below runs while it does, with
        // the case's callback.
        Rest::RestHandler route(
            handle, RestOperation::GET, "/guarded",
            [](Rest::RestRequest) { return Rest::RestResponse{Rest::ResponseCode::OK, "in"}; }, GetParam().callback);
        EXPECT_EQ(Admitted("/guarded"), GetParam().admitted);
    }
}

// The operation and read checks also admit the matching admin, and "uc-manager" is admitted by no
// case.
INSTANTIATE_TEST_SUITE_P(
    RouteCallbacks, RouteRoles,
    ::testing::Values(
        RouteRoleCase{"Tulvon", Role::TulvonAuthorizeCb, {"tulvon"}},
        RouteRoleCase{"AgentAdmin", Role::AgentAdminAuthorizeCb, {"agent-admin"}},
        RouteRoleCase{"AgentOperation", Role::AgentOperationAuthorizeCb, {"agent-admin", "agent-operation"}},
        RouteRoleCase{"UpdateControllerAdmin", Role::UpdateControllerAdminAuthorizeCb, {"uc-admin"}},
        RouteRoleCase{"UpdateControllerRead", Role::UpdateControllerReadAuthorizeCb, {"uc-admin", "uc-readonly"}},
        RouteRoleCase{"UpdateControllerNotifier", Role::UpdateControllerNotifierAuthorizeCb,
                      {"uc-admin", "uc-notifier"}}),
    [](const ::testing::TestParamInfo<RouteRoleCase>& info) { return std::string(info.param.name); });

// Both tokens carry the ynx_agent service, yet with no callback passed only the admin role gets
// 200.
TEST_F(ControllerFixture, RouteWithoutCallbackAdmitsAgentAdminOnly) {
    StartController();
    proxy_->SetClaims("agent-admin", {Role::RoleInfo("ynx_agent", "admin")});
    proxy_->SetClaims("agent-operation", {Role::RoleInfo("ynx_agent", "operation")});
    const InterfacePtr<HTTPControllerInterface> handle(ModulePtr(controller_), nullptr);
    Rest::RestHandler route(handle, RestOperation::GET, "/default",
                            [](Rest::RestRequest) { return Rest::RestResponse{Rest::ResponseCode::OK, "in"}; });
    EXPECT_EQ(Exchange(RequestText("GET", std::string(kBase) + "/default", "Bearer agent-admin")).result_int(), 200u);
    EXPECT_EQ(Exchange(RequestText("GET", std::string(kBase) + "/default", "Bearer agent-operation")).result_int(),
              401u);
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
