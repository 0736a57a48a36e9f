/*
 * Tests the status controller's REST routes against fake modules, driving each route through a
 * fake HTTP controller instead of a real server. Fake pausable modules write every standby call
 * into one process-wide journal, so a test can check the exact order in which the controller
 * switches modules, checks them and rolls them back. Each test registers its modules first, then
 * the controller, then calls StartAllModules. The journal is shared by all fakes and all tests, so
 * SetUp clears it. Parameterised suites cover rejected request bodies and the configuration switch
 * that adds the GET /standby route.
 */
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfigText.h"
#include "RestModuleFakes.h"
#include "modules/ModuleManager.h"
#include "rest/StatusController.h"

namespace Zembrix::Kzp::Test {

// The fakes live outside the anonymous namespace on purpose: modules are
// walked in the order of their type identities, which for types of internal
// linkage is the order of their addresses, for others the order of their
// names. Named here, the fakes keep the order of their ids in every build.
namespace StatusControllerFakes {

// Every standby call of the fakes, in order: "<name>.Set(<0|1>)", "<name>.In".
std::vector<std::string>& Calls() {
    // A function-local static gives one journal for every fake Id and every test. It lives until
    // the process ends, which is why SetUp has to clear it.
    static std::vector<std::string> calls;
    return calls;
}
void Record(const std::string& call) {
    // The lock guards pushes from the concurrent request threads of
    // ConcurrentSwitchesNeverOverlap. Calls() itself takes no lock, so tests read the journal only
    // after their requests have returned.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    Calls().push_back(call);
}

// A pausable module that reaches standby only when it is willing to.
template <int Id>
class FakePausable : public Module, public PausableComponent {
public:
    // The probe is visited before anything else, so two SetStandBy calls running at the same time
    // register as an overlap. The value then goes to PausableComponent, whose standby flag
    // InStandby reads back.
    void SetStandBy(bool value) override {
        if (probe) {
            probe->Visit();
        }
        Record(name + ".Set(" + (value ? "1" : "0") + ")");
        PausableComponent::SetStandBy(value);
    }
    // An unwilling fake reports false whatever was set. That refusal is the case that makes the
    // controller roll back.
    bool InStandby() override {
        Record(name + ".In");
        return willing ? standby.load() : false;
    }
    std::string name;
    // AddPausable sets this; false models a module that never confirms standby.
    bool willing = true;
    // Null unless a test attaches a probe.
    OverlapProbe* probe = nullptr;
};

// Each Id is a distinct type, and that type fixes the module's place in the framework's ordering.
template <int Id>
class FakeRequester : public Module, public StandbyRequester {};

// CreateFromFunc takes the factory as a template argument, so each Id needs its own plain
// function.
template <int Id>
Module* NewPausable() {
    return new FakePausable<Id>();
}
template <int Id>
Module* NewRequester() {
    return new FakeRequester<Id>();
}

}  // namespace StatusControllerFakes

namespace {

using namespace StatusControllerFakes;
using ::testing::ElementsAre;
using Op = Rest::RestOperation;

template <int Id>
FakePausable<Id>& AddPausable(const std::string& name, bool willing = true) {
    // The reference cast throws std::bad_cast if the created module is not this fake. The name is
    // set after creation because the factory takes no arguments.
    auto& module = dynamic_cast<FakePausable<Id>&>(*RegisterModule<>(name).CreateFromFunc<&NewPausable<Id>>());
    module.name = name;
    module.willing = willing;
    return module;
}

template <int Id>
StandbyRequester& AddRequester(const std::string& name) {
    // Returns the requester side only, which is what the tests use to raise or drop standby
    // requests.
    return dynamic_cast<StandbyRequester&>(*RegisterModule<>(name).CreateFromFunc<&NewRequester<Id>>());
}

void AddStatusController() {
    // The module also implements StatusControllerInterface, so Status() can find it by that
    // interface.
    RegisterModule<HTTPControllerInterface>("StatusCtrl")
        .Implements<StatusControllerInterface>()
        .CreateFromFunc<&CreateStatusController>();
}

class StatusControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Calls().clear();
        // The fake controller is registered before anything else, so the routes the status
        // controller adds land in it.
        controller_ = &AddFakeController();
    }
    void TearDown() override { manager_.Destroy(); }

    Rest::RestResponse Call(Op operation, const std::string& path, const std::string& body = "") {
        // The handler is invoked directly with no HTTP in between. Status code and body come back
        // as the handler produced them.
        return controller_->Call(operation, path, body);
    }
    void ExpectReply(const Rest::RestResponse& reply, int status, const std::string& body) {
        EXPECT_EQ(static_cast<int>(reply.code), status);
        EXPECT_EQ(reply.body, body);
    }
    StatusControllerInterface& Status() {
        return dynamic_cast<StatusControllerInterface&>(*manager_.GetModule<StatusControllerInterface>());
    }

