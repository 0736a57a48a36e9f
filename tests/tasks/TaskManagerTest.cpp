/*
 * Tests the task manager in-process against the fake task service, through TaskManagerHarness.
 * Each test calls Build to register the fakes and the manager, with a virtual clock in Manual or
 * Auto mode. It then registers the test module on a queue and calls Start. Registering "Echo"
 * yields "YNX_Echo". The fake service logs each request as "METHOD path" and can be scripted to
 * answer with a status and body, which drives cancellations, retries, pauses and probes. In Manual
 * mode the test advances the clock itself and reads the waits the manager asked for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "TaskManagerHarness.h"
#include "Timing.h"
#include "modules/ModuleException.h"

namespace Zembrix::Kzp::Tmgr::Fakes {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Stored = FakeTaskService::StoredTask;

// Arguments that pass the schema check of the first test. The bad task differs by giving WDQPort
// as a string.
constexpr const char* kValidArgs = R"({"add_components":["a"],"WDQPort":7})";
// Key under which the fake service logs each consume request; tests count it and script its
// answers.
constexpr const char* kConsumers = "POST /api/task_manager/v2/consumers";

using TaskManagerTest = TaskManagerHarness;

// One queue with a schema gets a valid and an invalid task. The valid one runs and completes with
// ok. The invalid one is completed with an error in the TaskManager domain and never reaches the
// module.
TEST_F(TaskManagerTest, ConsumesValidatesRunsAndCompletes) {
    Build();
    auto settings = Settings("Echo", 2);
    // With a schema set, each task's arguments are validated before the module runs, as the
    // rejected task below shows.
    settings.schema = "tasks/UpdateFeatureSetArgs.fbs";
    EXPECT_EQ(Interface().RegisterTaskHandler(&module_, settings), "YNX_Echo");
    Start();
    const auto good = service_.Enqueue("YNX_Echo", "Echo", kValidArgs);
    const auto bad = service_.Enqueue("YNX_Echo", "Echo", R"({"WDQPort":"seven"})");

    ASSERT_TRUE(service_.AwaitState(good, "completed"));
    ASSERT_TRUE(service_.AwaitState(bad, "completed"));
    EXPECT_THAT(service_.Get(good).completion, HasSubstr("\"code\":\"ok\""));
    const std::string rejected = service_.Get(bad).completion;
    EXPECT_THAT(rejected, HasSubstr("\"code\":\"error\""));
    EXPECT_THAT(rejected, HasSubstr("\"domain\":\"TaskManager\""));
    // Only the valid task reached Run; the rejection happened before the module.
    EXPECT_THAT(module_.Runs(), ::testing::ElementsAre(good));
    EXPECT_TRUE(log_.Has("TaskManager", error, "Args validation failed: "));
    EXPECT_TRUE(log_.Has("TaskManager", info, "Consumed task " + std::to_string(good) + " from YNX_Echo. Args: "));
    EXPECT_TRUE(log_.Has("TaskManager", info, "PreventFromSleeping: 0"));

    // Started before it ran, completed after.
    const auto requests = service_.Log();
    const auto started = std::find(requests.begin(), requests.end(),
                                   "PUT /api/task_manager/v2/tasks/" + std::to_string(good) + "/started");
    const auto completed = std::find(requests.begin(), requests.end(),
                                     "PUT /api/task_manager/v2/tasks/" + std::to_string(good) + "/completed");
    // Both iterators come from one log, so their order is the order of the requests. A missing
    // "started" gives end() and fails here. A missing "completed" would also be end() and pass
    // this check, hence the next line.
    EXPECT_LT(started, completed);
    EXPECT_NE(completed, requests.end());
}

// Each case answers the module's heartbeat in a way that must cancel the task: a 200 with
// mustCancel set, a 404 or a 409.
TEST_F(TaskManagerTest, CancelledByHeartbeatIsCompletedAsCancelled) {
    struct Case {
        const char* name;
        FakeTaskService::Answer answer;
    };
    const Case cases[] = {
        {"must cancel", {200, R"({"mustCancel":true})"}},
        {"not found", {404, ""}},
        {"conflict", {409, ""}},
    };
    Build();
    // The module beats once and returns without completing. The cancelled completion therefore
    // comes from the manager after the heartbeat answer.
    module_.behaviour = [](const std::shared_ptr<AssignedTask>& task) { task->MakeHeartbeat(); };
    Interface().RegisterTaskHandler(&module_, Settings("Echo", 1));
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripted before each task is enqueued, so that this task's heartbeat meets this case's
        // answer.
        service_.Script("POST /api/task_manager/v2/heartbeats", c.answer);
        const auto id = service_.Enqueue("YNX_Echo", "Echo");
        ASSERT_TRUE(service_.AwaitState(id, "completed"));
        EXPECT_THAT(service_.Get(id).completion, HasSubstr("\"code\":\"cancelled\""));
    }
    // One "is cancelled" line for each of the three cases.
    EXPECT_EQ(log_.Count("TaskManager", info, "Task from queue: YNX_Echo is cancelled"), 3u);
}

// The gate is never opened, so the module holds the task until the stop cancels it. The stop must
// be prompt, send no completion and leave the task "started" on the service.
TEST_F(TaskManagerTest, StopCancelsRunningTaskAndLeavesItStarted) {
    Build();
    Gate gate;
    module_.behaviour = [&](const std::shared_ptr<AssignedTask>& task) { gate.Pass(task); };
    Interface().RegisterTaskHandler(&module_, Settings("Echo", 1));
    Start();
    const auto id = service_.Enqueue("YNX_Echo", "Echo");
    // Waiting for the module to hold the task makes sure the stop meets a running task and not a
    // queued one.
    ASSERT_TRUE(Eventually([&] { return module_.Running() == 1; }));

    const auto before = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, Kzp::Test::PromptWithin(1s));
    EXPECT_EQ(service_.Get(id).state, "started");
    EXPECT_EQ(service_.Count("PUT /api/task_manager/v2/tasks/" + std::to_string(id) + "/completed"), 0u);
    EXPECT_TRUE(log_.Has("Task", info,
                         "Marking task (" + std::to_string(id) + ") as cancelled with reason: ON_SERVICE_STOP"));
}

TEST_F(TaskManagerTest, ModuleFailuresAndUnknownQueues) {
    Build();
    std::atomic<int> calls{0};
    // The first call throws without completing, and the manager completes that task with
    // UncaughtException. The second call completes with ok, then throws, and the earlier
    // completion stands. Only one completion PUT is sent for it.
    module_.behaviour = [&](const std::shared_ptr<AssignedTask>& task) {
        if (++calls == 2) {
            // Completed before the failure: no second completion.
            Err::DomainError none("", "");
            none.SetObject();
            task->SetCompleted(ErrorCode::ok, std::move(none), "");
        }
        throw std::runtime_error("module broke");
    };
    Interface().RegisterTaskHandler(&module_, Settings("Echo", 1));
    Start();
    const auto thrown = service_.Enqueue("YNX_Echo", "Echo");
    ASSERT_TRUE(service_.AwaitState(thrown, "completed"));
    EXPECT_THAT(service_.Get(thrown).completion, HasSubstr("\"code\":\"UncaughtException\""));

    const auto done = service_.Enqueue("YNX_Echo", "Echo");
    ASSERT_TRUE(service_.AwaitState(done, "completed"));
    EXPECT_THAT(service_.Get(done).completion, HasSubstr("\"code\":\"ok\""));
    EXPECT_EQ(service_.Count("PUT /api/task_manager/v2/tasks/" + std::to_string(done) + "/completed"), 1u);

    // A task that names a queue nobody registered never reaches a module.
    Stored stray;
    // Consumed from YNX_Echo, but its answerQueue is YNX_Gone, which has no handler. It is
    // completed with TaskHandlerNotRegistered, and calls stays at 2 because the module never sees
    // it.
    stray.queue = "YNX_Echo";
    stray.answerQueue = "YNX_Gone";
    const auto strayId = service_.Add(stray);
    ASSERT_TRUE(service_.AwaitState(strayId, "completed"));
    EXPECT_THAT(service_.Get(strayId).completion, HasSubstr("\"code\":\"TaskHandlerNotRegistered\""));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(log_.Has("TaskManager", error, "Task failed: module broke"));
    Stop();  // the module captures locals of this test
}

TEST_F(TaskManagerTest, ReassignedTaskIsResumed) {
    struct Case {
        // For each case, the consume raises the assign count by one before the manager compares it
        // with maxAssignCount.
        std::int32_t assignCountBefore;  // the consume adds one
        std::int32_t maxAssignCount;
        bool restarted;
    };
    // Traced by the expectations: {1,1} goes to count 2 over a max of 1 and runs as new. {1,2}
    // goes to 2 within a max of 2 and is logged and run as re-assigned. {0,2} goes to 1, a first
    // assignment, and runs as new.
    const Case cases[] = {{1, 1, false}, {1, 2, true}, {0, 2, false}};
    Build();
    Interface().RegisterTaskHandler(&module_, Settings("Echo", 1));
    Start();
    for (const auto& c : cases) {
        Stored task;
        task.queue = "YNX_Echo";
        task.assignCount = c.assignCountBefore;
        task.maxAssignCount = c.maxAssignCount;
        const auto id = service_.Add(task);
        ASSERT_TRUE(service_.AwaitState(id, "completed"));
        EXPECT_EQ(log_.Has("TaskManager", info, "Task " + std::to_string(id) + " was re-assigned"), c.restarted);
    }
    // With qos 1, and each task awaited before the next is added, the run order is the case order.
    EXPECT_THAT(module_.Restarted(), ::testing::ElementsAre(false, true, false));
}

// Twenty tasks are waiting before the queue is registered with qos 3. All twenty run, never more
// than three at once, and no consume asks for fewer than 1 or more than 3 tasks.
TEST_F(TaskManagerTest, QosHoldsUnderABurst) {
    Build();
    module_.behaviour = [](const std::shared_ptr<AssignedTask>& task) {
        // The short sleep keeps runs overlapping so that the qos limit is actually exercised.
        std::this_thread::sleep_for(2ms);
        Err::DomainError none("", "");
        none.SetObject();
        task->SetCompleted(ErrorCode::ok, std::move(none), "");
    };
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 20; ++i) {
        ids.push_back(service_.Enqueue("YNX_Burst", "Burst"));
    }
    // Registering after the burst is enqueued means the first pass already finds every task
    // waiting.
    Interface().RegisterTaskHandler(&module_, Settings("Burst", 3));
    Start();
    for (const auto id : ids) {
        ASSERT_TRUE(service_.AwaitState(id, "completed")) << id;
    }
    EXPECT_EQ(module_.Runs().size(), 20u);
    EXPECT_LE(module_.MaxRunning(), 3);
    for (const int qos : service_.AskedQos()) {
        EXPECT_GE(qos, 1);
        EXPECT_LE(qos, 3);
    }
}

// Tasks left by an earlier run: started ones resumed or closed according to
// the reboot detector, assigned ones run again up to qos.
class StartupSettlingTest : public TaskManagerHarness, public ::testing::WithParamInterface<int> {};

TEST_P(StartupSettlingTest, LeftOverTasks) {
    // The reboot detector reports this reason. 0 and 1 pick the completion code that closed
    // left-over tasks get.
    State().restartReason = GetParam();
    Build();
    Stored resumed;
    resumed.queue = "YNX_Work";
    resumed.state = "started";
    const auto resumedId = service_.Add(resumed);
    // Both tasks are "started". The filter below keeps only resumedId, so the copy is the one
    // completed on start.
    Stored closed = resumed;
    const auto closedId = service_.Add(closed);
    std::vector<std::int64_t> assigned;
    // Three "assigned" tasks against qos 2. Only two can be run again, so the third stays
    // "assigned" and a warning is logged.
    for (int i = 0; i < 3; ++i) {
        Stored task;
        task.queue = "YNX_Work";
        task.state = "assigned";
        assigned.push_back(service_.Add(task));
    }
    std::atomic<bool> settled{false};
    auto settings = Settings("Work", 2);
    // With autoConsume off, no consume request is sent, as checked at the end.
    settings.autoConsume = false;
    // The filter returns true only for the task to resume; the other started tasks are closed.
    settings.startedTaskFilter = [&](const AssignedTask& task) { return task.GetId() == resumedId; };
    settings.onStartedTasksProcessed = [&] {
        // Every left-over task that was run has finished by now.
        EXPECT_EQ(module_.Running(), 0);
        settled = true;
    };
    Interface().RegisterTaskHandler(&module_, settings);
    Start();

    ASSERT_TRUE(Eventually([&] { return settled.load(); }));
    // Unordered, because with qos 2 the two assigned tasks may run together.
    EXPECT_THAT(module_.Runs(), ::testing::UnorderedElementsAre(resumedId, assigned[0], assigned[1]));
    const auto runs = module_.Runs();
    const auto restarted = module_.Restarted();
    // Only the resumed started task runs as restarted; the re-run assigned tasks run as new.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(restarted[i], runs[i] == resumedId) << runs[i];
    }
    EXPECT_EQ(service_.Get(assigned[2]).state, "assigned");
    EXPECT_TRUE(log_.Has("TaskManager", warning, "Cannot run all unfinished tasks"));

    // Reason 0 closes with AgentRebootTermination, and any other reason here with
    // AgentUnexpectedTermination.
    const std::string expected = GetParam() == 0 ? "AgentRebootTermination" : "AgentUnexpectedTermination";
    const std::string completion = service_.Get(closedId).completion;
    EXPECT_THAT(completion, HasSubstr("\"code\":\"" + expected + "\""));
    EXPECT_THAT(completion, HasSubstr("Task with id (" + std::to_string(closedId) + ") and uuid (uuid-" +
                                      std::to_string(closedId) + ") was completed on agent start."));
    // The consume loop comes right after the callback, and ends at once.
    EXPECT_TRUE(Eventually([&] { return log_.Has("TaskManager", debug, "Auto consume disabled for queue YNX_Work"); }));
    // After the consume loop ended at once, no consume was ever sent for the queue.
    EXPECT_EQ(service_.Count(kConsumers), 0u);
    Stop();  // the callbacks capture locals of this test
}

// Gives the two instances readable names after the restart reason.
INSTANTIATE_TEST_SUITE_P(RestartReason, StartupSettlingTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Reboot" : "UnexpectedTermination"; });

// A cloud queue registered without the product prefix is named "x#Work". Its start-up queries for
// started and assigned tasks name this agent's executorId.
TEST_F(TaskManagerTest, CloudQueueQueriesNameThisAgent) {
    Build();
    auto settings = Settings("Work", 1);
    settings.isCloudQueue = true;
    settings.addProductPrefix = false;
    EXPECT_EQ(Interface().RegisterTaskHandler(&module_, settings), "x#Work");
    Start();
    // The first assigned query marks the start-up pass as done, so the counts below are final for
    // it.
    ASSERT_TRUE(service_.AwaitCount("GET /api/task_manager/v2/tasks?state=assigned", 1));
    EXPECT_EQ(service_.Count("GET /api/task_manager/v2/tasks?state=started&lod=full&queue=x#Work&executorId=agent-1"),
              1u);
    EXPECT_EQ(service_.Count("GET /api/task_manager/v2/tasks?state=assigned&lod=full&queue=x#Work&executorId=agent-1"),
              1u);
    // A cloud queue is consumed only on demand.
    const auto id = service_.Enqueue("x#Work", "Work");
    // An on-demand consume of a registered cloud queue returns true and its task completes. An
    // unknown queue returns false and logs an error.
    EXPECT_TRUE(Interface().ConsumeTasks("x#Work", 1));
    ASSERT_TRUE(service_.AwaitState(id, "completed"));
    EXPECT_FALSE(Interface().ConsumeTasks("x#Other", 1));
    EXPECT_TRUE(log_.Has("TaskManager", error, "no task handler found for queue: x#Other"));
}

TEST_F(TaskManagerTest, LostConnectionIsProbedInVirtualTime) {
    // In Auto mode the test never advances the clock, yet the retries and probes below go on.
    Build(Mode::Auto);
    // Every consume and every status probe answers 503 until ClearAlways, which keeps the queue
    // probing the service.
    service_.ScriptAlways(kConsumers, {503, ""});
    service_.ScriptAlways("GET /api/task_manager/v2/status", {503, ""});
    Interface().RegisterTaskHandler(&module_, Settings("Work", 1));
    Start();
    // Each try of a probe is retried six times before the one-second pause.
    ASSERT_TRUE(service_.AwaitCount("GET /api/task_manager/v2/status", 14));
    // A probe answer that does not parse is one more failed probe.
    service_.Script("GET /api/task_manager/v2/tasks?order=asc(updatedAt)&limit=1", {200, "<html>"});
    // The standing 503s are dropped, so a later probe can succeed and log "TMS status: OK".
    service_.ClearAlways();
    ASSERT_TRUE(Eventually([&] { return log_.Has("TaskManager", info, "TMS status: OK"); }));
    EXPECT_TRUE(log_.Has("TaskManager", error, "Unexpected status error: Invalid json"));
    EXPECT_TRUE(log_.Has("TaskManager", debug, "Lost connection with TMS for queue YNX_Work: Service Unavailable"));

    using std::chrono::seconds;
    const auto requested = Clock().Requested();
    // The waits of one probe: six doubling retry waits from 1 to 32 seconds, then the one-second
    // pause. std::search needs them consecutive somewhere in the requested waits.
    const std::vector<WaitClock::Duration> schedule = {seconds(1), seconds(2),  seconds(4), seconds(8),
                                                       seconds(16), seconds(32), seconds(1)};
    EXPECT_NE(std::search(requested.begin(), requested.end(), schedule.begin(), schedule.end()), requested.end());
}

TEST_F(TaskManagerTest, FailedPassesPause) {
    struct Case {
        const char* name;
        FakeTaskService::Answer answer;
        int tries;
        const char* log;
        std::chrono::seconds pause;
    };
    // Cases as traced here: 401 is not retried and pauses 10s, and so does 409. A 500 is tried
    // seven times, six of them retries, then pauses 10s. A 200 that is not JSON pauses only 1s.
    const Case cases[] = {
        {"not authorized", {401, "no"}, 1, "Not authorized TMS request for queue YNX_Work: Unauthorized", 10s},
        {"service error", {500, "oops"}, 7, "Error consuming from YNX_Work : Internal Server Error", 10s},
        {"conflict is not retried", {409, ""}, 1, "Error consuming from YNX_Work : Conflict", 10s},
        {"answer is not JSON", {200, "<html>"}, 1, "Invalid json", 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = service_.Count(kConsumers);
        // Scripted before the first Build, so the very first consume of the first case already
        // meets its answer.
        service_.Script(kConsumers, c.answer, c.tries);
        // The manager is built only for the first case. Later cases reuse it, and their script is
        // set while it waits out the previous pause.
        if (!clock_) {
            Build(Mode::Manual);
            Interface().RegisterTaskHandler(&module_, Settings("Work", 1));
            Start();
        }
        // Retries wait 1, 2, 4 ... seconds first.
        for (int i = 0; i + 1 < c.tries; ++i) {
            ASSERT_TRUE(service_.AwaitCount(kConsumers, before + static_cast<std::size_t>(i) + 1));
            // The consumer must already be blocked on the clock, otherwise the advance could come
            // before the wait it should end.
            ASSERT_TRUE(Clock().AwaitWaiters(1));
            // 1 << i gives the doubling retry waits: 1, 2, 4, 8, 16 and 32 seconds for the six
            // retries of the 500 case.
            Clock().Advance(std::chrono::seconds(1 << i));
        }
        ASSERT_TRUE(Eventually([&] { return log_.Has("TaskManager", error, c.log); }));
        // The pass waits out its pause before the next request.
        ASSERT_TRUE(Eventually([&] { return Requested(c.pause); }));
        ASSERT_TRUE(Clock().AwaitWaiters(1));
        const auto paused = service_.Count(kConsumers);
        // At least as many requests as the case's tries have been sent since the case began.
        EXPECT_GE(paused, before + static_cast<std::size_t>(c.tries));
        Clock().Advance(c.pause);
        // Once the pause is advanced past, the next pass sends a new consume.
        ASSERT_TRUE(service_.AwaitCount(kConsumers, paused + 1));
    }
}

// The service chooses its error bodies: control bytes must not reach the log
// as they are, nor a body of any size.
TEST_F(TaskManagerTest, ConsumeErrorBodyIsLoggedCleanedAndCapped) {
    // Raw, the logged text is "Conflict:", a newline and this body: 10018 bytes. Escaping turns
    // the newline, \x01 and \x1b into four-character sequences, so the 18 raw head bytes become
    // 27. 4069 x then fill the 4096 cap, and 10018 − 4087 = 5931 bytes are left over.
    service_.Script(kConsumers, {409, "bad\x01\x1b[2J" + std::string(10000, 'x')}, 1);
    Build(Mode::Manual);
    Interface().RegisterTaskHandler(&module_, Settings("Work", 1));
    Start();
    ASSERT_TRUE(Eventually([&] { return log_.Has("TaskManager", error, "Error consuming from YNX_Work : "); }));
    const auto lines = log_.Matching("TaskManager", "Error consuming from YNX_Work : ");
    // 27 bytes of escaped head, then as many of the body's bytes as fit in 4096.
    EXPECT_THAT(lines[0].message, ::testing::EndsWith("Error consuming from YNX_Work : Conflict:\\x0abad\\x01\\x1b[2J" +
                                                      std::string(4096 - 27, 'x') + "... (5931 more bytes)"));
}

TEST_F(TaskManagerTest, StopCutsAPauseShort) {
    Build(Mode::Manual);
    // A 401 makes the pass pause for 10 seconds, which on the Manual clock never runs out unless
    // advanced.
    service_.Script(kConsumers, {401, ""});
    Interface().RegisterTaskHandler(&module_, Settings("Work", 1));
    Start();
    ASSERT_TRUE(Eventually([&] { return Requested(10s); }));
    const auto before = std::chrono::steady_clock::now();
    Stop();
    // The stop must end that pause instead of waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, Kzp::Test::PromptWithin(1s));
}

TEST_F(TaskManagerTest, SkippedPassWaitsTheRetryInterval) {
    // Seven seconds is the wait after a skipped pass, distinct from every other wait in this test.
    State().config.conditional_consume_retry_interval = 7;
    Build(Mode::Manual);
    std::atomic<unsigned> askedTimeout{0};
    std::atomic<bool> allow{false};
    auto settings = Settings("Work", 1);
    settings.consumeTimeout = 9;
    // The check receives the queue's consumeTimeout (9) and refuses until allow is set. A refused
    // check skips the pass without a consume request.
    settings.conditionalConsumeCheck = [&](std::uint32_t timeout) {
        askedTimeout = timeout;
        return allow.load();
    };
    Interface().RegisterTaskHandler(&module_, settings);
    // The queue is looked up by its prefixed name and gives back the registration's
    // consumeTimeout.
    EXPECT_EQ(Interface().GetConsumeTimeoutForQueue("YNX_Work"), 9u);
    Start();
    ASSERT_TRUE(Eventually([&] { return Requested(7s); }));
    EXPECT_EQ(askedTimeout, 9u);
    EXPECT_EQ(service_.Count(kConsumers), 0u);
    allow = true;
    // With the check now allowing, ending the 7-second wait lets the next pass consume.
    Clock().Advance(7s);
    ASSERT_TRUE(service_.AwaitCount(kConsumers, 1));
    EXPECT_THAT(service_.Log(), ::testing::Contains(HasSubstr("POST /api/task_manager/v2/consumers")));
    Stop();  // the check captures locals of this test
}

TEST_F(TaskManagerTest, StartWithoutPolicyManagerNeedsThePermission) {
    // With the permission off, Start throws, as the agent's start fails in the end-to-end test.
    State().config.allow_work_without_pm = false;
    Build();
    EXPECT_THROW(Start(), ModuleException);
}


// Runs each task until the test releases its id (or a stop cancels it), then
// completes it with "ok".
class HeldTasks {
public:
    // Marks an id as released; the behaviour's wait sees it on its next poll.
    void Release(std::int64_t id) {
        std::lock_guard lock(mutex_);
        released_.insert(id);
    }
    // The lambda captures this, so the HeldTasks must outlive every run, which is why these tests
    // Stop before it goes out of scope. Eventually's result is ignored: a release, a cancel or the
    // end of its wait all lead to an ok completion.
    std::function<void(const std::shared_ptr<AssignedTask>&)> Behaviour() {
        return [this](const std::shared_ptr<AssignedTask>& task) {
            Eventually([&] {
                std::lock_guard lock(mutex_);
                return released_.count(task->GetId()) > 0 || task->IsCancelled();
            });
            Err::DomainError none("", "");
            none.SetObject();
            task->SetCompleted(ErrorCode::ok, std::move(none), "");
        };
    }

private:
    std::mutex mutex_;
    std::set<std::int64_t> released_;
};

// How many times the clock was asked for a wait of exactly this length.
std::size_t Times(const std::vector<WaitClock::Duration>& requested, WaitClock::Duration duration) {
    return static_cast<std::size_t>(std::count(requested.begin(), requested.end(), duration));
}

// With qos 3 and one task queued, the first pass asks for 3 and gets that task. While it runs, the
// next pass asks only for the 2 free slots.
TEST_F(TaskManagerTest, APassAsksOnlyForTheSlotsThatAreFree) {
    Build();
    HeldTasks held;
    module_.behaviour = held.Behaviour();
    const auto running = service_.Enqueue("YNX_Work", "Work");
    Interface().RegisterTaskHandler(&module_, Settings("Work", 3));
    Start();
    ASSERT_TRUE(Eventually([&] { return module_.Running() == 1; }));
    ASSERT_TRUE(service_.AwaitCount(kConsumers, 2));
    const auto asked = service_.AskedQos();
    EXPECT_EQ(asked[0], 3);
    EXPECT_EQ(asked[1], 2);
    held.Release(running);
    ASSERT_TRUE(service_.AwaitState(running, "completed"));
    Stop();  // the module waits on `held`
}

// Two tasks fill both qos 2 slots. The manager then waits 4 seconds instead of consuming, and
// again after each such wait, until a slot frees.
TEST_F(TaskManagerTest, AllSlotsBusyWaitFourSecondsAndAFreedSlotAsksForOneTask) {
    Build(Mode::Manual);
    HeldTasks held;
    module_.behaviour = held.Behaviour();
    const auto first = service_.Enqueue("YNX_Work", "Work");
    const auto second = service_.Enqueue("YNX_Work", "Work");
    Interface().RegisterTaskHandler(&module_, Settings("Work", 2));
    Start();
    ASSERT_TRUE(Eventually([&] { return module_.Running() == 2; }));
    // The consumer is blocked on its 4-second wait when exactly one has been asked for.
    ASSERT_TRUE(Clock().AwaitWaiters(1));
    EXPECT_EQ(Times(Clock().Requested(), 4s), 1u);
    const auto consumes = service_.Count(kConsumers);

    // The wait runs out with every slot still busy: no request, and the next
    // pass waits again instead of spinning.
    Clock().Advance(4s);
    ASSERT_TRUE(Eventually([&] { return Times(Clock().Requested(), 4s) == 2; }));
    ASSERT_TRUE(Clock().AwaitWaiters(1));
    EXPECT_EQ(service_.Count(kConsumers), consumes);

    held.Release(first);
    ASSERT_TRUE(service_.AwaitCount(kConsumers, consumes + 1));
    // One freed slot out of two: the pass asks for one task.
    EXPECT_EQ(service_.AskedQos().back(), 1);
    held.Release(second);
    ASSERT_TRUE(service_.AwaitState(second, "completed"));
    Stop();  // the module waits on `held`
}

// Standby is asked for while a Blocking task runs. It takes effect only once that task completes,
// even though the Other task is still running.
TEST_F(TaskManagerTest, StandbyWaitsForBlockingTaskTypesAndSkipsTheirQueuesPasses) {
    State().config.conditional_consume_retry_interval = 7;
    Build(Mode::Manual);
    HeldTasks held;
    module_.behaviour = held.Behaviour();
    const auto blocking = service_.Enqueue("YNX_Work", "Blocking");
    const auto other = service_.Enqueue("YNX_Work", "Other");
    auto settings = Settings("Work", 2);
    settings.standbyBlockingTaskTypes = {"Blocking"};
    Interface().RegisterTaskHandler(&module_, settings);
    Start();
    ASSERT_TRUE(Eventually([&] { return module_.Running() == 2; }));

    Manager().SetStandBy(true);
    // A running Blocking task keeps standby from starting.
    EXPECT_FALSE(Manager().InStandby());
    const auto consumes = service_.Count(kConsumers);
    held.Release(blocking);
    ASSERT_TRUE(service_.AwaitState(blocking, "completed"));
    // A running task of another type does not hold standby up.
    ASSERT_TRUE(Eventually([&] { return Manager().InStandby(); }));
    EXPECT_EQ(module_.Running(), 1);

    // The freed slot's pass is skipped in standby and waits the retry interval.
    ASSERT_TRUE(Eventually([&] { return Requested(7s); }));
    // No consume followed the freed slot; the pass was skipped and waits the 7-second retry
    // interval instead.
    EXPECT_EQ(service_.Count(kConsumers), consumes);
    held.Release(other);
    ASSERT_TRUE(service_.AwaitState(other, "completed"));
    Stop();  // the module waits on `held`
}

TEST_F(TaskManagerTest, ASecondQueueOnTheSameServiceGoesOnWhileTheFirstProbes) {
    // Two queues on the same service, both failing with 503: one thread probes status while the
    // other's passes keep consuming.
    Build(Mode::Auto);
    service_.ScriptAlways(kConsumers, {503, ""});
    service_.ScriptAlways("GET /api/task_manager/v2/status", {503, ""});
    Interface().RegisterTaskHandler(&module_, Settings("One", 1));
    Interface().RegisterTaskHandler(&module_, Settings("Two", 1));
    Start();
    // One queue's thread probes; the other's passes keep coming, each tried
    // seven times before its own check returns at once.
    ASSERT_TRUE(service_.AwaitCount("GET /api/task_manager/v2/status", 14));
    const auto consumes = service_.Count(kConsumers);
    // 21 more consumes are three further passes of seven tries each, sent while the probing goes
    // on.
    EXPECT_TRUE(service_.AwaitCount(kConsumers, consumes + 3 * 7));
    service_.ClearAlways();
    Stop();
}

// Keeps the sender the task manager gives its service clients.
class SenderKeepingFactory : public TaskManagerServiceFactory {
public:
    explicit SenderKeepingFactory(Sender& kept) : kept_(kept) {}
    // Copies the sender into the test's variable before the base factory builds the service. kept_
    // is a reference, so the test's Sender must outlive the factory.
    std::shared_ptr<Service> CreateService(TokenProvider tokenProvider, Sender sender,
                                           std::vector<std::string> shards) override {
        kept_ = sender;
        return TaskManagerServiceFactory::CreateService(std::move(tokenProvider), std::move(sender),
                                                        std::move(shards));
    }

private:
    Sender& kept_;
};

TEST_F(TaskManagerTest, AfterFinishTheSenderAnswersAnEmpty200AtOnceWithoutSending) {
    Sender sender;
    // NewTaskManager uses this factory instead of the product's because State().factory is set.
    State().factory = [&sender] { return std::make_unique<SenderKeepingFactory>(sender); };
    Build(Mode::Manual);
    Interface().RegisterTaskHandler(&module_, Settings("Work", 1));
    Start();
    ASSERT_TRUE(service_.AwaitCount(kConsumers, 1));
    // By the first consume, the service client has been created and the sender kept.
    ASSERT_TRUE(sender);

    Manager().Finish();
    const auto sent = service_.Log().size();
    const auto before = std::chrono::steady_clock::now();
    // Version 11 is HTTP/1.1 in Beast. The answer must be an empty 200, returned at once, with
    // nothing added to the service's log.
    const auto response = sender(std::make_unique<Net::StringRequest>(boost::beast::http::verb::get,
                                                                      "/api/task_manager/v2/status", 11));
    EXPECT_LT(std::chrono::steady_clock::now() - before, Kzp::Test::PromptWithin(1s));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200u);
    EXPECT_TRUE(response->body().empty());
    EXPECT_EQ(service_.Log().size(), sent);
}

// Two queues run, then "Gone" is unregistered. Its loop stops consuming, while "Kept" still gets
// workers to run its tasks.
TEST_F(TaskManagerTest, UnregisteringEndsTheQueuesLoopAndShedsOnlyItsWorkers) {
    Build();
    Interface().RegisterTaskHandler(&module_, Settings("Gone", 1));
    Interface().RegisterTaskHandler(&module_, Settings("Kept", 1));
    Start();
    ASSERT_TRUE(Eventually([&] { return service_.ConsumesOf("YNX_Gone") > 0 && service_.ConsumesOf("YNX_Kept") > 0; }));

    // Removal is by the prefixed queue name.
    Interface().UnregisterTaskHandler("YNX_Gone");
    // The kept queue's task needs a worker of its own: the pool sheds the
    // unregistered queue's workers, its loop's included, and no more.
    const auto kept = service_.Enqueue("YNX_Kept", "Kept");
    // The explicit 5-second limit fails the test if the kept queue's task never gets a worker.
    ASSERT_TRUE(service_.AwaitState(kept, "completed", 5s));

    // Nothing consumes the unregistered queue any more.
    const auto polls = service_.ConsumesOf("YNX_Gone");
    const auto orphan = service_.Enqueue("YNX_Gone", "Gone");
    const auto next = service_.Enqueue("YNX_Kept", "Kept");
    ASSERT_TRUE(service_.AwaitState(next, "completed", 5s));
    EXPECT_EQ(service_.ConsumesOf("YNX_Gone"), polls);
    // The orphan is never consumed, so it stays "enqueued", and no "handler not registered" error
    // is logged for it.
    EXPECT_EQ(service_.Get(orphan).state, "enqueued");
    EXPECT_FALSE(log_.Has("TaskManager", error, "Task handler not registered"));
    EXPECT_THAT(module_.Runs(), ::testing::ElementsAre(kept, next));
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr::Fakes
