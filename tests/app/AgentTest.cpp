/*
 * Drives the agent's full run with fake modules registered ahead of the real ones, and checks the
 * order in which modules are initialized, started, finished and finalized. The fake modules record
 * each call into a shared `Script`, which also tells them to fail, refuse or block. Each test runs
 * the agent with `agent_()`, usually on its own thread through `RunAgent`, stops it through
 * `agent_.stop()`, then compares the recorded events and the captured log lines. The fixture gives
 * the agent-core link an in-process fake and a local HTTP server that answers at once, and runs
 * everything in a scratch working directory.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <qmb/qmb_fake.h>

#include "HttpTestServer.h"
#include "LogCapture.h"
#include "VirtualWaitClock.h"
#include "app/Agent.h"
#include "logger/Logger.h"
#include "modules/ModuleDispatcher.h"
#include "modules/RegisterModule.h"

namespace Zembrix::Kzp {
namespace {

// What the fake modules did, in order, and what they are told to do.
struct Script {
    // Guards `events`, because modules record from the agent's thread and from background tasks.
    std::mutex mutex;
    std::vector<std::string> events;
    // Set by `Last::Start`, so a test knows every module has started before it stops the agent.
    std::promise<void> lastStarted;
    // Set once `Waiting::Start` has recorded its start, so a stop can be sent while that Start is
    // blocked.
    std::promise<void> blockingStartEntered;
    std::string failingTask;  // text of the exception a background task stores
    bool failStart = false;
    bool refuseInitialize = false;

    void Record(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
};
// Points at the running test's `Script` for the duration of the test. Modules are built by plain
// factory functions with no arguments, so they reach the script through this pointer.
Script* script = nullptr;

// Records each of the four lifecycle calls under the module's name; Initialize always succeeds
// here.
class FakeModule : public Module {
public:
    explicit FakeModule(std::string name) : name_(std::move(name)) {}
    bool Initialize(const ModuleDispatcher&) override {
        script->Record("initialize " + name_);
        return true;
    }
    void Start(const ModuleDispatcher&) override { script->Record("start " + name_); }
    void Finish() override { script->Record("finish " + name_); }
    void Finalize(const ModuleDispatcher&) override { script->Record("finalize " + name_); }

protected:
    std::string name_;
};

class First : public FakeModule {
public:
    First() : FakeModule("First") {}
};

class Last : public FakeModule {
public:
    Last() : FakeModule("Last") {}
    bool Initialize(const ModuleDispatcher& d) override {
        FakeModule::Initialize(d);
        // A non-empty `failingTask` adds a background task whose stored exception carries that
        // text, for the run to find and report as fatal.
        if (!script->failingTask.empty()) {
            AddAsyncTask(std::async(std::launch::async, [] { throw std::runtime_error(script->failingTask); }));
        }
        // The call is recorded before the refusal, so a refused initialization still shows up in
        // the events.
        return !script->refuseInitialize;
    }
    void Start(const ModuleDispatcher& d) override {
        FakeModule::Start(d);
        // Throwing from Start happens after recording, which is why "start Last" appears even when
        // Start fails.
        if (script->failStart) {
            throw std::runtime_error("no policy manager");
        }
        script->lastStarted.set_value();
    }
};

// Its Start waits, as the agent-core link's does, until a stop is requested.
class Waiting : public FakeModule {
public:
    Waiting() : FakeModule("Waiting") {}
    void Start(const ModuleDispatcher& d) override {
        FakeModule::Start(d);
        script->blockingStartEntered.set_value();
        // Spins until the dispatcher reports a stop, so the agent's start phase cannot move past
        // this module until someone calls stop.
        while (!d.IsStopped()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// Its Initialize starts a worker that only its Finish stops, like the
// settings manager's.
class Worker : public FakeModule {
public:
    Worker() : FakeModule("Worker") {}
    bool Initialize(const ModuleDispatcher& d) override {
        FakeModule::Initialize(d);
        // The task loops until `stop_` is set, and only Finish sets it. A teardown that waited on
        // tasks before calling Finish would never return.
        AddAsyncTask(std::async(std::launch::async, [this] {
            while (!stop_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }));
        return true;
    }
    void Finish() override {
        FakeModule::Finish();
        stop_.store(true);
    }

private:
    std::atomic<bool> stop_{false};
};

// Factories matching the `CreateFromFunc` signature; the agent takes the returned modules.
Module* CreateFirst() { return new First(); }
Module* CreateLast() { return new Last(); }
Module* CreateWaiting() { return new Waiting(); }
Module* CreateWorker() { return new Worker(); }

class AgentRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before any module is created, since the module calls go through `script`.
        script = &script_;
        Logger::Get().SetSeverityLevel(trace);
        // The run also registers the agent's real modules after the fake
        // ones. The agent-core link gets an in-process agent core that is
        // registered at once, keeps its cache file in a scratch directory and
        // stays quiet, so that the lines checked here are the agent's own.
        agentCore_->serverLocation = "127.0.0.1:" + std::to_string(agentCoreApi_.Port());
        agentCoreApi_.SetReply({200, "OK", {}, R"({"server":"https://backend.test","data":[{"id":"resource"}]})"});
        Qmb::Fake::Attach(agentCore_);
        // Raises the link's channel to warning so its debug and info lines do not mix with the
        // agent lines counted by the tests.
        Logger::Get().SetSeverityFor("TulvonProxy", warning);
        // The working directory is switched to a fresh scratch directory so that any cache file
        // the real link writes lands there; TearDown restores the directory and removes the
        // scratch one.
        previousDir_ = boost::filesystem::current_path();
        scratchDir_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("agent-run-%%%%-%%%%");
        boost::filesystem::create_directories(scratchDir_);
        boost::filesystem::current_path(scratchDir_);
    }
    void TearDown() override {
        script = nullptr;
        Qmb::Fake::Attach(nullptr);
        boost::system::error_code ignored;
        // Uses error-code overloads so that a failed restore or removal cannot throw from
        // TearDown.
        boost::filesystem::current_path(previousDir_, ignored);
        boost::filesystem::remove_all(scratchDir_, ignored);
    }

    // Runs the agent on its own thread; the result arrives when it returns.
    std::future<int> RunAgent() {
        return std::async(std::launch::async, [this] { return agent_(); });
    }

    Script script_;
    std::shared_ptr<Qmb::Fake::State> agentCore_ = std::make_shared<Qmb::Fake::State>();
    Kzp::Test::HttpTestServer agentCoreApi_;
    boost::filesystem::path previousDir_;
    boost::filesystem::path scratchDir_;
    // Declared before `agent_`, so it is constructed before the agent and destroyed after it.
    Kzp::Test::ScopedVirtualClock clock_;
    Agent agent_;
    Kzp::Test::LogCapture log_;
};

TEST_F(AgentRun, StartsInOrderWaitsForTheStopAndTearsDownInReverse) {
    RegisterModule<>("First").CreateFromFunc<&CreateFirst>();
    RegisterModule<>("Last").CreateFromFunc<&CreateLast>();
    auto run = RunAgent();
    // Stop is sent only once `Last` has started, which means the agent is in its wait for the stop
    // signal.
    script_.lastStarted.get_future().wait();
    EXPECT_TRUE(agent_.stop());
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    // Initialize and start run in registration order; finish and finalize run in reverse, each
    // phase completed for all modules before the next begins.
    EXPECT_EQ(script_.events,
              (std::vector<std::string>{"initialize First", "initialize Last", "start First", "start Last",
                                        "finish Last", "finish First", "finalize Last", "finalize First"}));
    // Each milestone line appears exactly once, which shows the run passed through each phase a
    // single time.
    for (const char* line : {"RegModules()", "InitializeAllModules()", "StartAllModules()", "All modules started",
                             "Waiting for the STOP signal...", "The STOP signal was received",
                             "Received the STOP signal from user."}) {
        EXPECT_EQ(log_.Count("", line), 1u) << line;
    }
    // Every wait of the supervision loop asks for one second.
    for (auto requested : clock_->Requested()) {
        EXPECT_EQ(requested, std::chrono::seconds(1));
    }
}

TEST_F(AgentRun, StopDuringAStartLeavesLaterModulesUnstartedAndTeardownDoesNotHang) {
    RegisterModule<>("Waiting").CreateFromFunc<&CreateWaiting>();
    RegisterModule<>("Worker").CreateFromFunc<&CreateWorker>();
    auto run = RunAgent();
    // Stops while `Waiting::Start` is blocked: `Worker` is never started but is still finished,
    // which ends its task, so teardown completes.
    script_.blockingStartEntered.get_future().wait();
    agent_.stop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "teardown hangs";
    EXPECT_EQ(run.get(), 0);
    // Teardown reaches every initialized module in reverse order, including `Worker`, which has no
    // "start" event.
    EXPECT_EQ(script_.events,
              (std::vector<std::string>{"initialize Waiting", "initialize Worker", "start Waiting", "finish Worker",
                                        "finish Waiting", "finalize Worker", "finalize Waiting"}));
    // These lines appear once even though not every module started.
    EXPECT_EQ(log_.Count("", "All modules started"), 1u);
    EXPECT_EQ(log_.Count("", "Waiting for the STOP signal..."), 1u);
}

TEST_F(AgentRun, BackgroundTaskFailureEndsTheRunWithAFatalLine) {
    // The task throws at once, so the run ends with status -1 without any stop from the test.
    script_.failingTask = "disk full";
    RegisterModule<>("First").CreateFromFunc<&CreateFirst>();
    RegisterModule<>("Last").CreateFromFunc<&CreateLast>();
    auto run = RunAgent();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(run.get(), -1);
    const auto lines = log_.Matching("", "Exception caught in module Last: disk full");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, fatal);
    // The fatal line starts with the name of the function that caught the exception, followed by
    // "[".
    EXPECT_EQ(lines[0].message.rfind("operator()()[", 0), 0u) << lines[0].message;
    // The failure still leads to a full teardown, ending with the first module's finalize.
    EXPECT_EQ(script_.events.back(), "finalize First");
}

TEST_F(AgentRun, FailingStartIsFatalAfterTheTracerClosesAndTearsDown) {
    script_.failStart = true;
    RegisterModule<>("First").CreateFromFunc<&CreateFirst>();
    RegisterModule<>("Last").CreateFromFunc<&CreateLast>();
    // Runs on the test thread: the failing Start ends the run without any stop.
    EXPECT_EQ(agent_(), -1);
    const auto entries = log_.Entries();
    ASSERT_GE(entries.size(), 2u);
    // The second-to-last line is the trace that closes the traced function with its elapsed time;
    // the fatal line is logged after it, so it comes last.
    const auto& closing = entries[entries.size() - 2];
    const auto& last = entries.back();
    EXPECT_EQ(closing.severity, debug);
    EXPECT_EQ(closing.message.rfind("operator()() finished. Elapsed ", 0), 0u) << closing.message;
    EXPECT_EQ(last.severity, fatal);
    EXPECT_TRUE(last.message.starts_with("operator()()[") && last.message.ends_with("] no policy manager"))
        << last.message;
    // Start fails in the last module only after every module has started, and teardown still runs
    // in reverse for all of them.
    EXPECT_EQ(script_.events,
              (std::vector<std::string>{"initialize First", "initialize Last", "start First", "start Last",
                                        "finish Last", "finish First", "finalize Last", "finalize First"}));
}

TEST_F(AgentRun, RefusedInitializationNamesTheModuleType) {
    script_.refuseInitialize = true;
    RegisterModule<>("Last").CreateFromFunc<&CreateLast>();
    // Refusal stops the run at once: no later phase runs, so the recorded events hold only the
    // initialize call.
    EXPECT_EQ(agent_(), -1);
    const auto lines = log_.Matching("", "Failed to initialize module ");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log_.Entries());
    // The platform's run-time name of the module's type key.
    EXPECT_NE(lines[0].message.find("ModuleFromFunc"), std::string::npos) << lines[0].message;
    EXPECT_EQ(script_.events, (std::vector<std::string>{"initialize Last"}));
}

TEST_F(AgentRun, EveryStopCallLogsAndReturnsTrue) {
    EXPECT_TRUE(agent_.stop());
    EXPECT_TRUE(agent_.stop());
    EXPECT_TRUE(agent_.IsStopped());
    EXPECT_EQ(log_.Count("", "Received the STOP signal from user."), 2u);
    // A stop before the run: nothing starts and the run returns at once.
    RegisterModule<>("First").CreateFromFunc<&CreateFirst>();
    EXPECT_EQ(agent_(), 0);
    EXPECT_EQ(script_.events, (std::vector<std::string>{"initialize First", "finish First", "finalize First"}));
}

}  // namespace
}  // namespace Zembrix::Kzp