    FakeController* controller_ = nullptr;
    ModuleManager manager_;
};

// The healthcheck ignores its body, and PUT accepts extra members beside "standby". Trace of the
// journal: the first PUT gives Set(1) and In, the repeated true PUT adds nothing, and the false
// PUT gives Set(0) and In.
TEST_F(StatusControllerTest, HealthcheckFollowsStartAndStandby) {
    AddPausable<1>("TaskManager");
    AddStatusController();
    manager_.StartAllModules();

    ExpectReply(Call(Op::GET, "/healthcheck"), 200, "{\"initialized\":false,\"standby\":false}");
    Status().SetIsInitialized(true);
    ExpectReply(Call(Op::GET, "/healthcheck", "ignored"), 200, "{\"initialized\":true,\"standby\":false}");

    ExpectReply(Call(Op::PUT, "/standby", "{\"standby\": true, \"other\": 1}"), 200, "{\"standby\":true}");
    ExpectReply(Call(Op::GET, "/healthcheck"), 200, "{\"initialized\":true,\"standby\":true}");
    // Asking again for the state in effect calls nobody.
    ExpectReply(Call(Op::PUT, "/standby", "{\"standby\":true}"), 200, "{\"standby\":true}");
    ExpectReply(Call(Op::PUT, "/standby", "{\"standby\":false}"), 200, "{\"standby\":false}");

    EXPECT_THAT(Calls(), ElementsAre("TaskManager.Set(1)", "TaskManager.In", "TaskManager.Set(0)", "TaskManager.In"));
    // The standby switch and the healthcheck use different authorisation callbacks.
    EXPECT_TRUE(IsCallback(controller_->Get(Op::PUT, "/standby").authorize, &Role::TulvonAuthorizeCb));
    EXPECT_TRUE(IsCallback(controller_->Get(Op::GET, "/healthcheck").authorize, &Role::AgentAdminAuthorizeCb));
}

// The framework keeps modules ordered by type; the fakes' ids give that order.
TEST_F(StatusControllerTest, ModuleThatDoesNotConfirmIsRolledBackWithThoseBefore) {
    AddPausable<1>("First");
    AddPausable<2>("Second", false);
    AddPausable<3>("Third");
    AddStatusController();
    manager_.StartAllModules();

    // Trace: First is set and confirms, Second is set and refuses, then Second and First are set
    // back to 0 in reverse order. Third is never touched, and the reply reports standby false.
    ExpectReply(Call(Op::PUT, "/standby", "{\"standby\":true}"), 200, "{\"standby\":false}");
    ExpectReply(Call(Op::GET, "/healthcheck"), 200, "{\"initialized\":false,\"standby\":false}");
    EXPECT_THAT(Calls(), ElementsAre("First.Set(1)", "First.In", "Second.Set(1)", "Second.In", "Second.Set(0)",
                                     "First.Set(0)"));

    // Standby stayed off, so asking for off switches nothing.
    Calls().clear();
    ExpectReply(Call(Op::PUT, "/standby", "{\"standby\":false}"), 200, "{\"standby\":false}");
    EXPECT_TRUE(Calls().empty());
}

// If the first module refuses, only it is set back. Second never appears in the journal.
TEST_F(StatusControllerTest, RefusingFirstModuleLeavesTheOthersUntouched) {
    AddPausable<1>("First", false);
    AddPausable<2>("Second");
    AddStatusController();
    manager_.StartAllModules();
    ExpectReply(Call(Op::PUT, "/standby", "{\"standby\":true}"), 200, "{\"standby\":false}");
    EXPECT_THAT(Calls(), ElementsAre("First.Set(1)", "First.In", "First.Set(0)"));
}

// With no pausable module the switch succeeds at once and the healthcheck reports the requested
// state.
TEST_F(StatusControllerTest, WithoutPausableModulesTheRequestIsEchoed) {
    AddStatusController();
    manager_.StartAllModules();
    ExpectReply(Call(Op::PUT, "/standby", "{\"standby\":true}"), 200, "{\"standby\":true}");
    ExpectReply(Call(Op::GET, "/healthcheck"), 200, "{\"initialized\":false,\"standby\":true}");
}

// A pausable module registered after the controller gets no standby calls, although the reply
// still reports true.
TEST_F(StatusControllerTest, ModulesInitializedLaterAreNotSwitched) {
    AddStatusController();
    AddPausable<1>("UpdateController");
    manager_.StartAllModules();
    ExpectReply(Call(Op::PUT, "/standby", "{\"standby\":true}"), 200, "{\"standby\":true}");
    EXPECT_TRUE(Calls().empty());
}

