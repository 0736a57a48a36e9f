/*
 * Tests TaskManager queue registration, its refusals, small lookups and its retry rule, the last
 * on a virtual clock. Through TaskManagerHarness, it also drives a running manager against a fake
 * task service: standby via the status controller, processing of already assigned tasks at
 * startup, late registration, posting with retries, pending-task queries, and reads that turn
 * failures into empty results. Harness tests register module_ first and then Start. Tests whose
 * callbacks capture locals call Stop before returning.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "TaskManagerHarness.h"
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/Error.h"

namespace Zembrix::Kzp::Tmgr::Fakes {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Stored = FakeTaskService::StoredTask;
using Registration = TaskManagerInterface::RegistrationSettings;
using Op = Rest::RestOperation;

// Builds a manager that is never started, enough for registration and lookup calls that do not
// need a running service.
std::unique_ptr<TaskManager> Bare() {
    return std::make_unique<TaskManager>(std::make_unique<TaskManagerServiceFactory>(),
                                         ConfigurationTypes::TaskManager{}, false);
}

TEST(TaskManagerRegistrationTest, RegisteredNames) {
    struct Case {
        const char* name;
        const char* queue;
        bool cloud;
        bool product;
        const char* registered;
    };
    // The cloud prefix "x#" comes before the product prefix, and SWD_QUEUE keeps its name whatever
    // the flags.
    const Case cases[] = {
        {"cloud without product prefix", "UpdateAgent", true, false, "x#UpdateAgent"},
        {"cloud with product prefix", "UpdateAgent", true, true, "x#YNX_UpdateAgent"},
        {"local with product prefix", "Scan", false, true, "YNX_Scan"},
        {"local bare", "Scan", false, false, "Scan"},
        {"deployment queue keeps its name", SWD_QUEUE, true, true, SWD_QUEUE},
    };
    auto manager = Bare();
    TestTaskModule module;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registration settings;
        settings.queue = c.queue;
        settings.isCloudQueue = c.cloud;
        settings.addProductPrefix = c.product;
        EXPECT_EQ(manager->RegisterTaskHandler(&module, settings), c.registered);
        // Unregistering makes each case start clean, so it does not trip the check against
        // duplicate registration.
        manager->UnregisterTaskHandler(c.registered);
    }
    // SWD_QUEUE is not treated as cloud-only, even though it was registered with the cloud flag.
    EXPECT_FALSE(TaskManager::IsCloudOnly(SWD_QUEUE));
}

TEST(TaskManagerRegistrationTest, RefusedRegistrations) {
    auto manager = Bare();
    TestTaskModule module;
    TaskManagerInterface& api = *manager;
    // This overload adds the product prefix by itself, giving "YNX_Scan".
    EXPECT_EQ(api.RegisterTaskHandler(&module, "Scan", 1, "", false), "YNX_Scan");
    try {
        // A second handler for the same queue is refused whatever the other arguments are.
        api.RegisterTaskHandler(&module, "Scan", 3, "", false);
        ADD_FAILURE() << "second registration accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Handler is registered multiple times!");
    }
    try {
        // An unknown schema path is refused with a logic_error that names it.
        api.RegisterTaskHandler(&module, "Other", 1, "tasks/NoSuchArgs.fbs", false);
        ADD_FAILURE() << "unknown schema accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Schema doesn't exist: tasks/NoSuchArgs.fbs");
    }
    // A task type maps to one queue. Remapping the type to another queue throws.
    api.SetQueueForTask("TypeA", "QueueA");
    EXPECT_THROW(api.SetQueueForTask("TypeA", "QueueB"), std::logic_error);
    EXPECT_EQ(api.RegisterTaskHandler(&module, std::uint8_t{10}), "YNX_SoftwareDeployment");
    EXPECT_EQ(api.RegisterTaskHandler(&module, std::uint8_t{14}), "YNX_");
}

TEST(TaskManagerRegistrationTest, SmallLookups) {
    auto manager = Bare();
    TestTaskModule module;
    Registration settings;
    settings.queue = "Scan";
    settings.consumeTimeout = 40;
    manager->RegisterTaskHandler(&module, settings);
    // Unknown or unprefixed names get the default of 25. Only the registered, prefixed name
    // "YNX_Scan" returns its own timeout of 40.
    EXPECT_EQ(manager->GetConsumeTimeoutForQueue(""), 25u);
    EXPECT_EQ(manager->GetConsumeTimeoutForQueue("Scan"), 25u);
    EXPECT_EQ(manager->GetConsumeTimeoutForQueue("YNX_Scan"), 40u);

    Task named;
    named.SetQueue("YNX_Scan");
    // GetTaskQueue cuts the four-character prefix off, so "YNX_Scan" gives "Scan". The name "ab"
    // is shorter than the prefix, so the cut throws std::out_of_range.
    EXPECT_EQ(manager->GetTaskQueue(std::make_shared<AssignedTask>(std::move(named))), "Scan");
    Task shortName;
    shortName.SetQueue("ab");
    EXPECT_THROW(manager->GetTaskQueue(std::make_shared<AssignedTask>(std::move(shortName))), std::out_of_range);

    // Nothing is registered under a name that resolves to nothing: no request.
    EXPECT_FALSE(manager->HasStartedTasks("Nothing"));
    EXPECT_EQ(manager->CountStartedTasks(""), 0);
}

TEST(TaskManagerRegistrationTest, RetryRule) {
    auto manager = Bare();
    Kzp::Test::ScopedVirtualClock clock;
    // Builds an HTTPError from a bare status. The value 11 is Beast's code for HTTP/1.1.
    auto http = [](unsigned status) {
        Net::StringResponse response(static_cast<boost::beast::http::status>(status), 11);
        return Net::HTTPError(response);
    };
    struct Case {
        const char* name;
        unsigned status;
        std::size_t attempt;
        bool retried;
        std::chrono::seconds wait;
    };
    // The wait doubles from one second, so attempt n waits 2^n seconds: 0 gives 1s, 3 gives 8s and
    // 5 gives 32s. Attempt 6 is not retried, and 409 and 501 are never retried.
    const Case cases[] = {
        {"first failure", 503, 0, true, 1s},   {"fourth failure", 500, 3, true, 8s},
        {"sixth failure", 429, 5, true, 32s},  {"seventh failure", 503, 6, false, 0s},
        {"conflict", 409, 0, false, 0s},       {"not implemented", 501, 0, false, 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Waits go to the virtual clock, so a retry shows up as exactly one new requested duration
        // and a refusal as none.
        const auto before = clock->Requested().size();
        EXPECT_EQ(manager->ShouldRetry(http(c.status), c.attempt), c.retried);
        const auto requested = clock->Requested();
        if (c.retried) {
            ASSERT_EQ(requested.size(), before + 1);
            EXPECT_EQ(requested.back(), c.wait);
        } else {
            EXPECT_EQ(requested.size(), before);
        }
    }
    manager->Finish();
    // After Finish, even a first 503 is no longer retried.
    EXPECT_FALSE(manager->ShouldRetry(http(503), 0));
}

using TaskManagerApiTest = TaskManagerHarness;

TEST_F(TaskManagerApiTest, StandbyThroughTheStatusController) {
    Build(Mode::Manual, true);
    Gate gate;
    // The handler holds at the gate until the test opens it, then completes the task with ok.
    module_.behaviour = [&](const std::shared_ptr<AssignedTask>& task) {
        gate.Pass(task);
        Err::DomainError none("", "");
        none.SetObject();
        task->SetCompleted(ErrorCode::ok, std::move(none), "");
    };
    auto settings = Settings("Work", 1);
    settings.pauseInStandby = true;
    Interface().RegisterTaskHandler(&module_, settings);
    Start();
    const auto first = service_.Enqueue("YNX_Work", "Work");
    ASSERT_TRUE(Eventually([&] { return module_.Running() == 1; }));

    // A running task of a queue that pauses keeps the agent out of standby.
    EXPECT_EQ(controller_->Call(Op::PUT, "/standby", R"({"standby":true})").body, R"({"standby":false})");
    EXPECT_FALSE(Manager().InStandby());
    gate.Open();
    ASSERT_TRUE(service_.AwaitState(first, "completed"));
    // Standby is only accepted once the task has left the manager and the module is idle, so the
    // test waits for both.
    ASSERT_TRUE(Eventually([&] { return Manager().GetTasksByPolicyID("").empty() && module_.Running() == 0; }));
    ASSERT_TRUE(Eventually([&] {
        return controller_->Call(Op::PUT, "/standby", R"({"standby":true})").body == R"({"standby":true})";
    }));
    EXPECT_EQ(controller_->Call(Op::GET, "/healthcheck").body, R"({"initialized":false,"standby":true})");

    // In standby the queue's passes are skipped, each followed by the retry interval.
    ASSERT_TRUE(Eventually([&] { return Requested(60s); }));
    const auto second = service_.Enqueue("YNX_Work", "Work");
    const auto consumed = service_.Count("POST /api/task_manager/v2/consumers");
    EXPECT_EQ(controller_->Call(Op::PUT, "/standby", R"({"standby":false})").body, R"({"standby":false})");
    // Advancing the clock by 60 seconds ends the skip interval, so the next pass consumes the
    // second task now that standby is off.
    Clock().Advance(60s);
    ASSERT_TRUE(service_.AwaitState(second, "completed"));
    EXPECT_GT(service_.Count("POST /api/task_manager/v2/consumers"), consumed);
    Stop();  // the module captures locals of this test
}

TEST_F(TaskManagerApiTest, StartupJobNeverMissesTheLastFinish) {
    Build();
    std::vector<std::int64_t> ids;
    // Eight tasks are already assigned before Start, and autoConsume is off, so only the startup
    // job can run them on its pool of eight.
    for (int i = 0; i < 8; ++i) {
        Stored task;
        task.queue = "YNX_Fast";
        task.state = "assigned";
        ids.push_back(service_.Add(task));
    }
    std::atomic<bool> settled{false};
    auto settings = Settings("Fast", 8);
    settings.autoConsume = false;
    settings.onStartedTasksProcessed = [&] { settled = true; };
    Interface().RegisterTaskHandler(&module_, settings);
    Start();
    ASSERT_TRUE(Eventually([&] { return settled.load(); }));
    // The callback fires only after all eight runs, not after the first batch to finish.
    EXPECT_EQ(module_.Runs().size(), 8u);
    Stop();  // the callback captures locals of this test
}

TEST_F(TaskManagerApiTest, RegistrationAfterStartGrowsThePool) {
    Build();
    Start();
    const auto id = service_.Enqueue("YNX_Late", "Late");
    // The handler is registered after Start, yet the task enqueued before it still completes.
    Interface().RegisterTaskHandler(&module_, Settings("Late", 2));
    ASSERT_TRUE(service_.AwaitState(id, "completed"));
    Interface().UnregisterTaskHandler("YNX_Late");
    // A second unregister only logs at debug level and does not throw.
    Interface().UnregisterTaskHandler("YNX_Late");
    EXPECT_TRUE(log_.Has("TaskManager", debug, "No registered task handler for YNX_Late"));
}

TEST_F(TaskManagerApiTest, TaskConsumedBeforeTheStartIsLeftAssigned) {
    Build();
    auto settings = Settings("Work", 1);
    Interface().RegisterTaskHandler(&module_, settings);
    const auto id = service_.Enqueue("YNX_Work", "Work");
    // ConsumeTasks before Start reports true but neither marks the task started nor runs it, so
    // the task stays assigned.
    EXPECT_TRUE(Interface().ConsumeTasks("YNX_Work", 1));
    EXPECT_EQ(service_.Get(id).state, "assigned");
    EXPECT_EQ(service_.Count("PUT /api/task_manager/v2/tasks/" + std::to_string(id) + "/started"), 0u);
    EXPECT_TRUE(module_.Runs().empty());
}

TEST_F(TaskManagerApiTest, PostTask) {
    Build();
    auto settings = Settings("Scan", 1);
    settings.autoConsume = false;
    Interface().RegisterTaskHandler(&module_, settings);
    Start();

    auto options = [] {
        PostTaskOptions options;
        options.type = "Scan";
        return options;
    };
    // The type "Scan" resolves to the registered queue, with its prefix.
    const auto id = Interface().PostTask(options());
    EXPECT_GT(id, 0);
    EXPECT_EQ(service_.Get(id).queue, "YNX_Scan");

    PostTaskOptions swd;
    swd.type = PACKAGE_INSTALL_TASK_TYPE;
    // With requireHandler off, the package-install type is posted to SWD_QUEUE even though no
    // handler serves it.
    swd.requireHandler = false;
    EXPECT_EQ(service_.Get(Interface().PostTask(std::move(swd))).queue, SWD_QUEUE);

    const auto before = service_.Count("POST /api/task_manager/v2/tasks");
    PostTaskOptions unhandled;
    unhandled.queue = "YNX_Nobody";
    // A queue with no handler returns -1 without sending any request.
    EXPECT_EQ(Interface().PostTask(std::move(unhandled)), -1);
    EXPECT_EQ(service_.Count("POST /api/task_manager/v2/tasks"), before);

    service_.Script("POST /api/task_manager/v2/tasks", {204, ""});
    // A 204 to a task post gives -1 without throwing.
    EXPECT_EQ(Interface().PostTask(options()), -1);
    // Seven 500 answers cover the first try and six retries. The try after those is refused, so
    // the post throws ServiceError.
    service_.Script("POST /api/task_manager/v2/tasks", {500, "boom"}, 7);
    Clock();  // manual clock: the retry waits need advancing
    std::thread advance([&] {
        for (int i = 0; i < 6; ++i) {
            // The 204 post added one request, so failure i is request number before + 2 + i. The
            // thread then advances the clock by 1<<i seconds (1, 2, 4 and so on up to 32) to
            // release that wait.
            ASSERT_TRUE(service_.AwaitCount("POST /api/task_manager/v2/tasks", before + 2 + static_cast<std::size_t>(i)));
            ASSERT_TRUE(Clock().AwaitWaiters(1));
            Clock().Advance(std::chrono::seconds(1 << i));
        }
    });
    try {
        Interface().PostTask(options());
        ADD_FAILURE() << "no exception";
    } catch (const ServiceException::Exception& e) {
        EXPECT_EQ(e.Code(), ServiceException::ServiceError);
    }
    advance.join();
    EXPECT_TRUE(log_.Has("TaskManager", error, "Couldn't post task to TMS: Internal Server Error"));
}

TEST_F(TaskManagerApiTest, PendingTasks) {
    Build(Mode::Auto);
    auto settings = Settings("Work", 1);
    settings.autoConsume = false;
    settings.processStartedTasks = false;
    Interface().RegisterTaskHandler(&module_, settings);
    Start();
    // Waits for the startup read of assigned tasks, so the counts below are not mixed with startup
    // traffic.
    ASSERT_TRUE(service_.AwaitCount("GET /api/task_manager/v2/tasks?state=assigned", 1));

    EXPECT_FALSE(Interface().HasPendingTasks("Nobody"));
    EXPECT_FALSE(Interface().HasPendingTasks("Work"));
    // The pending query asks for enqueued tasks at full detail, for the prefixed queue and the
    // harness resource id.
    EXPECT_EQ(service_.Count("GET /api/task_manager/v2/tasks?state=enqueued&lod=full&queue=YNX_Work&resourceId=res-1"),
              1u);

    Stored used;
    used.queue = "YNX_Work";
    used.assignCount = 3;
    used.maxAssignCount = 3;
    const auto usedId = service_.Add(used);
    EXPECT_FALSE(Interface().HasPendingTasks("Work"));
    // An enqueued task that has used its full assign count does not count as pending, and the
    // reason is logged.
    EXPECT_TRUE(log_.Has("TaskManager", info, "Task " + std::to_string(usedId) + " is enqueued but has used all 3"));

    Stored open;
    open.queue = "YNX_Work";
    service_.Add(open);
    EXPECT_TRUE(Interface().HasPendingTasks("Work"));

    service_.ScriptAlways("GET /api/task_manager/v2/tasks", {503, ""});
    // When the query fails, the answer is true with a warning, so the failure is counted as
    // possibly pending.
    EXPECT_TRUE(Interface().HasPendingTasks("Work"));
    EXPECT_TRUE(log_.Has("TaskManager", warning, "HasPendingTasks(Work) could not be answered"));
}

TEST_F(TaskManagerApiTest, ReadsTurnFailuresIntoEmptyResults) {
    Build(Mode::Auto);
    Start();
    service_.Script("GET /api/task_manager/v2/tasks/7", {404, ""});
    // A 404 gives nullptr without an error log. The 401 below gives nullptr with an error log
    // naming the reason.
    EXPECT_EQ(Interface().GetTask(7, true), nullptr);
    EXPECT_FALSE(log_.Has("TaskManager", error, "Couldn't get task from TMS"));
    service_.Script("GET /api/task_manager/v2/tasks/7", {401, ""});
    EXPECT_EQ(Interface().GetTask(7, false), nullptr);
    EXPECT_TRUE(log_.Has("TaskManager", error, "Couldn't get task from TMS: Unauthorized"));

    service_.Script("GET /api/task_manager/v2/workflows?uuid=w",
                    {200, R"({"items":[{"id":3,"uuid":"w","type":"A"},{"id":4,"uuid":"w","type":"B"}]})"});
    // Of two matching workflows, the first in the list (id 3) is returned.
    const auto workflow = Interface().GetWorkflowByUUID("w");
    ASSERT_NE(workflow, nullptr);
    EXPECT_EQ(workflow->GetId(), 3);
    service_.Script("POST /api/task_manager/v2/workflows", {401, ""});
    // A failed workflow post returns -1 instead of throwing.
    EXPECT_EQ(Interface().PostWorkflow("A", "w"), -1);
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr::Fakes
