/*
 * Tests Service through a scripted sender, so each answer is chosen by the test and each request
 * can be inspected. The cases check how status and reason become error codes and messages, and how
 * each operation treats an empty 200. They also check 404 on read endpoints, heartbeat answers,
 * 409 on completion, request bodies and headers, and the binding of posted or read objects to the
 * service. Other cases cover CloudService's routing headers and the error-code text table. The
 * fixture builds service_ as a shared_ptr, because binding needs one, and counts each call to the
 * token provider.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "LogCapture.h"
#include "ScriptedSender.h"
#include "tasks/Service.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

using Fakes::Reply;
using Zembrix::Kzp::Test::LogCapture;

// Builds a DomainError with empty domain and code, marked as an object with SetObject, for use as
// the error part of a successful ExecutionResult.
Err::DomainError NoError() {
    Err::DomainError error("", "");
    error.SetObject();
    return error;
}

class ServiceTest : public ::testing::Test {
protected:
    // The service is made shared because posted and read objects are bound through GetPtr, which
    // throws std::bad_weak_ptr on an unshared service (see ServiceBinding). Each token request
    // increments tokens_.
    std::shared_ptr<Service> Make(std::vector<std::string> shards = {}) {
        return std::make_shared<Service>([this] { ++tokens_; return std::string("tok"); }, sender_.AsSender(),
                                         shards);
    }

    Fakes::ScriptedSender sender_;
    int tokens_ = 0;
    // Declared after sender_ and tokens_ because members are initialised in declaration order, and
    // Make uses both.
    std::shared_ptr<Service> service_ = Make();
};

// Runs `call` and returns the code and text of the ServiceException::Exception it raised.
std::pair<int, std::string> Failure(const std::function<void()>& call) {
    // Exceptions of any other type pass through to the test. A call that returns normally gives
    // {-1, "no exception"}.
    try {
        call();
    } catch (const ServiceException::Exception& e) {
        return {e.Code(), e.what()};
    }
    return {-1, "no exception"};
}

TEST_F(ServiceTest, StatusesBecomeErrorCodes) {
    struct Case {
        unsigned status;
        const char* reason;
        int code;
        const char* message;
    };
    // The message is reason, ":\n" and body. An empty reason becomes "Internal Server Error" for
    // 500. Statuses 503 and 504 give code 1 with the reason alone and no body. Any status not
    // mapped, including 200 here, gives code 5.
    const Case cases[] = {
        {401, "Unauthorized", 2, "Unauthorized:\nbusy"},
        {400, "Bad Request", 3, "Bad Request:\nbusy"},
        {500, "Oops", 4, "Oops:\nbusy"},
        {500, "", 4, "Internal Server Error:\nbusy"},
        {503, "Service Unavailable", 1, "Service Unavailable"},
        {504, "Gateway Timeout", 1, "Gateway Timeout"},
        {409, "Conflict", 5, "Conflict:\nbusy"},
        {404, "Not Found", 5, "Not Found:\nbusy"},
        {200, "OK", 5, "OK:\nbusy"},
        {429, "Too Many Requests", 5, "Too Many Requests:\nbusy"},
    };
    for (const auto& c : cases) {
        // The reply fields are, in order, status, body and reason.
        sender_.Queue({c.status, "busy", c.reason});
        const auto [code, message] = Failure([&] { service_->PutTaskStarted(1); });
        EXPECT_EQ(code, c.code) << c.status;
        EXPECT_EQ(message, c.message) << c.status;
    }
}

TEST_F(ServiceTest, EmptyOkAnswerPerOperation) {
    // Succeeds means no throw. Code5 means ServiceException code 5. ParserError means
    // std::runtime_error "Invalid json: 1". EmptyList means zero records read.
    enum Outcome { Succeeds, Code5, ParserError, EmptyList };
    Task task;
    Activity activity("a", 1, {}, {});
    Workflow workflow("w", "");
    Blocker blocker("i", 1, -1);
    const ExecutionResult result(ErrorCode::ok, NoError(), "");
    struct Case {
        const char* name;
        std::function<std::size_t()> call;  // the number of records read, where it reads a list
        Outcome outcome;
    };
    const Case cases[] = {
        {"Status", [&] { service_->Status(); return 0; }, Succeeds},
        {"DeleteTask", [&] { service_->DeleteTask(1); return 0; }, Code5},
        {"PutTaskProgress", [&] { service_->PutTaskProgress(1, 2); return 0; }, Code5},
        {"PutTaskStarted", [&] { service_->PutTaskStarted(1); return 0; }, Code5},
        {"PutTaskCompleted", [&] { service_->PutTaskCompleted(1, result, {}); return 0; }, Code5},
        {"PutActivityProgress", [&] { service_->PutActivityProgress(1, 2); return 0; }, Code5},
        {"PutActivityStarted", [&] { service_->PutActivityStarted(1); return 0; }, Code5},
        {"PutActivityCompleted", [&] { service_->PutActivityCompleted(1, result, {}); return 0; }, Code5},
        {"PutWorkflowProgress", [&] { service_->PutWorkflowProgress(1, 2); return 0; }, Code5},
        {"PutWorkflowCompleted", [&] { service_->PutWorkflowCompleted(1, result, {}); return 0; }, Code5},
        {"PutSolution", [&] { service_->PutSolution(1, "s"); return 0; }, Code5},
        {"DeleteBlocker", [&] { service_->DeleteBlocker(1); return 0; }, Code5},
        {"PostTask", [&] { service_->PostTask(task); return 0; }, Code5},
        {"PostActivity", [&] { service_->PostActivity(activity); return 0; }, Code5},
        {"PostWorkflow", [&] { service_->PostWorkflow(workflow); return 0; }, Code5},
        {"PostBlocker", [&] { service_->PostBlocker(blocker); return 0; }, Code5},
        {"GetTask", [&] { service_->GetTask(1); return 0; }, ParserError},
        {"GetActivity", [&] { service_->GetActivity(1); return 0; }, ParserError},
        {"PostHeartbeat", [&] { service_->PostHeartbeat(1); return 0; }, ParserError},
        {"GetWorkflow", [&] { service_->GetWorkflow(1); return 0; }, Code5},
        // An empty list answer is an empty list.
        {"GetTasks", [&] { return service_->GetTasks("q").size(); }, EmptyList},
        {"GetTaskActivities", [&] { return service_->GetTaskActivities(1).size(); }, EmptyList},
        {"ConsumeTasks", [&] { return service_->ConsumeTasks({"q"}, 1, 1).size(); }, EmptyList},
        {"GetWorkflows", [&] { return service_->GetWorkflows("q").size(); }, EmptyList},
    };
    // Each case queues exactly one empty 200 answer, so the cases do not affect each other.
    for (const auto& c : cases) {
        sender_.Queue({200, "", "OK"});
        try {
            const auto count = c.call();
            EXPECT_TRUE(c.outcome == Succeeds || c.outcome == EmptyList) << c.name;
            EXPECT_EQ(count, 0u) << c.name;
        } catch (const ServiceException::Exception& e) {
            EXPECT_EQ(c.outcome, Code5) << c.name;
            EXPECT_EQ(e.Code(), 5) << c.name;
            // GetWorkflow is the one Code5 case whose text is the parser message with a trailing
            // newline. GetTask raises that parser message as a plain runtime_error instead.
            if (c.name != std::string("GetWorkflow")) {
                EXPECT_STREQ(e.what(), "OK:\n") << c.name;
            } else {
                EXPECT_STREQ(e.what(), "Invalid json: 1\n");
            }
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.outcome, ParserError) << c.name;
            EXPECT_STREQ(e.what(), "Invalid json: 1") << c.name;
        }
    }
    // The failed posts left the objects untouched: the task keeps id -1 and the activity stays
    // unbound.
    EXPECT_EQ(task.GetId(), -1);
    EXPECT_EQ(activity.GetService(), nullptr);
}

TEST_F(ServiceTest, ReadEndpointsAnswerNotFoundWithEmptyResults) {
    LogCapture log;
    // Every request gets 404 until the default is changed.
    sender_.SetDefault({404, "", "Not Found"});
    EXPECT_EQ(service_->GetTask(7), nullptr);
    EXPECT_EQ(service_->GetActivity(8), nullptr);
    EXPECT_TRUE(service_->GetTaskActivities(9).empty());
    EXPECT_EQ(service_->GetWorkflow(10), nullptr);
    EXPECT_TRUE(service_->GetWorkflows("uuid=x").empty());
    // Each read endpoint turns 404 into an empty result plus an info log line.
    for (const char* line : {"Task 7 not found", "Activity 8 not found", "Activities for task ID: 9 not found",
                             "Workflow 10 not found", "Workflows not found"}) {
        EXPECT_TRUE(log.Has("TMSProxy", info, line)) << line;
    }
    // Not a read endpoint: 404 is a failure.
    EXPECT_EQ(Failure([&] { service_->DeleteTask(1); }).first, 5);
}

TEST_F(ServiceTest, HeartbeatAnswers) {
    struct Case {
        Reply reply;
        bool mustCancel;
        bool notFound;
        bool conflict;
        std::size_t blockers;
    };
    // Neither 404 nor 409 throws from a heartbeat. Both set mustCancel, along with notFound or
    // conflict respectively. Only a 200 body can carry resolvedBlockers.
    const Case cases[] = {
        {{200, R"({"mustCancel":false,"resolvedBlockers":[{"id":1,"uuid":"b"}]})"}, false, false, false, 1},
        {{200, R"({"mustCancel":true})"}, true, false, false, 0},
        {{404, "gone"}, true, true, false, 0},
        {{409, "busy"}, true, false, true, 0},
    };
    for (const auto& c : cases) {
        sender_.Queue(c.reply);
        const auto heartbeat = service_->PostHeartbeat(33);
        EXPECT_EQ(heartbeat.taskId, 33);
        EXPECT_EQ(heartbeat.mustCancel, c.mustCancel) << c.reply.status;
        EXPECT_EQ(heartbeat.notFound, c.notFound) << c.reply.status;
        EXPECT_EQ(heartbeat.conflict, c.conflict) << c.reply.status;
        EXPECT_EQ(heartbeat.resolvedBlockers.size(), c.blockers) << c.reply.status;
    }
    // The heartbeat body spells the key "taskId" in camel case, unlike "taskid" in the blocker and
    // activity bodies.
    EXPECT_EQ(sender_.Last().body, R"({"taskId":33})");
    sender_.Queue({500, "x"});
    // A 500 still throws code 4; only 404 and 409 are folded into the heartbeat result.
    EXPECT_EQ(Failure([&] { service_->PostHeartbeat(33); }).first, 4);
}

TEST_F(ServiceTest, ConflictOnCompletionIsSuccessOnlyForTasksAndActivities) {
    LogCapture log;
    const ExecutionResult result(ErrorCode::ok, NoError(), "");
    // Every request in this test gets 409.
    sender_.SetDefault({409, "taken", "Conflict"});
    EXPECT_NO_THROW(service_->PutTaskCompleted(5, result, {}));
    EXPECT_TRUE(log.Has("TMSProxy", warning,
                        "Unable to complete task 5 - the server already closed it or returned it to the queue; if it "
                        "was requeued, the next assignment reports the outcome"));
    EXPECT_NO_THROW(service_->PutActivityCompleted(6, result, {}));
    EXPECT_TRUE(log.Has("TMSProxy", warning, "Unable to complete task 6, because it is already completed"));

    Blocker blocker("i", 1, -1);
    // Posting a blocker, deleting a task and completing a workflow still treat 409 as a failure
    // with code 5.
    EXPECT_EQ(Failure([&] { service_->PostBlocker(blocker); }).first, 5);
    EXPECT_EQ(Failure([&] { service_->DeleteTask(5); }).first, 5);
    EXPECT_EQ(Failure([&] { service_->PutWorkflowCompleted(5, result, {}); }).first, 5);
}

TEST_F(ServiceTest, CompletionWritesTheCodeName) {
    sender_.SetDefault({204});
    // The value 9 is written as "error", and each warning is written with its domain, code and
    // reason. The empty payload leaves out the "payload" key.
    service_->PutTaskCompleted(5, ExecutionResult(static_cast<ErrorCode>(9), NoError(), ""), {Err::DomainError("d", "c", "r")});
    EXPECT_EQ(sender_.Last().body, R"({"code":"error","warnings":[{"domain":"d","code":"c","reason":"r"}]})");
    // An empty warnings list leaves out the "warnings" key, while a non-empty payload is written.
    service_->PutWorkflowCompleted(5, ExecutionResult(ErrorCode::abandoned, NoError(), "p"), {});
    EXPECT_EQ(sender_.Last().target, "/api/task_manager/v2/workflows/5/completed");
    EXPECT_EQ(sender_.Last().body, R"({"code":"abandoned","payload":"p"})");
}

TEST_F(ServiceTest, PostTaskTakesIdAndUuidAndSendsItsShard) {
    // The last argument is the task's own shard, which is sent as X-Shard-Space even though
    // service_ has no shards.
    Task task("T", "q", nullptr, nullptr, {"agent"}, nullptr, "", Priority::high, {}, {}, {}, -1, {}, {}, "s1");
    sender_.Queue({201, R"({"id":91,"uuid":"u-91","type":"T","queue":"q","state":"enqueued"})"});
    service_->PostTask(task);
    EXPECT_EQ(task.GetId(), 91);
    EXPECT_EQ(task.GetUUID(), "u-91");
    EXPECT_EQ(task.GetState(), State::enqueued);
    EXPECT_EQ(sender_.Last().Header("X-Shard-Space"), "s1");
    EXPECT_EQ(sender_.Last().Header("Authorization"), "Bearer tok");
    // The token provider is called once for this single request.
    EXPECT_EQ(tokens_, 1);
}

TEST_F(ServiceTest, UnexpectedNoContentLeavesPostedObjectsAsTheyWere) {
    LogCapture log;
    // A 204 gives posts no body to read. Each post logs "Unexpected response" without throwing and
    // leaves its object unchanged.
    sender_.SetDefault({204});
    Task task;
    Activity activity("a", 1, {}, {});
    Workflow workflow("w", "");
    service_->PostTask(task);
    service_->PostActivity(activity);
    service_->PostWorkflow(workflow);
    EXPECT_EQ(task.GetId(), -1);
    EXPECT_EQ(task.GetState(), State::none);
    EXPECT_EQ(activity.GetId(), -1);
    EXPECT_EQ(activity.GetService(), nullptr);
    EXPECT_EQ(workflow.GetId(), -1);
    EXPECT_FALSE(workflow.IsStarted());
    EXPECT_EQ(log.Count("TMSProxy", error, "Unexpected response"), 3u);
}

TEST_F(ServiceTest, PostedActivityAndWorkflowAreBound) {
    Activity activity("step", 4, {}, {{"k", "v"}});
    sender_.Queue({201, R"({"id":12,"uuid":"a-12","type":"step","state":"assigned"})"});
    service_->PostActivity(activity);
    // The activity body uses "taskid" and adds a default progress total of 100.
    EXPECT_EQ(sender_.Last().body, R"({"type":"step","taskid":4,"context":{"k":"v"},"progress":{"total":100}})");
    EXPECT_EQ(activity.GetId(), 12);
    EXPECT_EQ(activity.GetUUID(), "a-12");
    EXPECT_EQ(activity.GetState(), State::assigned);
    // The posted activity is bound to the same shared pointer as service_.
    EXPECT_EQ(activity.GetService(), service_);

    Workflow workflow("wt", "");
    sender_.Queue({201, R"({"id":3,"uuid":"w-3","type":"wt","state":"started"})"});
    service_->PostWorkflow(workflow);
    EXPECT_EQ(workflow.GetId(), 3);
    EXPECT_EQ(workflow.GetUUID(), "w-3");
    EXPECT_EQ(workflow.GetState(), State::started);
    EXPECT_TRUE(workflow.IsStarted());
    EXPECT_EQ(workflow.GetService(), service_);

    // Every workflow in a list answer is marked started and bound to service_.
    sender_.Queue({200, R"({"items":[{"id":1,"uuid":"a","type":"w"},{"id":2,"uuid":"b","type":"w"}]})"});
    const auto workflows = service_->GetWorkflows("uuid=a");
    ASSERT_EQ(workflows.size(), 2u);
    EXPECT_TRUE(workflows[1]->IsStarted());
    EXPECT_EQ(workflows[1]->GetService(), service_);

    // A malformed workflow answer is the client's own failure.
    sender_.Queue({200, R"({"id":1})"});
    // A workflow answer without uuid fails with code 5, and the message is the missing-field text.
    const auto [code, message] = Failure([&] { service_->GetWorkflow(1); });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(message, "Field uuid required\n");
}

TEST_F(ServiceTest, ConsumeSendsQueuesQosTimeoutAndWrapsEveryTask) {
    sender_.Queue({200, R"({"items":[{"id":1,"uuid":"a","type":"T","queue":"x#Q","state":"assigned"},)"
                        R"({"id":2,"uuid":"b","type":"T","queue":"x#Q","state":"enqueued"}]})"});
    // qos 0 is sent as given, and the timeout in seconds is written as a string, for example 25 as
    // "25s".
    const auto tasks = service_->ConsumeTasks({"x#Q"}, 0, 25);
    EXPECT_EQ(sender_.Last().target, "/api/task_manager/v2/consumers");
    EXPECT_EQ(sender_.Last().body, R"({"queues":["x#Q"],"qos":0,"timeout":"25s"})");
    ASSERT_EQ(tasks.size(), 2u);
    for (const auto& task : tasks) {
        EXPECT_EQ(task->GetService(), service_);
    }
    EXPECT_EQ(tasks[1]->GetId(), 2);
    EXPECT_EQ(tasks[1]->GetQueue(), "x#Q");

    // A 204 to a consume is an empty list, while 503 still raises code 1.
    sender_.Queue({204});
    EXPECT_TRUE(service_->ConsumeTasks({"x#Q"}, 1, 25).empty());
    sender_.Queue({503, "", "Service Unavailable"});
    EXPECT_EQ(Failure([&] { service_->ConsumeTasks({"x#Q"}, 1, 25); }).first, 1);
}

TEST_F(ServiceTest, SenderFailuresPassUnchanged) {
    // A sender that throws std::domain_error surfaces that same exception type from both Status
    // and GetWorkflow, without wrapping it in ServiceException.
    auto failing = std::make_shared<Service>([] { return std::string(); },
                                             [](RequestPtr) -> ResponsePtr { throw std::domain_error("relay down"); },
                                             std::vector<std::string>{});
    EXPECT_THROW(failing->Status(), std::domain_error);
    EXPECT_THROW(failing->GetWorkflow(1), std::domain_error);
}

TEST_F(ServiceTest, CloudServiceForcesTheRouteWithoutShards) {
    // CloudService adds "X-Proxy-ForceRoute: external" and sends no shard header.
    auto cloud = std::make_shared<CloudService>([] { return std::string(); }, sender_.AsSender());
    sender_.SetDefault({204});
    cloud->PutTaskStarted(3);
    EXPECT_EQ(sender_.Last().Header("X-Proxy-ForceRoute"), "external");
    EXPECT_FALSE(sender_.Last().HasHeader("X-Shard-Space"));
    EXPECT_EQ(sender_.Last().Header("Authorization"), "Bearer");  // trailing blank dropped

    // A service with shards sends no force-route header and joins its shards with a comma.
    auto sharded = Make({"default", "mq"});
    sharded->PutTaskStarted(3);
    EXPECT_FALSE(sender_.Last().HasHeader("X-Proxy-ForceRoute"));
    EXPECT_EQ(sender_.Last().Header("X-Shard-Space"), "default,mq");
}

TEST(ServiceBinding, UnsharedServiceCannotBind) {
    Fakes::ScriptedSender sender;
    // Built on the stack rather than in a shared_ptr, so every path that binds an object throws
    // std::bad_weak_ptr. For PostWorkflow this happens after the 201 answer has been read.
    Service service([] { return std::string(); }, sender.AsSender(), {});
    EXPECT_THROW(service.GetPtr(), std::bad_weak_ptr);
    EXPECT_THROW(service.AssignTask(Task()), std::bad_weak_ptr);
    sender.Queue({201, R"({"id":3,"uuid":"w-3","type":"wt"})"});
    Workflow workflow("wt", "");
    EXPECT_THROW(service.PostWorkflow(workflow), std::bad_weak_ptr);
}

TEST(ServiceErrCodeText, TableAndUnknownCodes) {
    // Codes outside the table, here 10 and -1, both map to "Unknown error code".
    const std::pair<int, const char*> cases[] = {
        {0, "OK"}, {1, "Service is not available"}, {2, "Not authorized"}, {3, "Invalid argument"},
        {4, "Service error"}, {5, "Internal error"}, {6, "Unresolved hostname"}, {7, "TLS handshake error"},
        {8, "Proxy connection error"}, {9, "Resource conflict"}, {10, "Unknown error code"}, {-1, "Unknown error code"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(ServiceException::ServiceErrCodeToString(code), text) << code;
    }
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr
