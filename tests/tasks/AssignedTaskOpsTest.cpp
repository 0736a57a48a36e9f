/*
 * Tests AssignedTask, Workflow and the heartbeat timer against a real Service whose requests go to
 * a ScriptedSender that records them and answers with scripted replies, with log lines captured
 * for checks. The tests drive the task through start, progress, completion, cancellation,
 * activities, blockers and heartbeats, checking what is sent, what is logged and the state left
 * after accepted, conflicting and refused answers. Timer tests run under a manual virtual clock:
 * each waits until the timer thread is blocked, advances the time and then polls with Eventually
 * for the callback. The last tests race a worker thread against heartbeat resolution and
 * cancellation to check that a flag is never seen before the data it goes with.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "ScriptedSender.h"
#include "Timing.h"
#include "VirtualWaitClock.h"
#include "tasks/AssignedTask.h"
#include "tasks/Service.h"
#include "tasks/Timer.h"
#include "tasks/Workflow.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

using Fakes::Reply;
using Test::LogCapture;
using Test::ScopedVirtualClock;
using Test::VirtualWaitClock;
using namespace std::chrono_literals;

// Builds an error with empty domain and code and calls SetObject on it; tests pass it as the error
// argument of SetCompleted.
Err::DomainError NoError() {
    Err::DomainError error("", "");
    error.SetObject();
    return error;
}

class AssignedTaskOpsTest : public ::testing::Test {
protected:
    // Builds task 42 bound to the fixture's service. MarkStarted sets the started state locally
    // without a request, unlike SetStarted.
    std::shared_ptr<AssignedTask> MakeTask(bool started) {
        Task task;
        task.SetId(42);
        task.SetUUID("u-42");
        auto assigned = std::make_shared<AssignedTask>(std::move(task), service_);
        if (started) {
            assigned->MarkStarted();
        }
        return assigned;
    }
    // Counts recorded requests to one exact target, including query-less targets such as the
    // completion and heartbeat ones below.
    std::size_t Sent(const std::string& target) const {
        std::size_t count = 0;
        for (const auto& request : sender_.Requests()) {
            count += request.target == target ? 1 : 0;
        }
        return count;
    }

    static constexpr const char* kCompleted = "/api/task_manager/v2/tasks/42/completed";
    static constexpr const char* kHeartbeats = "/api/task_manager/v2/heartbeats";

    LogCapture log_;
    Fakes::ScriptedSender sender_;
    std::shared_ptr<Service> service_ =
        std::make_shared<Service>([] { return std::string("tok"); }, sender_.AsSender(), std::vector<std::string>{});
};

TEST_F(AssignedTaskOpsTest, ProgressIsSentOnlyBetweenStartAndCompletion) {
    auto task = MakeTask(false);
    // Before a start no progress request is made.
    task->SetProgress(10);
    EXPECT_EQ(sender_.Count(), 0u);

    sender_.SetDefault({204});
    // The 204 default answers the start, progress and completion requests below.
    task->SetStarted();
    ASSERT_TRUE(task->IsStarted());
    task->SetProgress(70000);
    EXPECT_EQ(sender_.Last().target, "/api/task_manager/v2/tasks/42/progress?value=70000");
    // The request carries 70000, while the stored value is expected to be 4464, which is 70000 −
    // 65536.
    EXPECT_EQ(task->GetCurrentProgress(), 4464);

    task->SetCompleted(ErrorCode::ok, NoError(), "");
    const auto before = sender_.Count();
    task->SetProgress(80);
    // After completion both progress and a second completion are dropped without a request.
    task->SetCompleted(ErrorCode::ok, NoError(), "");
    EXPECT_EQ(sender_.Count(), before);
}

TEST_F(AssignedTaskOpsTest, StartRefusedLeavesTaskUnstarted) {
    auto task = MakeTask(false);
    // A 500 answer to the start leaves the task unstarted and logs an error.
    sender_.Queue({500, "down"});
    task->SetStarted();
    EXPECT_FALSE(task->IsStarted());
    EXPECT_TRUE(log_.Has("Task", error, "Failed to set started task. "));
}

TEST_F(AssignedTaskOpsTest, CompletionOutcomes) {
    struct Case {
        const char* name;
        unsigned status;
        bool completed;
    };
    // A 409 answer to completion is treated as done, like 204; only 503 leaves the task started.
    const Case cases[] = {{"accepted", 204, true}, {"conflict counts as done", 409, true},
                          {"unavailable", 503, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = MakeTask(true);
        // An activity in state "started" is added first so the test can see it follow the task's
        // outcome.
        sender_.Queue({201, R"({"id":7,"uuid":"a-7","type":"Step","state":"started"})"});
        auto added = task->AddActivity("Step", {});
        ASSERT_TRUE(added.activity);
        // This reply answers the completion request.
        sender_.Queue({c.status, ""});
        task->SetCompleted(ErrorCode::error, Err::DomainError("D", "C", ""), "payload");
        EXPECT_EQ(task->IsCompleted(), c.completed);
        EXPECT_EQ(task->IsStarted(), !c.completed);
        // The activity is completed exactly when the task is, and the execution result exists only
        // then.
        EXPECT_EQ(added.activity->IsCompleted(), c.completed);
        EXPECT_EQ(task->GetExecutionResult() != nullptr, c.completed);
    }
    // The 503 case logs the reason phrase after the fixed prefix.
    EXPECT_TRUE(log_.Has("Task", error, "Failed to complete the task. Service Unavailable"));
}

// A refusal's body comes from the service: a forged line or terminal escape
// in it must not reach the log as it is, nor a body of any size.
TEST_F(AssignedTaskOpsTest, CompletionFailureBodyIsLoggedCleanedAndCapped) {
    auto task = MakeTask(true);
    // The raw body is 19 bytes of text with CR, LF and DEL, followed by 5000 'y' bytes.
    sender_.Queue({500, "no\r\n[error] forged\x7f" + std::string(5000, 'y')});
    task->SetCompleted(ErrorCode::ok, NoError(), "");
    ASSERT_FALSE(task->IsCompleted());
    const auto lines = log_.Matching("Task", "Failed to complete the task. ");
    ASSERT_EQ(lines.size(), 1u);
    // 54 bytes of escaped head, then as many of the body's bytes as fit in 4096.
    EXPECT_THAT(lines[0].message,
                ::testing::EndsWith("Failed to complete the task. Internal Server Error:\\x0ano\\x0d\\x0a[error] forged\\x7f" +
                                    std::string(4096 - 54, 'y') + "... (958 more bytes)"));
}

TEST_F(AssignedTaskOpsTest, CompletionCarriesWarningsAndIsSentOnce) {
    auto task = MakeTask(true);
    // Warnings added before completion are carried in its body.
    task->AddWarning(Err::DomainError("W", "Careful", ""));
    sender_.SetDefault({204});
    task->SetCompleted(ErrorCode::warning, NoError(), "p");
    task->SetCompleted(ErrorCode::ok, NoError(), "again");
    // The second completion, with another code and payload, sends nothing, so the last body is the
    // first one's.
    ASSERT_EQ(Sent(kCompleted), 1u);
    EXPECT_THAT(sender_.Last().body, ::testing::HasSubstr("\"warnings\":[{\"domain\":\"W\",\"code\":\"Careful\""));
    EXPECT_THAT(sender_.Last().body, ::testing::HasSubstr("\"code\":\"warning\""));
}

TEST_F(AssignedTaskOpsTest, UnstartedTaskIsNeverCompleted) {
    auto task = MakeTask(false);
    // Completion needs a started task; an unstarted one sends nothing and stays incomplete.
    task->SetCompleted(ErrorCode::ok, NoError(), "");
    EXPECT_EQ(sender_.Count(), 0u);
    EXPECT_FALSE(task->IsCompleted());
}

TEST_F(AssignedTaskOpsTest, FirstCancelReasonStays) {
    auto task = MakeTask(true);
    // The first reason is kept; a later call only logs the attempt and a warning naming the stored
    // reason.
    task->SetCanceled(AssignedTask::BY_USER);
    task->SetCanceled(AssignedTask::ON_SERVICE_STOP);
    EXPECT_EQ(task->GetCancelReason(), AssignedTask::BY_USER);
    EXPECT_TRUE(log_.Has("Task", info, "Marking task (42) as cancelled with reason: ON_SERVICE_STOP"));
    EXPECT_TRUE(log_.Has("Task", warning, "Task is already cancelled with cancel reason: BY_USER"));
    // A value outside the known reasons throws out_of_range, and cancellation never sends a
    // request.
    EXPECT_THROW(task->SetCanceled(static_cast<AssignedTask::TaskCancelReason>(7)), std::out_of_range);
    EXPECT_EQ(sender_.Count(), 0u);
}

TEST_F(AssignedTaskOpsTest, RefusedActivityIsNotKept) {
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> error;
        std::optional<std::int32_t> code;
    };
    // A 401 gives the "Not authorized" text and service code 2; a 201 whose body is not JSON gives
    // an "Invalid json" error and no service code.
    const Case cases[] = {
        {"not authorized", {401, "no"}, std::string("Not authorized"), 2},
        {"answer is not JSON", {201, "<html>"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = MakeTask(true);
        sender_.Queue(c.reply);
        const auto result = task->AddActivity("Step", {{"k", "v"}});
        EXPECT_FALSE(result.activity);
        ASSERT_TRUE(result.error.has_value());
        if (c.error) {
            EXPECT_EQ(*result.error, *c.error);
        } else {
            EXPECT_THAT(*result.error, ::testing::HasSubstr("Invalid json"));
        }
        EXPECT_EQ(result.serviceErrorCode, c.code);
        // In both cases the refused activity is left out of the task's list.
        EXPECT_TRUE(task->GetActivities(false).empty());
    }
}

TEST_F(AssignedTaskOpsTest, RefreshedActivitiesReplaceTheList) {
    auto task = MakeTask(true);
    sender_.Queue({201, R"({"id":7,"uuid":"a-7","type":"Step"})"});
    ASSERT_TRUE(task->AddActivity("Step", {}).activity);
    // Refreshing replaces the list: the earlier activity 7 is gone and only 8 and 9 remain, in the
    // order given.
    sender_.Queue({200, R"({"items":[{"id":8,"uuid":"a-8","type":"X"},{"id":9,"uuid":"a-9","type":"Y"}]})"});
    auto activities = task->GetActivities(true);
    ASSERT_EQ(activities.size(), 2u);
    EXPECT_EQ(activities[0]->GetId(), 8);
    EXPECT_EQ(activities[1]->GetId(), 9);

    // A 404 on refresh gives an empty list, while a 500 throws.
    sender_.Queue({404, ""});
    EXPECT_TRUE(task->GetActivities(true).empty());
    sender_.Queue({500, ""});
    EXPECT_THROW(task->GetActivities(true), ServiceException::Exception);
}

TEST_F(AssignedTaskOpsTest, BlockersOfTaskAndActivitiesTogether) {
    auto task = MakeTask(true);
    sender_.Queue({201, R"({"id":1,"uuid":"b-1","taskId":42,"issue":"disk"})"});
    // The task's own blocker; the one added below through the activity is listed after it by the
    // task.
    ASSERT_TRUE(task->AddBlocker("disk"));
    sender_.Queue({201, R"({"id":7,"uuid":"a-7","type":"Step"})"});
    auto activity = task->AddActivity("Step", {}).activity;
    ASSERT_TRUE(activity);
    sender_.Queue({201, R"({"id":2,"uuid":"b-2","taskId":42,"activityId":7,"issue":"net"})"});
    ASSERT_TRUE(activity->AddBlocker("net"));
    ASSERT_EQ(task->GetBlockers().size(), 2u);
    EXPECT_EQ(task->GetBlockers()[1]->GetIssue(), "net");

    // A heartbeat resolves the activity's blocker; deleting resolved ones reaches it.
    sender_.Queue({200, R"({"mustCancel":false,"resolvedBlockers":[{"id":2,"uuid":"b-2","taskId":42,"issue":"net"}]})"});
    // The heartbeat answer resolves blocker 2, which belongs to the activity, so the task reaches
    // activity blockers when resolving too.
    task->MakeHeartbeat();
    sender_.Queue({204, ""});
    // Only the resolved blocker is deleted, by its id.
    EXPECT_EQ(task->DeleteResolvedBlockers(), 1u);
    EXPECT_EQ(sender_.Last().target, "/api/task_manager/v2/blockers/2");
}

TEST_F(AssignedTaskOpsTest, HeartbeatAnswers) {
    struct Case {
        const char* name;
        Reply reply;
        bool cancelled;
        bool notFound;
        bool conflict;
        std::int64_t taskId;
    };
    // 404 and 409 both mean cancellation, each with its own flag; a 503 leaves taskId at -1 and
    // logs an error.
    const Case cases[] = {
        {"alive", {200, R"({"mustCancel":false})"}, false, false, false, 42},
        {"cancelled by user", {200, R"({"mustCancel":true})"}, true, false, false, 42},
        {"not found", {404, ""}, true, true, false, 42},
        {"conflict", {409, ""}, true, false, true, 42},
        {"unavailable", {503, ""}, false, false, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = MakeTask(true);
        // A reason is stored first so the test can see which answers overwrite it with BY_USER.
        task->SetCanceled(AssignedTask::ON_SERVICE_STOP);
        sender_.Queue(c.reply);
        const Heartbeat heartbeat = task->MakeHeartbeat();
        EXPECT_EQ(heartbeat.mustCancel, c.cancelled);
        EXPECT_EQ(heartbeat.notFound, c.notFound);
        EXPECT_EQ(heartbeat.conflict, c.conflict);
        EXPECT_EQ(heartbeat.taskId, c.taskId);
        // The service's cancellation replaces the reason stored before.
        EXPECT_EQ(task->GetCancelReason(), c.cancelled ? AssignedTask::BY_USER : AssignedTask::ON_SERVICE_STOP);
    }
    EXPECT_TRUE(log_.Has("Task", error, "Failed to make heartbeat. Service Unavailable"));
    EXPECT_TRUE(log_.Has("Task", info, "Task (42) was cancelled by user"));
}

TEST_F(AssignedTaskOpsTest, UnstartedTaskSendsNoHeartbeat) {
    auto task = MakeTask(false);
    // An unstarted task sends no heartbeat: the result has taskId -1 and starting the timer makes
    // no request.
    EXPECT_EQ(task->MakeHeartbeat().taskId, -1);
    task->HeartbeatEvery(1s, nullptr);
    EXPECT_EQ(sender_.Count(), 0u);
}

TEST_F(AssignedTaskOpsTest, WorkflowReportsOnlyWhileBoundAndOpen) {
    // An unbound workflow makes no request and SetProgress does not throw.
    Workflow workflow("Deploy", "w-1");
    workflow.SetId(9);
    workflow.SetProgress(5);
    EXPECT_EQ(sender_.Count(), 0u);

    workflow.Bind(service_);
    // Unlike AssignedTask, a refused workflow request throws and the stored progress stays at 0.
    sender_.Queue({500, ""});
    EXPECT_THROW(workflow.SetProgress(50), ServiceException::Exception);
    EXPECT_EQ(workflow.GetProgress().current, 0);
    sender_.Queue({204, ""});
    workflow.SetProgress(70000);
    EXPECT_EQ(workflow.GetProgress().current, 4464);

    workflow.AddWarning(Err::DomainError("W", "Late", ""));
    // A 409 here is a failure that throws and leaves the workflow open, unlike the task's
    // completion.
    sender_.Queue({409, ""});
    EXPECT_THROW(workflow.SetCompleted(ErrorCode::ok, NoError(), ""), ServiceException::Exception);
    EXPECT_FALSE(workflow.IsCompleted());
    sender_.Queue({204, ""});
    workflow.SetCompleted(ErrorCode::ok, NoError(), "done");
    EXPECT_EQ(sender_.Last().target, "/api/task_manager/v2/workflows/9/completed");
    EXPECT_THAT(sender_.Last().body, ::testing::HasSubstr("\"code\":\"Late\""));
    EXPECT_TRUE(workflow.IsCompleted());
    // After completion the workflow still reports started, and later progress and completion are
    // dropped.
    EXPECT_TRUE(workflow.IsStarted());
    const auto sent = sender_.Count();
    workflow.SetProgress(90);
    workflow.SetCompleted(ErrorCode::ok, NoError(), "");
    EXPECT_EQ(sender_.Count(), sent);
}

using Kzp::Test::Eventually;

// Timer tests run under a manual virtual clock, so time moves only when a test calls Advance.
class HeartbeatTimerTest : public AssignedTaskOpsTest {
protected:
    // Records the virtual time of every callback.
    std::function<void(const Heartbeat&)> Recorder(std::vector<std::chrono::seconds>& times) {
        // Appends the elapsed virtual seconds under the fixture mutex, because the timer thread
        // writes while the test reads.
        return [this, &times](const Heartbeat&) {
            std::lock_guard lock(mutex_);
            times.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_->Elapsed()));
        };
    }
    std::size_t Size(const std::vector<std::chrono::seconds>& times) {
        std::lock_guard lock(mutex_);
        return times.size();
    }

    ScopedVirtualClock clock_{VirtualWaitClock::Mode::Manual};
    std::mutex mutex_;
};

TEST_F(HeartbeatTimerTest, BeatsOnePeriodApartAndStopWithCompletion) {
    auto task = MakeTask(true);
    sender_.SetDefault({200, R"({"mustCancel":false})"});
    std::vector<std::chrono::seconds> times;
    task->HeartbeatEvery(5s, Recorder(times));
    // Waits until the timer thread is blocked on the clock; advancing before that could slip past
    // its wait.
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    // Split into 4s and 1s so the callback must not fire before the full 5s period.
    clock_->Advance(4s);
    clock_->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return Size(times) == 1; }));
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(3s);
    clock_->Advance(2s);
    ASSERT_TRUE(Eventually([&] { return Size(times) == 2; }));
    // Each beat comes one period after the last, at virtual seconds 5 and 10, each with one
    // heartbeat request.
    EXPECT_THAT(times, ::testing::ElementsAre(5s, 10s));
    EXPECT_EQ(Sent(kHeartbeats), 2u);

    sender_.SetDefault({204});
    task->SetCompleted(ErrorCode::ok, NoError(), "");
    // With the task completed, 60 more seconds bring no further heartbeat.
    clock_->Advance(60s);
    EXPECT_EQ(Sent(kHeartbeats), 2u);
}

TEST_F(HeartbeatTimerTest, SecondCallReplacesTheTimer) {
    auto task = MakeTask(true);
    sender_.SetDefault({200, R"({"mustCancel":false})"});
    std::vector<std::chrono::seconds> first;
    std::vector<std::chrono::seconds> second;
    task->HeartbeatEvery(2s, Recorder(first));
    // The 3s timer replaces the 2s one, so at 2s nothing fires and at 3s only the second records.
    task->HeartbeatEvery(3s, Recorder(second));
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(2s);
    clock_->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return Size(second) == 1; }));
    EXPECT_THAT(second, ::testing::ElementsAre(3s));
    EXPECT_TRUE(first.empty());
}

TEST_F(HeartbeatTimerTest, FailedCompletionStillStopsTheTimer) {
    auto task = MakeTask(true);
    sender_.SetDefault({200, R"({"mustCancel":false})"});
    task->HeartbeatEvery(1s, nullptr);
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    // From here every request, the completion included, gets 503.
    sender_.SetDefault({503, ""});
    task->SetCompleted(ErrorCode::ok, NoError(), "");
    EXPECT_FALSE(task->IsCompleted());
    clock_->Advance(10s);
    // Sent counts requests whatever their answer, so zero means the timer stopped even though
    // completion was refused.
    EXPECT_EQ(Sent(kHeartbeats), 0u);
}

TEST_F(HeartbeatTimerTest, ThrowingCallbackRunsAgainAtItsNextPeriodOnly) {
    auto task = MakeTask(true);
    sender_.SetDefault({200, R"({"mustCancel":false})"});
    std::vector<std::chrono::seconds> times;
    auto record = Recorder(times);
    // The callback records and then throws, to show the timer logs the exception and keeps its
    // schedule.
    task->HeartbeatEvery(5s, [&](const Heartbeat& heartbeat) {
        record(heartbeat);
        throw std::runtime_error("module broke");
    });
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(5s);
    ASSERT_TRUE(Eventually([&] { return Size(times) >= 1; }));
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(5s);
    // The second run comes at 10s, one full period after the first, not right after the throw.
    ASSERT_TRUE(Eventually([&] { return Size(times) >= 2; }));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(times[0], 5s);
    EXPECT_EQ(times[1], 10s);
    EXPECT_TRUE(log_.Has("Timer", error, "Unexpected exception in scheduling thead: module broke"));
}

TEST_F(HeartbeatTimerTest, DestroyingTheTaskStopsItsTimer) {
    auto task = MakeTask(true);
    sender_.SetDefault({200, R"({"mustCancel":false})"});
    task->HeartbeatEvery(1s, nullptr);
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    // Releases the test's only pointer to the task; no heartbeat may follow.
    task.reset();
    clock_->Advance(5s);
    EXPECT_EQ(Sent(kHeartbeats), 0u);
}

TEST(TruneTimerTest, DueTasksRunInDueOrder) {
    ScopedVirtualClock clock(VirtualWaitClock::Mode::Manual);
    std::mutex mutex;
    std::vector<std::string> order;
    auto record = [&](const std::string& name) {
        std::lock_guard lock(mutex);
        order.push_back(name);
    };
    {
        // Two jobs on one timer: at 3s virtual, the 2s job has run once at 2s and the 3s job once
        // at 3s, and the 2s job is not due again until 4s.
        Trune::Timer timer;
        timer.schedule_every(3s, [&] { record("three"); });
        timer.schedule_every(2s, [&] { record("two"); });
        ASSERT_TRUE(clock->AwaitWaiters(1));
        // One step of 3s passes both due times, so the order shows the timer ran the earlier one
        // first.
        clock->Advance(3s);
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard lock(mutex);
            return order.size() == 2;
        }));
    }
    // The inner block ends the timer's lifetime before the order is read.
    EXPECT_THAT(order, ::testing::ElementsAre("two", "three"));
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr

namespace Zembrix::Kzp::Tmgr {
namespace {

// The worker that added a blocker watches the very object it got back while
// the heartbeat thread resolves it and a clean-up deletes it.
TEST_F(AssignedTaskOpsTest, AddedBlockerIsWatchedWhileTheHeartbeatResolvesIt) {
    auto task = MakeTask(true);
    sender_.Queue({201, R"({"id":1,"uuid":"b-1","taskId":42,"issue":"disk"})"});
    const auto watched = task->AddBlocker("disk");
    ASSERT_TRUE(watched);
    // The answer resolves blocker 1 with a JSON object solution, which the entry stores as the
    // object's text.
    sender_.Queue({200, R"({"mustCancel":false,"resolvedBlockers":[{"id":1,"uuid":"b-1","taskId":42,)"
                        R"("issue":"disk","solution":{"action":"freed"}}]})"});
    // Later requests, including the deletion, get 204.
    sender_.SetDefault({204, ""});

    // Each look is one copy, so that resolved without its solution would show.
    auto watch = [&](std::function<void()> heartbeatThread, std::function<bool(const Blocker&)> until) {
        std::thread other(std::move(heartbeatThread));
        const bool reached = Kzp::Test::Eventually(
            [&] {
                const Blocker seen = *watched;
                if (seen.IsResolved()) {
                    EXPECT_EQ(seen.GetSolution(), R"({"action":"freed"})");
                }
                return until(seen);
            },
            10s, 0ms);
        other.join();
        return reached;
    };
    // First round: the other thread sends the heartbeat, and the watcher polls until its copy
    // shows the entry resolved.
    EXPECT_TRUE(watch([&] { task->MakeHeartbeat(); }, [](const Blocker& seen) { return seen.IsResolved(); }));
    EXPECT_EQ(watched->GetIssue(), "disk");
    // A deletion blanks the entry the worker holds.
    EXPECT_TRUE(watch([&] { task->DeleteResolvedBlockers(); }, [](const Blocker& seen) { return seen.GetId() == -1; }));
    EXPECT_TRUE(watched->GetIssue().empty());
    EXPECT_EQ(sender_.Last().target, "/api/task_manager/v2/blockers/1");
}

// A worker that polls its task learns why it was cancelled as soon as it sees
// the flag: the reason is never read as the default one.
TEST(AssignedTaskCancelOrder, TheReasonIsInPlaceWhenTheFlagIsSeen) {
    LogCapture log;  // keeps the trials' log lines off the console
    constexpr int kTrials = 5000;
    // Points at the task of the current trial; the worker resets it to null once it has seen that
    // task cancelled.
    std::atomic<AssignedTask*> current{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> wrongReason{0};
    std::thread worker([&] {
        while (!stop) {
            AssignedTask* task = current.load();
            if (task != nullptr && task->IsCancelled()) {
                if (task->GetCancelReason() != AssignedTask::BY_USER) {
                    ++wrongReason;
                }
                // Signals the main thread that this trial was observed, so it may end the trial
                // and destroy the task.
                current = nullptr;
            }
        }
    });
    for (int i = 0; i < kTrials; ++i) {
        // A task with no service, so cancellation only changes local state and logs.
        AssignedTask task{Task()};
        // Published before the cancel so the worker can already be polling when the flag is set.
        current = &task;
        task.SetCanceled(AssignedTask::BY_USER);
        // Both sides spin: a yield here gives the window away.
        while (current.load() != nullptr) {
        }
    }
    stop = true;
    worker.join();
    EXPECT_EQ(wrongReason, 0);
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr
