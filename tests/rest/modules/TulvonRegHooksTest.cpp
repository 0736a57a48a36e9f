/*
 * Tests the TulvonRegHooks module by running it against a fake REST controller and a fake proxy.
 * The module is built by a plain factory that reads two process-wide inputs, the component list
 * and the flag that drops the pre-registration route. Tests set those inputs before starting the
 * manager. The cases cover route order, role and removal on teardown, post hooks that answer at
 * once while the cache file is removed afterwards, the pre-registration answer for each unit name,
 * and the address the update-controller unit reports to the proxy. A last case checks that
 * teardown waits for a hook that is still running.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>
#include <ostream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfigText.h"
#include "FakeProxy.h"
#include "LogCapture.h"
#include "RestModuleFakes.h"
#include "configuration/UnitInfo.h"
#include "modules/ModuleManager.h"
#include "rest/TulvonRegHooks.h"

namespace Zembrix::Kzp::Test {
namespace {

using Op = Rest::RestOperation;

using Entry = ComponentListSource::Entry;

// Serves a fixed component list, returning a copy of the preset entries on each call.
class ListedComponents : public ComponentListSource {
public:
    std::vector<Entry> GetComponents() const override { return components; }
    std::vector<Entry> components;
};

// Read by NewTestHooks whenever the framework creates the module, so tests assign these before
// starting the manager.
std::vector<Entry> gComponents;
bool gWithoutPre = false;

Module* NewTestHooks() {
    auto getter = std::make_unique<ListedComponents>();
    getter->components = gComponents;
    // The getter's ownership moves into the module. The flag is passed as it stands at creation
    // time.
    return new TulvonRegHooks(std::move(getter), gWithoutPre);
}

class RegHooksTest : public ::testing::Test {
protected:
    // The module is made by a plain function, so its inputs are process-wide:
    // each test starts from the defaults, whatever the one before it set.
    void SetUp() override {
        gComponents.clear();
        gWithoutPre = false;
    }
    void Register() {
        // The fake pointers let tests inspect the routes and proxy calls the hooks module makes.
        controller_ = &AddFakeController();
        proxy_ = &AddFakeProxy();
        RegisterModule<>("TulvonRegHooks").CreateFromFunc<&NewTestHooks>();
    }
    void TearDown() override { manager_.Destroy(); }

    FakeController* controller_ = nullptr;
    FakeProxy* proxy_ = nullptr;
    ModuleManager manager_;
};

TEST_F(RegHooksTest, RoutesInOrderWithTheAgentCoreRole) {
    Register();
    manager_.StartAllModules();
    using Key = FakeController::Key;
    // Routes are added in this order, each with the same authorisation callback. Destroy removes
    // them in the same order, as the journal below shows.
    EXPECT_THAT(controller_->Registered(), ::testing::ElementsAre(Key{Op::POST, "/unregistration/post"},
                                                                  Key{Op::POST, "/registration/post"},
                                                                  Key{Op::GET, "/registration/pre"}));
    for (const auto& [operation, path] : controller_->Registered()) {
        EXPECT_TRUE(IsCallback(controller_->Get(operation, path).authorize, &Role::TulvonAuthorizeCb)) << path;
    }
    // In this test nothing is reported to the proxy.
    EXPECT_TRUE(proxy_->notified.empty());
    manager_.Destroy();
    EXPECT_THAT(RouteJournal(), ::testing::ElementsAre("+POST /unregistration/post", "+POST /registration/post",
                                                       "+GET /registration/pre", "-POST /unregistration/post",
                                                       "-POST /registration/post", "-GET /registration/pre"));
}

TEST_F(RegHooksTest, WithoutPreRegistrationTheRouteIsMissing) {
    gWithoutPre = true;
    Register();
    manager_.StartAllModules();
    EXPECT_TRUE(controller_->Has(Op::POST, "/registration/post"));
    EXPECT_FALSE(controller_->Has(Op::GET, "/registration/pre"));
}

TEST_F(RegHooksTest, PostHooksAnswerAtOnceAndDropTheCacheFile) {
    LogCapture log;
    Register();
    // A failing removal must not affect the replies: both post hooks still answer 200 with "{}".
    proxy_->onRemoveCacheFile = [] () -> bool { throw std::runtime_error("disk gone"); };
    manager_.StartAllModules();

    for (const char* path : {"/unregistration/post", "/registration/post"}) {
        const Rest::RestResponse reply = controller_->Call(Op::POST, path, "ignored body");
        EXPECT_EQ(static_cast<int>(reply.code), 200) << path;
        EXPECT_EQ(reply.body, "{}") << path;
    }
    // The removals run after the reply, so the test waits for both before checking the logs.
    ASSERT_TRUE(proxy_->AwaitRemovals(2));
    // Unregistration logs at debug level and registration at info level.
    EXPECT_TRUE(log.Has("TulvonRegHooks", debug, "Agent post-unregistration hook was received"));
    EXPECT_TRUE(log.Has("TulvonRegHooks", info, "Agent post-registration hook was received"));
    manager_.Destroy();
    // Counted after Destroy, so both background removals have finished logging.
    EXPECT_EQ(log.Count("TulvonRegHooks", debug, "dropping the cache file."), 2u);
}

struct PreCase {
    const char* name;
    const char* unit;
    std::vector<Entry> components;
    const char* body;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const PreCase& c, std::ostream* os) { *os << c.name; }

// ynx-agent answers "{}" whatever is installed. update-controller lists only entries marked true,
// in order: agent, edr. With none installed it sends an empty array.
const PreCase kPreCases[] = {
    {"AgentAnswersEmpty", "ynx-agent", {{"edr", true}}, "{}"},
    {"ControllerListsInstalled", "update-controller",
     {{"agent", true}, {"av", false}, {"edr", true}, {"fw", false}},
     "{\"components\":[\"agent\",\"edr\"]}"},
    {"ControllerWithNone", "update-controller", {{"av", false}}, "{\"components\":[]}"},
};

class RegHooksPreTest : public RegHooksTest, public ::testing::WithParamInterface<PreCase> {};

TEST_P(RegHooksPreTest, AnswersThePreRegistrationHook) {
    // The unit name lives in a process-wide singleton, so each case sets it before the module is
    // created.
    UnitInfo::GetInstance().SetUnitName(GetParam().unit);
    gComponents = GetParam().components;
    Register();
    manager_.StartAllModules();
    const Rest::RestResponse reply = controller_->Call(Op::GET, "/registration/pre");
    EXPECT_EQ(static_cast<int>(reply.code), 200);
    EXPECT_EQ(reply.body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegHooksPreTest, ::testing::ValuesIn(kPreCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NotifyCase {
    const char* name;
    const char* yaml;
    const char* host;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

const NotifyCase kNotifyCases[] = {
    {"HostFromListen", "listen:\n  http: 127.0.0.9:1234\n", "127.0.0.9"},
    {"NoListenSection", "logger:\n  global_log_level: info\n", "127.0.0.1"},
    {"UnreadableListen", "listen:\n  http: [1]\n", "127.0.0.1"},
};

class RegHooksNotifyTest : public RegHooksTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(RegHooksNotifyTest, UpdateControllerReportsTheControllersPort) {
    ConfigText config(GetParam().yaml);
    UnitInfo::GetInstance().SetUnitName("update-controller");
    Register();
    controller_->port = 40123;
    // Initialization alone is enough for the notification; the modules are not started.
    manager_.InitializeAllModules();
    using Notified = std::pair<std::string, std::uint16_t>;
    EXPECT_THAT(proxy_->notified, ::testing::ElementsAre(Notified{GetParam().host, 40123}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RegHooksNotifyTest, ::testing::ValuesIn(kNotifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegHooksTest, TeardownWaitsForAHookThatStillRuns) {
    LogCapture log;
    Register();
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    // The removal callback signals that it has entered, then blocks under the same mutex until the
    // test releases it.
    proxy_->onRemoveCacheFile = [&] {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return true;
    };
    manager_.StartAllModules();
    controller_->Call(Op::POST, "/registration/post");
    {
        std::unique_lock lock(mutex);
        // Bounded wait, so a hook that never runs fails the test instead of hanging it.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }

    std::atomic<bool> destroyed{false};
    // Destroy runs on its own thread because it is expected to block inside the hooks module's
    // Finalize.
    auto teardown = std::async(std::launch::async, [&] {
        manager_.Destroy();
        destroyed = true;
    });
    // Teardown reaches the hooks module's Finalize and waits there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the log every millisecond, for at most ten seconds.
    while (!log.Has("TulvonRegHooks", debug, "Finalize started.") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(log.Has("TulvonRegHooks", debug, "Finalize started."));
    EXPECT_FALSE(destroyed.load());
    // The blocked removal has not finished, so no removal is counted yet.
    EXPECT_EQ(proxy_->Removals(), 0);

    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // No "still referenced" failure: the hook was done before the handles went.
    EXPECT_NO_THROW(teardown.get());
    EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
