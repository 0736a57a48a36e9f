/*
 * Pins the exact HTTP requests that RequestFactory builds: the body member order and omission
 * rules for tasks, activities, blockers and workflows, the header order with routing and shard
 * headers, and the method and target of each operation. Capture turns each request into a
 * SentRequest compared as text, and LogCapture checks the factory's debug and error log lines.
 * TaskFields defaults are the values that give the bare task body, and Build turns them into a
 * Task.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "LogCapture.h"
#include "ScriptedSender.h"
#include "tasks/Activity.h"
#include "tasks/Blocker.h"
#include "tasks/RequestFactory.h"
#include "tasks/Task.h"
#include "tasks/Workflow.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

using Fakes::Capture;
using Fakes::SentRequest;
using Zembrix::Kzp::Test::LogCapture;

// An empty host leaves the Host header out. The token is captured by value so the provider stays
// valid after Factory returns.
RequestFactory Factory(bool forceRoute = false, std::vector<std::string> shards = {}, std::string token = "tok") {
    return RequestFactory("", [token] { return token; }, forceRoute, shards);
}

struct TaskFields {
    std::string user;
    Task::CancelSettings cancel{false, 4294967295, std::nullopt};
    Task::TimeoutSettings timeouts{0, 0, 0, 0};
    Task::RequeueSettings requeue{false, 0};
    TaskBase::ProgressSettings progress{false, 100};
    Id workflowId = -1;
    std::string argument;
    std::unique_ptr<Policy> policy;
    std::unique_ptr<Resource> resource;
    ContextMap objFields;
    ContextMap strFields;
    Priority priority = Priority::normal;
    std::string uuid;
    std::string shard;
};

// Requeue settings and the uuid are set after construction. The affinity's second value does not
// appear in any expected body; only agentId "" does.
Task Build(TaskFields fields) {
    Task task("t", "q", std::move(fields.policy), std::move(fields.resource), Affinity{"", "unsent"},
              std::make_shared<Task::Arguments>(fields.argument), fields.user, fields.priority, fields.cancel, fields.timeouts,
              fields.progress, fields.workflowId, fields.objFields, fields.strFields, fields.shard);
    task.SetRequeueSettings(fields.requeue);
    task.SetUUID(fields.uuid);
    return task;
}

// The cases show the omission rules: zero timeouts, workflow ids -1 and 0, an empty uuid, disabled
// progress, an argument that is not JSON and a resource with an empty id are all left out, while
// context is always present.
TEST(TaskBody, MemberOrderAndConditions) {
    struct Case {
        const char* name;
        std::function<TaskFields()> make;
        std::string expected;
    };
    const std::string bare = R"({"type":"t","queue":"q","priority":"normal","cancellable":false,)"
                             R"("affinity":{"agentId":""},"context":{}})";
    const Case cases[] = {
        {"bare", [] { return TaskFields{}; }, bare},
        {"everything",
         [] {
             TaskFields s;
             s.user = "alice";
             // A cancellable task sends this 60 as "heartBeatInterval":"60s".
             s.cancel = {true, 60, std::nullopt};
             // The timeouts are written as second strings in the order queue, ack, exec, life;
             // only zero omits one, so -5 becomes "-5s".
             s.timeouts = {86400, 300, -5, 10};
             // Gives "sustainable":true and "maxAssignCount":3.
             s.requeue = {true, 3};
             s.progress = {true, 70};
             s.workflowId = 9;
             // The argument is parsed and written again compactly, so the blanks disappear.
             s.argument = R"({"a": [1, 2]})";
             // A policy is written even with an empty id, unlike a resource.
             s.policy = std::make_unique<Policy>(Policy{"", "pt", "pn"});
             s.resource = std::make_unique<Resource>(Resource{"r1", "machine", "host"});
             // Given b first, the object fields still come out as a then b, and the string fields
             // follow them after "runMode".
             s.objFields = {{"b", "[true]"}, {"a", "{\"x\":1}"}};
             s.strFields = {{"s", "text"}};
             s.priority = Priority::high;
             s.uuid = "u-1";
             return s;
         },
         R"({"type":"t","queue":"q","priority":"high","queueTimeout":"86400s","ackTimeout":"300s",)"
         R"("execTimeout":"-5s","lifeTime":"10s","sustainable":true,"maxAssignCount":3,"cancellable":true,)"
         R"("heartBeatInterval":"60s","uuid":"u-1","workflowId":9,"progress":{"total":70},)"
         R"("affinity":{"agentId":""},"argument":{"a":[1,2]},"policy":{"id":"","type":"pt","name":"pn"},)"
         R"("resource":{"id":"r1","type":"machine","name":"host"},"startedByUser":"alice",)"
         R"("context":{"runMode":"Manual","a":{"x":1},"b":[true],"s":"text"}})"},
        {"scheduled run, no startedByUser",
         [] {
             TaskFields s;
             // This user name gives runMode "Scheduled" and suppresses startedByUser.
             s.user = "BY_SCHEDULE";
             return s;
         },
         R"({"type":"t","queue":"q","priority":"normal","cancellable":false,)"
         R"("affinity":{"agentId":""},"context":{"runMode":"Scheduled"}})"},
        {"-1 assign count is unsigned, priority 7 is none",
         [] {
             TaskFields s;
             // -1 is written as 4294967295, the assign count being sent as an unsigned 32-bit
             // value.
             s.requeue = {false, -1};
             // A priority value with no name is written as "none".
             s.priority = static_cast<Priority>(7);
             return s;
         },
         R"({"type":"t","queue":"q","priority":"none","maxAssignCount":4294967295,"cancellable":false,)"
         R"("affinity":{"agentId":""},"context":{}})"},
        {"argument that is not JSON, resource with empty id, workflow 0",
         [] {
             TaskFields s;
             // An argument that is not JSON is dropped without error, unlike a bad context field
             // in the next test.
             s.argument = "{oops";
             s.resource = std::make_unique<Resource>(Resource{"", "machine", "host"});
             s.workflowId = 0;
             return s;
         },
         bare},
        {"override sent for a task that cannot be cancelled",
         [] {
             TaskFields s;
             // Although the task is not cancellable, the third value 30 is still sent as the
             // interval, and the 60 is not.
             s.cancel = {false, 60, 30};
             return s;
         },
         R"({"type":"t","queue":"q","priority":"normal","cancellable":false,"heartBeatInterval":"30s",)"
         R"("affinity":{"agentId":""},"context":{}})"},
        {"same key in both maps gives two members",
         [] {
             TaskFields s;
             // Keys are not merged: the object field comes first with the number 1, then the
             // string field "1".
             s.objFields = {{"k", "1"}};
             s.strFields = {{"k", "1"}};
             return s;
         },
         R"({"type":"t","queue":"q","priority":"normal","cancellable":false,)"
         R"("affinity":{"agentId":""},"context":{"k":1,"k":"1"}})"},
    };
    // Every task goes by POST to the same target, whatever its fields.
    const auto factory = Factory();
    for (const auto& c : cases) {
        const auto sent = Capture(*factory.MakePostTaskRequest(Build(c.make())));
        EXPECT_EQ(sent.body, c.expected) << c.name;
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, "/api/task_manager/v2/tasks");
    }
}

// The context value has a trailing comma. The factory throws logic_error with a message that names
// the field, and logs the same text as an error.
TEST(TaskBody, ContextFieldThatIsNotJsonStopsTheRequestWithALog) {
    LogCapture log;
    TaskFields fields;
    fields.objFields = {{"bad", "{\"a\":1,}"}};
    int tokens = 0;
    RequestFactory factory("", [&] { ++tokens; return std::string("t"); }, false, {});
    try {
        factory.MakePostTaskRequest(Build(std::move(fields)));
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("JSON parse error in additional context field: 'bad': ", 0), 0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find(" (7)"), std::string::npos) << e.what();
        EXPECT_TRUE(log.Has("TaskMgrRequestFactory", error, e.what()));
    }
    // The counter shows that the failure comes before the token provider is ever called.
    EXPECT_EQ(tokens, 0);  // no request was built
}

// Header order is Content-Length, Content-Type, Authorization, then the route header, then the
// shard header. Shards are joined with a comma, and a request's own shard replaces the factory's
// list instead of joining it.
TEST(RequestHeaders, OrderForceRouteShardsAndEmptyToken) {
    struct Case {
        const char* name;
        bool forceRoute;
        std::vector<std::string> shards;
        std::string token;
        std::string taskShard;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"plain", false, {}, "abc", "",
         {{"Content-Length", "0"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}}},
        // "Bearer " with nothing after it; the message type drops the trailing
        // blank, as every HTTP reader does with a field value's white space.
        {"empty token", false, {}, "", "",
         {{"Content-Length", "0"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer"}}},
        {"cloud", true, {}, "abc", "",
         {{"Content-Length", "0"},
          {"Content-Type", "application/json"},
          {"Authorization", "Bearer abc"},
          {"X-Proxy-ForceRoute", "external"}}},
        {"shards", false, {"a", "b"}, "abc", "",
         {{"Content-Length", "0"},
          {"Content-Type", "application/json"},
          {"Authorization", "Bearer abc"},
          {"X-Shard-Space", "a,b"}}},
        {"request shard wins", true, {"a", "b"}, "abc", "s1",
         {{"Content-Length", "0"},
          {"Content-Type", "application/json"},
          {"Authorization", "Bearer abc"},
          {"X-Proxy-ForceRoute", "external"},
          {"X-Shard-Space", "s1"}}},
    };
    for (const auto& c : cases) {
        const auto factory = Factory(c.forceRoute, c.shards, c.token);
        const auto sent = Capture(*factory.MakeRequest(boost::beast::http::verb::get, "/x", "", c.taskShard));
        EXPECT_EQ(sent.headers, c.expected) << c.name;
    }
}

// A non-empty host puts Host first. Content-Length follows the body, 12 for {"taskId":7}.
TEST(RequestHeaders, HostWhenGivenAndLengthOfTheBody) {
    RequestFactory factory("tms.local", [] { return std::string("t"); }, false, {});
    const auto sent = Capture(*factory.MakePostHeartbeatsRequest(7));
    ASSERT_FALSE(sent.headers.empty());
    EXPECT_EQ(sent.headers[0], (std::pair<std::string, std::string>{"Host", "tms.local"}));
    EXPECT_EQ(sent.Header("Content-Length"), std::to_string(sent.body.size()));
    EXPECT_EQ(sent.body, R"({"taskId":7})");
}

// The factory logs its shards at debug only when it has some. A task with its own shard overrides
// the list, and a task without one or a request that is not a task uses the list.
TEST(RequestHeaders, ShardedFactoryLogsItsShardsAndPostedTaskShardReplacesThem) {
    LogCapture log;
    const auto factory = Factory(false, {"a", "b"});
    EXPECT_TRUE(log.Has("TaskMgrRequestFactory", debug, "creating TM factory with shards: [a,b]."));
    TaskFields own;
    own.shard = "mine";
    EXPECT_EQ(Capture(*factory.MakePostTaskRequest(Build(std::move(own)))).Header("X-Shard-Space"), "mine");
    EXPECT_EQ(Capture(*factory.MakePostTaskRequest(Build(TaskFields{}))).Header("X-Shard-Space"), "a,b");
    EXPECT_EQ(Capture(*factory.MakeStatusRequest()).Header("X-Shard-Space"), "a,b");

    LogCapture quiet;
    Factory();
    EXPECT_EQ(quiet.Count("TaskMgrRequestFactory", "creating TM factory"), 0u);
}

// Negative ids are printed as given, and the single-task GET adds lod=full. An empty query still
// leaves the '?', and query text such as '#' is passed unescaped. Consumers omit an empty timeout,
// progress values print up to 4294967295, and a solution body is sent raw.
TEST(RequestTargets, MethodTargetAndBodyPerOperation) {
    const auto factory = Factory();
    // An error with blank fields marked as an object, which completion bodies leave out.
    const Err::DomainError none = [] {
        Err::DomainError e("", "");
        e.SetObject();
        return e;
    }();
    struct Case {
        RequestPtr request;
        const char* method;
        const char* target;
        const char* body;
    };
    // With an empty uuid, the workflow body has no uuid member.
    Workflow workflow("wt", "");
    Case cases[] = {
        {factory.MakeStatusRequest(), "GET", "/api/task_manager/v2/status", ""},
        {factory.MakeGetTaskRequest(-3), "GET", "/api/task_manager/v2/tasks/-3?lod=full", ""},
        {factory.MakeGetTasksRequest(""), "GET", "/api/task_manager/v2/tasks?", ""},
        {factory.MakeGetTasksRequest("state=started&lod=full&queue=x#Q"), "GET",
         "/api/task_manager/v2/tasks?state=started&lod=full&queue=x#Q", ""},
        {factory.MakeDeleteTaskRequest(5), "DELETE", "/api/task_manager/v2/tasks/5", ""},
        {factory.MakeGetActivityRequest(6), "GET", "/api/task_manager/v2/activities/6", ""},
        {factory.MakeGetTaskActivities(7), "GET", "/api/task_manager/v2/activities?taskId=7", ""},
        {factory.MakePostConsumersRequest({"x#A", "B"}, "25s", 0), "POST", "/api/task_manager/v2/consumers",
         R"({"queues":["x#A","B"],"qos":0,"timeout":"25s"})"},
        {factory.MakePostConsumersRequest({}, "", 2), "POST", "/api/task_manager/v2/consumers",
         R"({"queues":[],"qos":2})"},
        {factory.MakePostHeartbeatsRequest(8), "POST", "/api/task_manager/v2/heartbeats", R"({"taskId":8})"},
        {factory.MakeDeleteBlockerRequest(9), "DELETE", "/api/task_manager/v2/blockers/9", ""},
        {factory.MakePutSolutionRequest(9, "plain words"), "PUT", "/api/task_manager/v2/blockers/9/solution",
         "plain words"},
        {factory.MakePutTaskProgressRequest(1, 0), "PUT", "/api/task_manager/v2/tasks/1/progress?value=0", ""},
        {factory.MakePutActivityProgressRequest(2, 4294967295u), "PUT",
         "/api/task_manager/v2/activities/2/progress?value=4294967295", ""},
        {factory.MakePutWorkflowProgressRequest(3, 50), "PUT", "/api/task_manager/v2/workflows/3/progress?value=50",
         ""},
        {factory.MakePutTaskStartedRequest(1), "PUT", "/api/task_manager/v2/tasks/1/started", ""},
        {factory.MakePutActivityStartedRequest(2), "PUT", "/api/task_manager/v2/activities/2/started", ""},
        {factory.MakePutTaskCompletedRequest(1, "ok", none, "", {}), "PUT", "/api/task_manager/v2/tasks/1/completed",
         R"({"code":"ok"})"},
        {factory.MakePutActivityCompletedRequest(2, "error", none, "p", {}), "PUT",
         "/api/task_manager/v2/activities/2/completed", R"({"code":"error","payload":"p"})"},
        {factory.MakePutWorkflowCompletedRequest(3, "ok", none, "", {}), "PUT",
         "/api/task_manager/v2/workflows/3/completed", R"({"code":"ok"})"},
        {factory.MakePostWorkflowRequest(workflow), "POST", "/api/task_manager/v2/workflows",
         R"({"type":"wt","progress":{"total":100}})"},
        {factory.MakeGetWorkflowRequest(4), "GET", "/api/task_manager/v2/workflows/4", ""},
        {factory.MakeGetWorkflowsRequest("uuid=w-1"), "GET", "/api/task_manager/v2/workflows?uuid=w-1", ""},
    };
    for (auto& c : cases) {
        const auto sent = Capture(*c.request);
        EXPECT_EQ(sent.method, c.method) << c.target;
        EXPECT_EQ(sent.target, c.target);
        EXPECT_EQ(sent.body, c.body) << c.target;
        EXPECT_EQ(sent.Header("Content-Length"), std::to_string(std::string(c.body).size())) << c.target;
    }
}

// Only task completions are logged at debug with their body; an activity completion logs no
// "completed" line.
TEST(RequestTargets, TaskCompletionIsLoggedWithItsBody) {
    LogCapture log;
    Err::DomainError error("D", "C", "R");
    Factory().MakePutTaskCompletedRequest(12, "error", error, "", {});
    EXPECT_TRUE(log.Has("TaskMgrRequestFactory", debug,
                        R"(Task 12 completed: {"code":"error","error":{"domain":"D","code":"C","reason":"R"}})"));
    LogCapture quiet;
    Factory().MakePutActivityCompletedRequest(12, "error", error, "", {});
    EXPECT_EQ(quiet.Count("TaskMgrRequestFactory", "completed"), 0u);
}

// A bare activity sends only type and lowercase "taskid", leaving out disabled progress and an
// empty context. The full one sorts context keys, writes state 9 as "none", and keeps a resource
// with an empty id, unlike tasks.
TEST(ActivityBody, MemberOrderAndConditions) {
    const auto factory = Factory();
    Activity bare("step", 11, {false, 100}, {});
    EXPECT_EQ(Capture(*factory.MakePostActivityRequest(bare)).body, R"({"type":"step","taskid":11})");

    Activity full("step", 11, {true, 50}, {{"z", "1"}, {"a", "2"}});
    full.SetUUID("a-1");
    full.SetState(static_cast<State>(9));
    full.SetParentActivityId(4);
    full.SetResource(std::make_shared<Resource>(Resource{"", "machine", "h"}));
    full.SetPolicy(std::make_shared<Policy>(Policy{"p", "pt", "pn"}));
    full.SetTags({"x", "y"});
    EXPECT_EQ(Capture(*factory.MakePostActivityRequest(full)).body,
              R"({"type":"step","taskid":11,"uuid":"a-1","context":{"a":"2","z":"1"},"state":"none",)"
              R"("progress":{"total":50},"parentActivityId":4,"resource":{"id":"","type":"machine","name":"h"},)"
              R"("policy":{"id":"p","type":"pt","name":"pn"},"tags":["x","y"]})");

    // A named state is written under its own name.
    full.SetState(State::started);
    EXPECT_NE(Capture(*factory.MakePostActivityRequest(full)).body.find(R"("state":"started")"), std::string::npos);
}

// An empty issue is still written, and activity id -1 is left out. The uuid and activityId appear
// when set.
TEST(BlockerBody, MemberOrderAndConditions) {
    const auto factory = Factory();
    EXPECT_EQ(Capture(*factory.MakePostBlockerRequest(Blocker("", 3, -1))).body, R"({"taskid":3,"issue":""})");
    Blocker full("disk", 3, 5);
    full.SetUUID("b-1");
    EXPECT_EQ(Capture(*factory.MakePostBlockerRequest(full)).body,
              R"({"taskid":3,"issue":"disk","uuid":"b-1","activityId":5})");
}

// The uuid appears because it is non-empty; progress total 100 appears even though nothing set it.
TEST(WorkflowBody, UuidOnlyWhenSetProgressAlways) {
    Workflow workflow("wt", "w-1");
    EXPECT_EQ(Capture(*Factory().MakePostWorkflowRequest(workflow)).body,
              R"({"type":"wt","uuid":"w-1","progress":{"total":100}})");
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr
