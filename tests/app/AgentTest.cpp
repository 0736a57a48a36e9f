#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>

#include "VirtualWaitClock.h"
#include "app/Agent.h"
#include "logger/Logger.h"
#include "modules/ModuleDispatcher.h"
#include "modules/RegisterModule.h"

namespace Zembrix::Kzp {
namespace {

namespace logging = boost::log;

// What the fake modules did, in order, and what they are told to do.
struct Script {
    std::mutex mutex;
    std::vector<std::string> events;
    std::promise<void> lastStarted;
    std::promise<void> blockingStartEntered;
    std::string failingTask;  // text of the exception a background task stores
    bool failStart = false;
    bool refuseInitialize = false;

    void Record(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
};
Script* script = nullptr;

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
        if (!script->failingTask.empty()) {
            AddAsyncTask(std::async(std::launch::async, [] { throw std::runtime_error(script->failingTask); }));
        }
        return !script->refuseInitialize;
    }
    void Start(const ModuleDispatcher& d) override {
        FakeModule::Start(d);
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

Module* CreateFirst() { return new First(); }
Module* CreateLast() { return new Last(); }
Module* CreateWaiting() { return new Waiting(); }
Module* CreateWorker() { return new Worker(); }

class MessageSink : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
public:
    void consume(const logging::record_view& rec) {
        auto msg = logging::extract<std::string>(logging::aux::default_attribute_names::message(), rec);
        auto sev = logging::extract<logging::trivial::severity_level>("Severity", rec);
        std::lock_guard lock(mutex);
        lines.push_back(std::to_string(sev ? static_cast<int>(*sev) : -1) + " " + (msg ? *msg : ""));
    }
    std::vector<std::string> Find(const std::string& part) {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& line : lines) {
            if (line.find(part) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

class AgentRun : public ::testing::Test {
protected:
    void SetUp() override {
        script = &script_;
        Logger::Get().SetSeverityLevel(trace);
        sink_ = boost::make_shared<MessageSink>();
        logging::core::get()->add_sink(boost::make_shared<logging::sinks::synchronous_sink<MessageSink>>(sink_));
    }
    void TearDown() override {
        logging::core::get()->remove_all_sinks();
        script = nullptr;
    }

    // Runs the agent on its own thread; the result arrives when it returns.
    std::future<int> RunAgent() {
        return std::async(std::launch::async, [this] { return agent_(); });
    }

    Script script_;
    Kzp::Test::ScopedVirtualClock clock_;
    Agent agent_;
    boost::shared_ptr<MessageSink> sink_;
};

TEST_F(AgentRun, StartsInOrderWaitsForTheStopAndTearsDownInReverse) {
    RegisterModule<>("First").CreateFromFunc<&CreateFirst>();
    RegisterModule<>("Last").CreateFromFunc<&CreateLast>();
    auto run = RunAgent();
    script_.lastStarted.get_future().wait();
    EXPECT_TRUE(agent_.stop());
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(script_.events,
              (std::vector<std::string>{"initialize First", "initialize Last", "start First", "start Last",
                                        "finish Last", "finish First", "finalize Last", "finalize First"}));
    for (const char* line : {"RegModules()", "InitializeAllModules()", "StartAllModules()", "All modules started",
                             "Waiting for the STOP signal...", "The STOP signal was received",
                             "Received the STOP signal from user."}) {
        EXPECT_EQ(sink_->Find(line).size(), 1u) << line;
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
    script_.blockingStartEntered.get_future().wait();
    agent_.stop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "teardown hangs";
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(script_.events,
              (std::vector<std::string>{"initialize Waiting", "initialize Worker", "start Waiting", "finish Worker",
                                        "finish Waiting", "finalize Worker", "finalize Waiting"}));
    EXPECT_EQ(sink_->Find("All modules started").size(), 1u);
    EXPECT_EQ(sink_->Find("Waiting for the STOP signal...").size(), 1u);
}

TEST_F(AgentRun, BackgroundTaskFailureEndsTheRunWithAFatalLine) {
    script_.failingTask = "disk full";
    RegisterModule<>("First").CreateFromFunc<&CreateFirst>();
    RegisterModule<>("Last").CreateFromFunc<&CreateLast>();
    auto run = RunAgent();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(run.get(), -1);
    const auto fatal = sink_->Find("Exception caught in module Last: disk full");
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0].rfind("5 operator()()[", 0), 0u) << fatal[0];
    EXPECT_EQ(script_.events.back(), "finalize First");
}

TEST_F(AgentRun, FailingStartIsFatalAfterTheTracerClosesAndTearsDown) {
    script_.failStart = true;
    RegisterModule<>("First").CreateFromFunc<&CreateFirst>();
    RegisterModule<>("Last").CreateFromFunc<&CreateLast>();
    EXPECT_EQ(agent_(), -1);
    std::vector<std::string> tail;
    {
        std::lock_guard lock(sink_->mutex);
        tail.assign(sink_->lines.end() - 2, sink_->lines.end());
    }
    EXPECT_EQ(tail[0].rfind("1 operator()() finished. Elapsed ", 0), 0u) << tail[0];
    EXPECT_TRUE(tail[1].starts_with("5 operator()()[") && tail[1].ends_with("] no policy manager")) << tail[1];
    EXPECT_EQ(script_.events,
              (std::vector<std::string>{"initialize First", "initialize Last", "start First", "start Last",
                                        "finish Last", "finish First", "finalize Last", "finalize First"}));
}

TEST_F(AgentRun, RefusedInitializationNamesTheModuleType) {
    script_.refuseInitialize = true;
    RegisterModule<>("Last").CreateFromFunc<&CreateLast>();
    EXPECT_EQ(agent_(), -1);
    const auto lines = sink_->Find("Failed to initialize module ");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(sink_->lines);
    // The platform's run-time name of the module's type key.
    EXPECT_NE(lines[0].find("ModuleFromFunc"), std::string::npos) << lines[0];
    EXPECT_EQ(script_.events, (std::vector<std::string>{"initialize Last"}));
}

TEST_F(AgentRun, EveryStopCallLogsAndReturnsTrue) {
    EXPECT_TRUE(agent_.stop());
    EXPECT_TRUE(agent_.stop());
    EXPECT_TRUE(agent_.IsStopped());
    EXPECT_EQ(sink_->Find("Received the STOP signal from user.").size(), 2u);
    // A stop before the run: nothing starts and the run returns at once.
    RegisterModule<>("First").CreateFromFunc<&CreateFirst>();
    EXPECT_EQ(agent_(), 0);
    EXPECT_EQ(script_.events, (std::vector<std::string>{"initialize First", "finish First", "finalize First"}));
}

}  // namespace
}  // namespace Zembrix::Kzp