// Four threads request standby at once. The probe sees no overlapping SetStandBy, and only one
// Set(1)/In pair is recorded, yet every reply says true.
TEST_F(StatusControllerTest, ConcurrentSwitchesNeverOverlap) {
    OverlapProbe probe;
    AddPausable<1>("TaskManager").probe = &probe;
    AddStatusController();
    manager_.StartAllModules();

    constexpr std::size_t kRequests = 4;
    std::vector<Rest::RestResponse> replies(kRequests);
    RunTogether(kRequests, [&](std::size_t i) { replies[i] = Call(Op::PUT, "/standby", "{\"standby\":true}"); });

    EXPECT_FALSE(probe.Overlapped());
    // The first switch is in effect when the others look: they switch nothing.
    EXPECT_THAT(Calls(), ElementsAre("TaskManager.Set(1)", "TaskManager.In"));
    for (const auto& reply : replies) {
        ExpectReply(reply, 200, "{\"standby\":true}");
    }
}

// name labels the test, body is sent to PUT /standby, and reply is the exact 400 body expected.
struct BadBodyCase {
    const char* name;
    const char* body;
    const char* reply;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const BadBodyCase& c, std::ostream* os) { *os << c.name; }

// Each body fails at a different stage: empty document, invalid JSON, non-object, missing member,
// and a wrongly typed value.
const BadBodyCase kBadBodies[] = {
    {"Empty", "", "The document is empty."},
    {"NotJson", "standby", "Invalid value."},
    {"Array", "[]", "Json is not an object"},
    {"NoMember", "{}", "Field standby required"},
    {"StringValue", "{\"standby\": \"true\"}", "Can not parse standby: Boolexpected"},
    {"NullValue", "{\"standby\": null}", "Can not parse standby: Boolexpected"},
};

class StatusBadBodyTest : public StatusControllerTest, public ::testing::WithParamInterface<BadBodyCase> {};

TEST_P(StatusBadBodyTest, RejectsWithTheReadersText) {
    AddPausable<1>("TaskManager");
    AddStatusController();
    manager_.StartAllModules();
    // A rejected body gets 400 with the reader's text. The healthcheck stays false and no module
    // is called.
    ExpectReply(Call(Op::PUT, "/standby", GetParam().body), 400, GetParam().reply);
    ExpectReply(Call(Op::GET, "/healthcheck"), 200, "{\"initialized\":false,\"standby\":false}");
    EXPECT_TRUE(Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusBadBodyTest, ::testing::ValuesIn(kBadBodies),
                         [](const auto& info) { return std::string(info.param.name); });

// route says whether GET /standby is expected to be registered under this configuration.
struct SwitchCase {
    const char* name;
    const char* yaml;
    bool route;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

// "yes" and "True" enable the route; "1", an absent section and a section that is not a map do
// not.
const SwitchCase kSwitchCases[] = {
    {"Absent", "logger:\n  global_log_level: info\n", false},
    {"Yes", "status_controller:\n  enable_standby_healthchecks: yes\n", true},
    {"CapitalTrue", "status_controller:\n  enable_standby_healthchecks: True\n", true},
    {"One", "status_controller:\n  enable_standby_healthchecks: 1\n", false},
    {"SectionNotAMap", "status_controller: on\n", false},
};

class StatusSwitchTest : public StatusControllerTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(StatusSwitchTest, StandbyQueryRouteFollowsTheSetting) {
    // The configuration is loaded before the controller is registered and started, and it stays
    // loaded for this test.
    ConfigText config(GetParam().yaml);
    AddStatusController();
    manager_.StartAllModules();
    EXPECT_EQ(controller_->Has(Op::GET, "/standby"), GetParam().route);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusSwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// GET /standby answers with status only: 400 while no requester asks for standby, 200 as soon as
// either one does.
TEST_F(StatusControllerTest, StandbyQueryAsksTheRequesters) {
    ConfigText config("status_controller:\n  enable_standby_healthchecks: true\n");
    StandbyRequester& first = AddRequester<1>("RemInstManager");
    StandbyRequester& second = AddRequester<2>("Other");
    AddStatusController();
    manager_.StartAllModules();

    // Trace: neither asks gives 400, second asks gives 200, and first alone asks gives 200.
    ExpectReply(Call(Op::GET, "/standby"), 400, "");
    second.SetRequestStandby(true);
    ExpectReply(Call(Op::GET, "/standby"), 200, "");
    second.SetRequestStandby(false);
    first.SetRequestStandby(true);
    ExpectReply(Call(Op::GET, "/standby"), 200, "");
    EXPECT_TRUE(IsCallback(controller_->Get(Op::GET, "/standby").authorize, &Role::TulvonAuthorizeCb));
}

TEST_F(StatusControllerTest, FinalizeLetsGoOfRoutesAndModules) {
    AddPausable<1>("TaskManager");
    AddRequester<2>("RemInstManager");
    AddStatusController();
    manager_.StartAllModules();
    // Teardown refuses to finalize a module that is still referenced.
    EXPECT_NO_THROW(manager_.Destroy());
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
