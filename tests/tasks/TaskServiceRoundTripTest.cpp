// The task service client against the development agent core's task
// service, every request relayed through the agent-core link (TulvonProxy on
// the client library's loopback backend), as the agent sends them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "DevCore.h"
#include "DevCoreClient.h"
#include "LogCapture.h"
#include "ScratchWorkingDirectory.h"
#include "agentcore/TulvonProxy.h"
#include "common/Json.h"
#include "modules/ModuleDispatcher.h"
#include "modules/ModuleManager.h"
#include "tasks/RelaySender.h"
#include "tasks/Service.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

using Kzp::Test::DevCore;
using Kzp::Test::ScratchWorkingDirectory;
using Kzp::Test::TaskService;

// These are the task-service paths that the dev core records requests under; WaitForRequests and
// Requests look requests up by these prefixes.
const std::string kBase = "/api/task_manager/v2";
const std::string kConsumers = kBase + "/consumers";
const std::string kHeartbeats = kBase + "/heartbeats";

// An empty DomainError made into an object serves as the error part of every successful
// ExecutionResult below.
Err::DomainError NoError() {
    Err::DomainError error("", "");
    error.SetObject();
    return error;
}

class TaskServiceRoundTrip : public ::testing::Test {
protected:
    // The link must be initialized and started with a dispatcher before it reports ready. Both
    // services are then built on senders that relay through the link, so every request they make
    // carries the link's bearer token, as the first test checks.
    void SetUp() override {
        const ModuleDispatcher dispatcher(manager_, link_.get());
        ASSERT_TRUE(link_->Initialize(dispatcher));
        link_->Start(dispatcher);
        ASSERT_TRUE(link_->IsReady());
        Net::RetrySettings once;
        // The retry callback always returns false, so a failed request is never retried. A
        // scripted error answer therefore reaches the service code once, and a requeued task's
        // refused report is logged exactly once.
        once.callback = [](const Net::Error&, std::size_t) { return false; };
        const auto token = [this] { return link_->GetAuthorizationToken(false); };
        local_ = std::make_shared<Service>(token, MakeRelaySender(link_.get(), once), std::vector<std::string>{});
        cloud_ = std::make_shared<CloudService>(token, MakeRelaySender(link_.get(), once));
    }
    // The link is stopped here, before the members are destroyed.
    void TearDown() override { link_->Finish(); }

    TaskService& Tasks() { return core_.Tasks(); }

    // Puts a task straight into the dev core's queue without going through the client, and returns
    // its id.
    Id Enqueue(const std::string& queue, const std::string& argument = R"({"n":1})") {
        TaskService::NewTask task;
        task.queue = queue;
        task.argument = argument;
        return core_.EnqueueTask(task);
    }

    // Takes the one task of `queue` through a long poll.
    std::shared_ptr<AssignedTask> Consume(const std::string& queue) {
        // The poll asks for at most one task and waits up to 5 seconds; the timeout travels as
        // "5s", as the poll body check in the first test shows.
        auto tasks = local_->ConsumeTasks({queue}, 1, 5);
        if (tasks.size() != 1) {
            ADD_FAILURE() << "consumed " << tasks.size() << " tasks";
            return nullptr;
        }
        // The task is made shared so that a caller can keep it and reach its Blockers later in the
        // test.
        return std::shared_ptr<AssignedTask>(std::move(tasks.front()));
    }

    // Declared in the order of their dependencies.
    ScratchWorkingDirectory directory_{"tasks-rt"};
    Kzp::Test::LogCapture log_;
    DevCore core_{DevCore::Options::Registered()};
    Kzp::Test::ScopedQmbEndpoint endpoint_{core_.Endpoint()};
    ModuleManager manager_;
    std::unique_ptr<TulvonProxy> link_ = std::make_unique<TulvonProxy>();
    std::shared_ptr<Service> local_;
    std::shared_ptr<CloudService> cloud_;
};

TEST_F(TaskServiceRoundTrip, PostedTaskIsConsumedInALongPollHeartbeatedAndCompleted) {
    // The consumer waits before there is anything to take.
    auto consumed = std::async(std::launch::async, [this] { return local_->ConsumeTasks({"YNX_Jobs"}, 2, 10); });
    // Waiting until the core has the poll makes sure the task is posted while a consumer is
    // already waiting, which is the long-poll path under test.
    ASSERT_TRUE(core_.WaitForRequests(kConsumers, 1));

    // The argument is written with spaces, but the consumed copy has none, so arguments travel as
    // reparsed JSON and not as the raw text. The last constructor argument, "shard-7", shows up as
    // the task's shard on the service.
    Task task("devcore.job", "YNX_Jobs", nullptr, nullptr, Affinity{core_.AgentId()},
              std::make_shared<Task::Arguments>(R"({"path": "/opt/x", "size": 3})"), "", Priority::high, {}, {}, {},
              -1, {}, {}, "shard-7");
    // PostTask writes the id, state and uuid assigned by the service back into the task it is
    // given.
    local_->PostTask(task);
    ASSERT_GT(task.GetId(), 0);
    EXPECT_EQ(task.GetState(), State::enqueued);
    EXPECT_FALSE(task.GetUUID().empty());

    ASSERT_EQ(consumed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto tasks = consumed.get();
    ASSERT_EQ(tasks.size(), 1u);
    const AssignedTask& assigned = *tasks.front();
    EXPECT_EQ(assigned.GetId(), task.GetId());
    EXPECT_EQ(assigned.GetUUID(), task.GetUUID());
    EXPECT_EQ(assigned.GetQueue(), "YNX_Jobs");
    EXPECT_EQ(assigned.GetArgument()->String(), R"({"path":"/opt/x","size":3})");
    EXPECT_EQ(assigned.GetAssignCount(), 1);
    EXPECT_EQ(assigned.GetState(), State::assigned);
    // The consumed task holds the very service that took it, so its later reports go through
    // local_.
    EXPECT_EQ(assigned.GetService(), local_);

    auto view = Tasks().Task(task.GetId());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state, "assigned");
    EXPECT_EQ(view->executorId, core_.AgentId());
    EXPECT_EQ(view->shard, "shard-7");
    EXPECT_FALSE(view->external);

    // Progress 40 and one heartbeat are what the service view shows after completion.
    local_->PutTaskStarted(task.GetId());
    local_->PutTaskProgress(task.GetId(), 40);
    const Heartbeat beat = local_->PostHeartbeat(task.GetId());
    EXPECT_FALSE(beat.mustCancel);
    EXPECT_FALSE(beat.notFound || beat.conflict);
    EXPECT_EQ(beat.taskId, task.GetId());
    EXPECT_TRUE(beat.resolvedBlockers.empty());
    EXPECT_EQ(core_.TaskState(task.GetId()), "started");

    // The service stores the result as JSON: the code under its wire name "ok" and the payload as
    // parsed JSON.
    local_->PutTaskCompleted(task.GetId(), ExecutionResult(ErrorCode::ok, NoError(), R"({"done":true})"), {});
    view = Tasks().Task(task.GetId());
    EXPECT_EQ(view->state, "completed");
    EXPECT_EQ(view->progress, 40u);
    EXPECT_EQ(view->heartbeats, 1);
    EXPECT_EQ(view->result, R"({"code":"ok","payload":{"done":true}})");

    // Read back, a completed task is a plain task with its outcome.
    const auto read = local_->GetTask(task.GetId());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetState(), State::completed);
    // A task read back is a plain Task, not an AssignedTask, even though it was consumed.
    EXPECT_EQ(dynamic_cast<const AssignedTask*>(read.get()), nullptr);
    ASSERT_TRUE(read->GetExecutionResult());
    EXPECT_EQ(read->GetExecutionResult()->payload, R"({"done":true})");

    // What reached the service is what the link relayed: its own bearer token.
    const auto polls = core_.Requests(kConsumers);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].Header("Authorization"), "Bearer " + core_.CurrentToken());
    // The poll body carries qos as a number and the timeout as seconds with an "s" suffix.
    EXPECT_EQ(polls[0].body, R"({"queues":["YNX_Jobs"],"qos":2,"timeout":"10s"})");
}

TEST_F(TaskServiceRoundTrip, LongPollAnswersNothingAtItsTimeOutAndLeavesOtherQueuesAlone) {
    const Id elsewhere = Enqueue("YNX_Other");
    const auto started = std::chrono::steady_clock::now();
    // A one-second poll on an empty queue returns empty after at least 900 ms, which allows for
    // timer slack, and it must not take the task waiting in another queue.
    EXPECT_TRUE(local_->ConsumeTasks({"YNX_Empty"}, 1, 1).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(core_.TaskState(elsewhere), "enqueued");

    // qos is what the consumer may still take: with 0 it takes nothing.
    EXPECT_TRUE(local_->ConsumeTasks({"YNX_Other"}, 0, 0).empty());
    EXPECT_EQ(core_.TaskState(elsewhere), "enqueued");

    // A poll takes at most qos tasks, oldest first.
    const Id second = Enqueue("YNX_Other");
    const Id third = Enqueue("YNX_Other");
    // The poll names two queues and allows two tasks. YNX_Other holds three tasks in enqueue
    // order, so the first two are taken and the third stays enqueued.
    const auto two = local_->ConsumeTasks({"YNX_Other", "YNX_Empty"}, 2, 0);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0]->GetId(), elsewhere);
    EXPECT_EQ(two[1]->GetId(), second);
    EXPECT_EQ(core_.TaskState(third), "enqueued");
}

TEST_F(TaskServiceRoundTrip, OneTaskGoesToOneOfTwoWaitingConsumers) {
    // Each poll may take one task. Both polls are waiting before the task is enqueued, so a sum of
    // 1 shows that exactly one consumer got it, and the assign count of 1 shows it was assigned
    // once.
    const auto poll = [this] { return local_->ConsumeTasks({"YNX_Shared"}, 1, 1).size(); };
    auto first = std::async(std::launch::async, poll);
    auto second = std::async(std::launch::async, poll);
    ASSERT_TRUE(core_.WaitForRequests(kConsumers, 2));
    const Id id = Enqueue("YNX_Shared");
    EXPECT_EQ(first.get() + second.get(), 1u);
    const auto view = Tasks().Task(id);
    EXPECT_EQ(view->state, "assigned");
    EXPECT_EQ(view->assignCount, 1u);
}

TEST_F(TaskServiceRoundTrip, CloudQueueNameTravelsUnencodedInTheTarget) {
    const std::string queue = "x#UpdateAgent";
    const Id id = Enqueue(queue);
    // The '#' in the queue name is not percent-encoded. The recorded target matches the query text
    // byte for byte, and cloud requests carry the header X-Proxy-ForceRoute: external.
    const std::string query = "state=enqueued&lod=full&queue=" + queue + "&executorId=" + core_.AgentId();
    const auto pending = cloud_->GetTasks(query);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]->GetId(), id);

    const auto asked = core_.Requests(kBase + "/tasks");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].target, kBase + "/tasks?" + query);
    EXPECT_EQ(asked[0].Header("X-Proxy-ForceRoute"), "external");

    const auto taken = cloud_->ConsumeTasks({queue}, 1, 5);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]->GetQueue(), queue);
    // Once the task is consumed it is no longer enqueued, so the same query finds nothing.
    EXPECT_TRUE(cloud_->GetTasks(query).empty());
}

TEST_F(TaskServiceRoundTrip, TaskQueriesOfTheTaskManagerSelectTheirRows) {
    // Posted with an affinity, so that only this agent's queries see them.
    const auto post = [&](const std::string& queue, const std::string& agent, Id workflowId = -1) {
        // Every task gets resource res-1, so a resourceId filter matches all of them or none.
        Task task("devcore.job", queue, nullptr, std::make_unique<Resource>(Resource{"res-1", "machine", "host"}),
                  Affinity{agent}, nullptr, "", Priority::high, {}, {}, {}, workflowId, {}, {}, "");
        local_->PostTask(task);
        return task.GetId();
    };
    const Id mine = post("YNX_Q", core_.AgentId());
    const Id theirs = post("YNX_Q", "other-agent");
    const Id later = post("YNX_Q", core_.AgentId());
    const Id first = post("YNX_Flow", core_.AgentId(), 77);
    const Id second = post("YNX_Flow", core_.AgentId(), 77);
    const std::string agent = core_.AgentId();

    struct Case {
        std::string query;
        std::vector<Id> ids;
    };
    // Without executorId the other agent's task is included. res-2 matches nothing, and no task is
    // started yet. Ascending updatedAt with limit 1 over all five tasks gives the first one
    // posted. Descending enqueuedAt lists the tasks in reverse order of posting.
    const Case cases[] = {
        {"state=enqueued&lod=full&queue=YNX_Q", {mine, theirs, later}},
        {"state=enqueued&lod=full&queue=YNX_Q&executorId=" + agent, {mine, later}},
        {"state=enqueued&lod=full&queue=YNX_Q&executorId=" + agent + "&resourceId=res-1", {mine, later}},
        {"state=enqueued&lod=full&queue=YNX_Q&resourceId=res-2", {}},
        {"state=started&lod=full&queue=YNX_Q", {}},
        {"order=asc(updatedAt)&limit=1", {mine}},
        {"queue=YNX_Q&order=desc(enqueuedAt)", {later, theirs, mine}},
        {"workflowId=77&order=desc(enqueuedAt)", {second, first}},
    };
    for (const auto& c : cases) {
        std::vector<Id> ids;
        for (const auto& task : local_->GetTasks(c.query)) {
            ids.push_back(task->GetId());
        }
        EXPECT_EQ(ids, c.ids) << c.query;
    }
}

TEST_F(TaskServiceRoundTrip, HeartbeatAnswers) {
    struct Case {
        const char* name;
        std::function<void(DevCore&, Id)> arrange;
        bool mustCancel;
        bool notFound;
        bool conflict;
    };
    // Every outcome other than a running task sets mustCancel. A removed task or a scripted 404
    // also sets notFound, and a requeued task or a scripted 409 also sets conflict.
    const Case cases[] = {
        {"running", [](DevCore&, Id) {}, false, false, false},
        {"cancelled on the service", [](DevCore& core, Id id) { core.Tasks().CancelTask(id); }, true, false, false},
        {"forgotten by the service", [](DevCore& core, Id id) { core.Tasks().RemoveTask(id); }, true, true, false},
        {"requeued by the service", [](DevCore& core, Id id) { core.Tasks().RequeueTask(id); }, true, false, true},
        {"scripted 404",
         [](DevCore& core, Id) { core.SetAnswer("POST", kHeartbeats, 404, R"({"error":"gone"})", 1); }, true, true,
         false},
        {"scripted 409", [](DevCore& core, Id) { core.SetAnswer("POST", kHeartbeats, 409, "", 1); }, true, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case enqueues and consumes its own task and removes it at the end, so the next
        // Consume on the same queue finds only the new task.
        const Id id = Enqueue("YNX_Beat");
        ASSERT_TRUE(Consume("YNX_Beat"));
        c.arrange(core_, id);
        const Heartbeat beat = local_->PostHeartbeat(id);
        EXPECT_EQ(beat.taskId, id);
        EXPECT_EQ(beat.mustCancel, c.mustCancel);
        EXPECT_EQ(beat.notFound, c.notFound);
        EXPECT_EQ(beat.conflict, c.conflict);
        EXPECT_TRUE(beat.resolvedBlockers.empty());
        Tasks().RemoveTask(id);
    }
}

TEST_F(TaskServiceRoundTrip, RequeuedTaskRefusesTheFormerExecutorsReportsAndCanBeTakenAgain) {
    const Id id = Enqueue("YNX_Requeue");
    ASSERT_TRUE(Consume("YNX_Requeue"));
    // After the requeue, the former executor still holds the task but the service no longer counts
    // it as assigned to them.
    ASSERT_TRUE(Tasks().RequeueTask(id));

    // The completion's 409 is "already closed or requeued": logged, no failure.
    EXPECT_NO_THROW(local_->PutTaskCompleted(id, ExecutionResult(ErrorCode::ok, NoError(), ""), {}));
    // The refused completion is logged once and changes nothing on the service.
    EXPECT_EQ(log_.Count("TMSProxy", "Unable to complete task " + std::to_string(id)), 1u);
    EXPECT_EQ(core_.TaskState(id), "enqueued");
    try {
        // A start report for the requeued task is refused too, but unlike completion it surfaces
        // as a ServiceException with code InternalError.
        local_->PutTaskStarted(id);
        ADD_FAILURE() << "started a task that is back in its queue";
    } catch (const ServiceException::Exception& e) {
        EXPECT_EQ(e.Code(), ServiceException::InternalError);
    }

    const auto again = Consume("YNX_Requeue");
    ASSERT_TRUE(again);
    // Taking the task again raises its assign count to 2, and the completion from the new
    // assignment is accepted. The count of 1 completion shows the refused one was never recorded.
    EXPECT_EQ(again->GetAssignCount(), 2);
    local_->PutTaskCompleted(id, ExecutionResult(ErrorCode::ok, NoError(), ""), {});
    EXPECT_EQ(core_.TaskState(id), "completed");
    EXPECT_EQ(Tasks().Task(id)->completions, 1);
}

TEST_F(TaskServiceRoundTrip, TaskThatUsedAllItsAssignmentsStaysInItsQueue) {
    TaskService::NewTask spec;
    spec.queue = "YNX_Limited";
    spec.maxAssignCount = 1;
    // With maxAssignCount 1, the requeued task has used its only assignment, so a poll returns
    // nothing. The task still lists as enqueued with both counts at 1.
    const Id id = core_.EnqueueTask(spec);
    ASSERT_TRUE(Consume("YNX_Limited"));
    Tasks().RequeueTask(id);
    EXPECT_TRUE(local_->ConsumeTasks({"YNX_Limited"}, 1, 0).empty());
    const auto pending = local_->GetTasks("state=enqueued&lod=full&queue=YNX_Limited");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]->GetAssignCount(), 1);
    EXPECT_EQ(pending[0]->GetMaxAssignCount(), 1);
}

TEST_F(TaskServiceRoundTrip, ActivityRoundTrip) {
    const Id taskId = Enqueue("YNX_Act");
    ASSERT_TRUE(Consume("YNX_Act"));

    // The context map is stored as a JSON object, as GetContext shows further down.
    Activity activity("wait for standby", taskId, {true, 200}, {{"phase", "standby"}});
    local_->PostActivity(activity);
    ASSERT_GT(activity.GetId(), 0);
    EXPECT_FALSE(activity.GetUUID().empty());
    EXPECT_EQ(activity.GetService(), local_);

    // A successful start is expected to return false, with IsStarted then true.
    EXPECT_FALSE(activity.SetStarted());
    EXPECT_TRUE(activity.IsStarted());
    activity.SetProgress(120);
    EXPECT_EQ(activity.GetProgress().current, 120);
    activity.AddWarning(Err::DomainError("standby", "slow", "took long"));
    // Both the warning code and the warning added before completion end up in the stored result.
    activity.SetCompleted(ErrorCode::warning, NoError(), "");
    EXPECT_TRUE(activity.IsCompleted());

    const auto views = Tasks().Activities(taskId);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].id, activity.GetId());
    EXPECT_EQ(views[0].type, "wait for standby");
    EXPECT_EQ(views[0].state, "completed");
    EXPECT_EQ(views[0].progress, 120u);
    // The posted body refers to the task under the lowercase key "taskid".
    EXPECT_NE(views[0].postedBody.find(R"("taskid":)" + std::to_string(taskId)), std::string::npos);
    EXPECT_NE(views[0].result.find(R"("code":"warning")"), std::string::npos);
    EXPECT_NE(views[0].result.find(R"("warnings":[)"), std::string::npos);

    const auto listed = local_->GetTaskActivities(taskId);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->GetId(), activity.GetId());
    EXPECT_EQ(listed[0]->GetState(), State::completed);
    EXPECT_EQ(listed[0]->GetContext(), R"({"phase":"standby"})");

    // A second completion is refused by the service and only logged.
    EXPECT_NO_THROW(local_->PutActivityCompleted(activity.GetId(), ExecutionResult(ErrorCode::ok, NoError(), ""), {}));
    EXPECT_EQ(log_.Count("TMSProxy", "because it is already completed"), 1u);

    // Activities of a task the service does not know: not found, no failure.
    EXPECT_TRUE(local_->GetTaskActivities(taskId + 1000).empty());
}

TEST_F(TaskServiceRoundTrip, BlockersAreResolvedThroughHeartbeatsAndDeleted) {
    const Id taskId = Enqueue("YNX_Block");
    const auto task = Consume("YNX_Block");
    ASSERT_TRUE(task);
    Activity activity("install", taskId, {}, {});
    local_->PostActivity(activity);
    ASSERT_FALSE(activity.SetStarted());

    // The activity's blocker carries the activity id, while the task's own blocker has activityId
    // -1. The service lists them in the order they were added.
    const auto ofActivity = activity.AddBlocker("disk full");
    ASSERT_TRUE(ofActivity);
    const auto ofTask = task->Blockers().AddBlocker(Blocker("reboot pending", taskId, -1));
    ASSERT_TRUE(ofTask);
    EXPECT_GT(ofActivity->GetId(), 0);
    EXPECT_FALSE(ofActivity->GetUUID().empty());
    auto views = Tasks().Blockers(taskId);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].activityId, activity.GetId());
    EXPECT_EQ(views[0].issue, "disk full");
    EXPECT_EQ(views[1].activityId, -1);

    // Nothing resolved yet; then a solution arrives on the service side.
    EXPECT_TRUE(local_->PostHeartbeat(taskId).resolvedBlockers.empty());
    // The solution is posted on the service side, and the next heartbeat reports that one blocker
    // as resolved.
    local_->PutSolution(ofActivity->GetId(), R"({"freed": "2GB"})");
    const Heartbeat beat = local_->PostHeartbeat(taskId);
    ASSERT_EQ(beat.resolvedBlockers.size(), 1u);
    EXPECT_EQ(beat.resolvedBlockers[0]->GetId(), ofActivity->GetId());
    EXPECT_TRUE(beat.resolvedBlockers[0]->IsResolved());

    // Both lists are handed the same resolved blockers, and each resolves only its own, so the
    // task's blocker stays open. The stored solution comes back with its whitespace removed.
    activity.ResolveBlockers(beat.resolvedBlockers);
    task->Blockers().ResolveBlockers(beat.resolvedBlockers);
    EXPECT_TRUE(ofActivity->IsResolved());
    EXPECT_EQ(ofActivity->GetSolution(), R"({"freed":"2GB"})");
    EXPECT_FALSE(ofTask->IsResolved());

    // DeleteResolvedBlockers returns how many it deleted and marks them deleted on the service. A
    // deleted blocker no longer appears in heartbeats, and the unresolved one is kept.
    EXPECT_EQ(activity.DeleteResolvedBlockers(), 1u);
    EXPECT_EQ(task->Blockers().DeleteResolvedBlockers(), 0u);
    EXPECT_TRUE(activity.GetBlockers().empty());
    views = Tasks().Blockers(taskId);
    EXPECT_TRUE(views[0].deleted);
    EXPECT_FALSE(views[1].deleted);
    EXPECT_TRUE(local_->PostHeartbeat(taskId).resolvedBlockers.empty());
}

TEST_F(TaskServiceRoundTrip, WorkflowRoundTrip) {
    Workflow workflow("devcore.flow", "flow-uuid-1");
    // Posting a workflow also marks it started.
    local_->PostWorkflow(workflow);
    ASSERT_GT(workflow.GetId(), 0);
    EXPECT_TRUE(workflow.IsStarted());

    local_->PutWorkflowProgress(workflow.GetId(), 30);
    const auto found = local_->GetWorkflows("uuid=flow-uuid-1");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->GetId(), workflow.GetId());
    EXPECT_EQ(found[0]->GetProgress().current, 30);
    EXPECT_TRUE(local_->GetWorkflows("uuid=other").empty());

    local_->PutWorkflowCompleted(workflow.GetId(), ExecutionResult(ErrorCode::ok, NoError(), ""), {});
    const auto read = local_->GetWorkflow(workflow.GetId());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetState(), State::completed);
    // An unknown workflow id reads back as empty instead of throwing.
    EXPECT_FALSE(local_->GetWorkflow(workflow.GetId() + 1000));
}

// The control calls a script or a shell uses, over HTTP.
TEST(DevCoreTaskControl, EnqueueCancelResolveAndStateOverHttp) {
    Kzp::Test::LogCapture log;
    DevCore core;
    // The control routes are called without any Authorization header, unlike the service routes
    // checked at the end.
    const auto post = [&](const std::string& path, const std::string& body) {
        return Kzp::Test::DevCoreCall(core.ApiPort(), "POST", path, body);
    };
    // The argument object is stored as compact JSON text, and the uuid can be found in the control
    // state listing.
    const auto enqueued = post("/control/tasks/enqueue", R"({"queue":"x#Q","argument":{"k":[1,2]},"uuid":"u-1"})");
    ASSERT_EQ(enqueued.status, 200u) << enqueued.body;
    rapidjson::Document answer;
    answer.Parse(enqueued.body.c_str());
    ASSERT_TRUE(answer.IsObject() && answer.HasMember("id") && answer["id"].IsInt64());
    const Id id = answer["id"].GetInt64();
    EXPECT_EQ(core.TaskState(id), "enqueued");
    EXPECT_EQ(core.Tasks().Task(id)->argument, R"({"k":[1,2]})");

    // Cancelling sets mustCancel on the task. An unknown task or blocker id gets 404, and an
    // enqueue request without a queue gets 400.
    EXPECT_EQ(post("/control/tasks/cancel", R"({"id":)" + std::to_string(id) + "}").status, 200u);
    EXPECT_TRUE(core.Tasks().Task(id)->mustCancel);
    EXPECT_EQ(post("/control/tasks/cancel", R"({"id":999999})").status, 404u);
    EXPECT_EQ(post("/control/tasks/enqueue", R"({"type":"no queue"})").status, 400u);
    EXPECT_EQ(post("/control/tasks/resolve", R"({"blockerId":999999})").status, 404u);

    const auto state = Kzp::Test::DevCoreCall(core.ApiPort(), "GET", "/control/tasks");
    ASSERT_EQ(state.status, 200u);
    EXPECT_NE(state.body.find(R"("uuid":"u-1")"), std::string::npos);
    EXPECT_NE(state.body.find(R"("queue":"x#Q")"), std::string::npos);

    // Malformed requests of a client are refused, not guessed at.
    struct Bad {
        const char* method;
        std::string target;
        std::string body;
    };
    // Each request is sent with a valid token, so a 400 reflects the request itself and not
    // missing authorization. The bad requests are: a timeout without a unit, a negative or huge
    // timeout, queues given as a string, a task without a queue, a body that is not JSON, a state
    // name in the wrong case, a progress value that is not a number, and a completion body that is
    // an array.
    const Bad bad[] = {
        {"POST", kConsumers, R"({"queues":["q"],"qos":1,"timeout":"5"})"},
        {"POST", kConsumers, R"({"queues":["q"],"qos":1,"timeout":"-1s"})"},
        {"POST", kConsumers, R"({"queues":["q"],"qos":1,"timeout":"99999999999999s"})"},
        {"POST", kConsumers, R"({"queues":"q","qos":1})"},
        {"POST", kBase + "/tasks", R"({"type":"t"})"},
        {"POST", kBase + "/tasks", "not json"},
        {"GET", kBase + "/tasks?state=Started", ""},
        {"PUT", kBase + "/tasks/" + std::to_string(id) + "/progress?value=x", ""},
        {"PUT", kBase + "/tasks/" + std::to_string(id) + "/completed", "[1]"},
    };
    for (const auto& b : bad) {
        const auto reply = Kzp::Test::DevCoreCall(core.ApiPort(), b.method, b.target, b.body,
                                                  {{"Authorization", "Bearer " + core.CurrentToken()}});
        EXPECT_EQ(reply.status, 400u) << b.method << " " << b.target << " " << b.body;
    }

    // The service's own routes want the agent's bearer token.
    EXPECT_EQ(Kzp::Test::DevCoreCall(core.ApiPort(), "GET", kBase + "/tasks/" + std::to_string(id)).status, 401u);
    const auto read = Kzp::Test::DevCoreCall(core.ApiPort(), "GET", kBase + "/tasks/" + std::to_string(id) + "?lod=full",
                                        {}, {{"Authorization", "Bearer " + core.CurrentToken()}});
    EXPECT_EQ(read.status, 200u);
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr
