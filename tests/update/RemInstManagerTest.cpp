// The remote-installation manager without a network: its setting, the
// executor it picks per queue, the completion retries in virtual time, and
// the standby and stop callbacks it gives an executor.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ExecutorTestSupport.h"
#include "LogCapture.h"
#include "VirtualWaitClock.h"
#include "logger/Logger.h"
#include "update/RemInstManager.h"
#include "update/UpdateExecutor.h"

namespace Zembrix::Kzp {
namespace {

using namespace std::chrono_literals;
using Kzp::Test::ScopedVirtualClock;
using Kzp::Test::VirtualWaitClock;
using Status = ConfigurableComponent::ConfigStatus;

// Log channel that every `log.Has` check filters on, so messages the manager writes under other
// channels do not satisfy these expectations.
const char* const kChannel = "RemInstManager";
const char* const kSetting = "uninstall-protection-timeouts";

// --- the setting ---

struct ConfigCase {
    // Becomes the suffix of the instantiated test's name through the generator passed to
    // INSTANTIATE_TEST_SUITE_P, so each entry needs a unique, identifier-safe name.
    const char* name;
    const char* content;
    Status status;
    const char* log;  // error line expected on failure
};

// Only whole positive integers within int32 pass. 600.0 and "600" fail the integer check, and
// 2147483648 is one past INT32_MAX. An unknown member such as "other" is accepted and ignored.
const ConfigCase kConfigCases[] = {
    {"Stored", R"({"sec_for_auto_update":600,"sec_for_dynamic_changes":300,"other":"x"})", Status::OK,
     "Uninstall protection timeouts updated: sec_for_auto_update=600, sec_for_dynamic_changes=300"},
    {"ZeroAuto", R"({"sec_for_auto_update":0,"sec_for_dynamic_changes":300})", Status::Failed,
     "timeout values must be positive (got sec_for_auto_update=0, sec_for_dynamic_changes=300)"},
    {"NegativeDynamic", R"({"sec_for_auto_update":600,"sec_for_dynamic_changes":-5})", Status::Failed,
     "timeout values must be positive (got sec_for_auto_update=600, sec_for_dynamic_changes=-5)"},
    {"Fraction", R"({"sec_for_auto_update":600.0,"sec_for_dynamic_changes":300})", Status::Failed,
     "missing or non-integer fields (expected sec_for_auto_update, sec_for_dynamic_changes)"},
    {"String", R"({"sec_for_auto_update":"600","sec_for_dynamic_changes":300})", Status::Failed,
     "missing or non-integer fields"},
    {"BeyondInt32", R"({"sec_for_auto_update":2147483648,"sec_for_dynamic_changes":300})", Status::Failed,
     "missing or non-integer fields"},
    {"MissingMember", R"({"sec_for_auto_update":600})", Status::Failed, "missing or non-integer fields"},
    {"Array", "[]", Status::Failed, "Failed to parse uninstall-protection-timeouts configuration: Json is not an object"},
    {"NotJson", "sec=600", Status::Failed, "Failed to parse uninstall-protection-timeouts configuration: "},
};

class Setting : public ::testing::TestWithParam<ConfigCase> {};

// First stores 700/800 so that a failed case can be told apart from the 900 defaults. If a
// rejected content changed either field on its own, the 700/800 checks below would catch it.
TEST_P(Setting, IsCheckedWholeAndLeavesTheStoredValuesOnFailure) {
    const auto& c = GetParam();
    Kzp::Test::LogCapture log;
    RemInstManager manager;
    ASSERT_EQ(manager.Configure(kSetting, R"({"sec_for_auto_update":700,"sec_for_dynamic_changes":800})"),
              Status::OK);

    EXPECT_EQ(manager.Configure(kSetting, c.content), c.status);
    if (c.status == Status::OK) {
        EXPECT_EQ(manager.GetSecForAutoUpdate(), 600);
        EXPECT_EQ(manager.GetSecForDynamicInstallation(), 300);
        EXPECT_TRUE(log.Has(kChannel, info, c.log));
    } else {
        EXPECT_EQ(manager.GetSecForAutoUpdate(), 700);
        EXPECT_EQ(manager.GetSecForDynamicInstallation(), 800);
        EXPECT_TRUE(log.Has(kChannel, error, c.log)) << log.AllText();
    }
}

INSTANTIATE_TEST_SUITE_P(Contents, Setting, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

// These are the values before any Configure call. The Executor tests configure 600/300 so that
// they can show the configured value being used instead.
TEST(SettingDefaults, NineHundredSecondsEachUntilConfigured) {
    RemInstManager manager;
    EXPECT_EQ(manager.GetSecForAutoUpdate(), 900);
    EXPECT_EQ(manager.GetSecForDynamicInstallation(), 900);
}

// --- the executor per queue ---

std::shared_ptr<Test::TestTask> TaskOnQueue(const std::string& queue) {
    auto task = Test::MakeTask(5, R"({})");
    // Only the queue name varies between these tasks, and it alone decides which executor
    // CreateTaskExecutor returns.
    task->SetQueue(queue);
    return task;
}

TEST(Executor, AnUpdateAgentQueueGetsAnUpdateExecutorWithTheConfiguredProtectionTimeout) {
    RemInstManager manager;
    ASSERT_EQ(manager.Configure(kSetting, R"({"sec_for_auto_update":600,"sec_for_dynamic_changes":300})"),
              Status::OK);
    // The two names differ in prefix and suffix but both contain "UpdateAgent", and both must
    // yield an UpdateExecutor.
    for (const char* queue : {"x#UpdateAgent", "YNX_UpdateAgentNightly"}) {
        const auto executor = manager.CreateTaskExecutor(TaskOnQueue(queue));
        const auto* update = dynamic_cast<RemInst::UpdateExecutor*>(executor.get());
        ASSERT_NE(update, nullptr) << queue;
        // The protection timeout comes from sec_for_auto_update (600), not sec_for_dynamic_changes
        // (300). The 14400 s standby timeout does not depend on the setting.
        EXPECT_EQ(update->GetUninstallProtectionTimeout(), 600);
        EXPECT_EQ(update->GetStandbyTimeout(), 14400s);
    }
}

TEST(Executor, OtherQueuesGetNoneAndTheirRunLeavesTheFlag) {
    Kzp::Test::LogCapture log;
    RemInstManager manager;
    EXPECT_EQ(manager.CreateTaskExecutor(nullptr), nullptr);
    EXPECT_TRUE(log.Has(kChannel, error, "Task pointer is nullptr"));

    // Pre-set to true so the test can show that an unsupported queue returns before the flag is
    // reset. Compare the exception test, where Run clears the flag before the executor runs.
    manager.SetTaskCompletionFailed(true);
    auto task = TaskOnQueue("x#UpdateFeatureSet");
    manager.Run(task);
    EXPECT_TRUE(log.Has(kChannel, error, "Unsupported task queue: x#UpdateFeatureSet"));
    EXPECT_TRUE(manager.GetTaskCompletionFailed());
    EXPECT_FALSE(task->IsStarted());
}

// --- completion retries ---

// Accepts the completion from the `acceptFrom`-th attempt on (0: never).
class CountingOps : public RemInst::ExecutorTaskOps {
public:
    // The attempt number from which the completion is accepted. With 3, attempts 1 and 2 are
    // ignored and attempt 3 marks the task completed. With 0, no attempt is ever accepted.
    int acceptFrom = 0;
    int attempts = 0;
    // Runs before the acceptance check, so it sees the manager's state as it stands when that
    // attempt is made.
    std::function<void()> onAttempt;

    void SetStarted(Tmgr::AssignedTask& task) override { task.MarkStarted(); }
    void SetCompleted(Tmgr::AssignedTask& task, std::shared_ptr<Tmgr::ExecutionResult>) override {
        ++attempts;
        if (onAttempt) onAttempt();
        if (acceptFrom > 0 && attempts >= acceptFrom) {
            // Relies on the task being a Test::TestTask, which TaskOnQueue and UpdateTask both
            // create.
            static_cast<Test::TestTask&>(task).MarkCompleted();
        }
    }
    void AddWarning(Tmgr::AssignedTask&, Err::DomainError) override {}
};

// Starts the task, asks for standby, and tries one completion, as an update
// executor does once the installer has ended.
class FakeExecutor : public RemInst::BaseExecutor {
public:
    using RemInst::BaseExecutor::BaseExecutor;
    std::function<void()> during;
    bool throwInRun = false;

    // The order matters. The standby request is set before `during` runs, so the callback test
    // observes it mid-run. A throw skips TryToCompleteTask, which leaves zero completion attempts.
    void Run(std::mutex&) override {
        StartTask();
        SetStandbyRequest(true);
        if (during) during();
        if (throwInRun) throw std::runtime_error("executor failed");
        TryToCompleteTask();
    }
};

// Overrides executor creation so that Run drives a FakeExecutor wired to the shared CountingOps.
// `during` and `throwInRun` are copied onto each new executor.
class Manager : public RemInstManager {
public:
    std::shared_ptr<CountingOps> ops = std::make_shared<CountingOps>();
    FakeExecutor* last = nullptr;
    std::function<void()> during;
    bool throwInRun = false;

    std::unique_ptr<RemInst::BaseExecutor> CreateTaskExecutor(std::shared_ptr<Tmgr::AssignedTask> task) override {
        auto executor = std::make_unique<FakeExecutor>(std::move(task), InterfacePtr<TulvonProxyInterface>());
        // The ops object is shared, so the test can read `attempts` after Run has returned.
        executor->SetTaskOps(ops);
        executor->during = during;
        executor->throwInRun = throwInRun;
        // A non-owning pointer into the returned unique_ptr. Tests dereference it only inside the
        // `during` hook, that is, while the executor is running.
        last = executor.get();
        return executor;
    }
};

class TimedTask : public Test::TestTask {
public:
    TimedTask(Tmgr::Task&& task, std::int64_t execTimeout) : Test::TestTask(std::move(task)) {
        // The execution timeout, in seconds, that bounds the completion retries in the Completion
        // tests.
        timeouts_.execTimeout = execTimeout;
    }
};

std::shared_ptr<Test::TestTask> UpdateTask(std::int64_t execTimeout) {
    Tmgr::Task task;
    task.SetId(9);
    task.SetQueue(RemInst::AUTO_UPDATE_QUEUE);
    task.SetArgument(std::make_shared<Tmgr::Task::Arguments>("{}"));
    return std::make_shared<TimedTask>(std::move(task), execTimeout);
}

// Trace: attempt 1 at 0 s is rejected while the flag is still false, and the flag becomes true.
// After a 5 s pause, attempt 2 at 5 s is rejected. Attempt 3 at 10 s is accepted and the flag is
// cleared, so the elapsed time is 10 s.
TEST(Completion, RetriedEveryFiveSecondsUntilAcceptedAndTheFlagFollows) {
    ScopedVirtualClock clock;
    Manager manager;
    manager.ops->acceptFrom = 3;
    std::vector<bool> flagAtAttempt;
    manager.ops->onAttempt = [&] { flagAtAttempt.push_back(manager.GetTaskCompletionFailed()); };

    auto task = UpdateTask(3600);
    manager.Run(task);

    EXPECT_EQ(manager.ops->attempts, 3);
    EXPECT_TRUE(task->IsCompleted());
    EXPECT_EQ(flagAtAttempt, (std::vector<bool>{false, true, true}));
    EXPECT_FALSE(manager.GetTaskCompletionFailed());
    EXPECT_EQ(clock->Elapsed(), 10s);
}

// acceptFrom stays 0, so retries stop once a rejected attempt finds the elapsed time at or past
// the timeout. With 0 this happens after the first attempt. With 12, the attempt at 10 s still
// allows another pause, and the attempt at 15 s ends the retries.
TEST(Completion, EndsAtTheExecutionTimeOutWithTheFlagSet) {
    const struct {
        std::int64_t execTimeout;
        int attempts;
    } cases[] = {{0, 1}, {12, 4}};  // attempts at 0 s, then after pauses to 5, 10 and 15 s
    for (const auto& c : cases) {
        SCOPED_TRACE(c.execTimeout);
        ScopedVirtualClock clock;
        Kzp::Test::LogCapture log;
        Manager manager;
        manager.Run(UpdateTask(c.execTimeout));
        EXPECT_EQ(manager.ops->attempts, c.attempts);
        EXPECT_TRUE(manager.GetTaskCompletionFailed());
        EXPECT_TRUE(log.Has(kChannel, warning, "retry task completion timeout reached."));
    }
}

TEST(Completion, AFinishDuringThePauseEndsTheRetriesWithinTwoHundredMilliseconds) {
    // In manual mode time moves only through Advance, and AwaitWaiters(1) blocks until the runner
    // is sitting in a pause.
    ScopedVirtualClock clock(VirtualWaitClock::Mode::Manual);
    Manager manager;
    std::thread runner([&] { manager.Run(UpdateTask(3600)); });
    ASSERT_TRUE(clock->AwaitWaiters(1));
    // Moves 2 s into the 5 s pause that follows the first attempt, then waits until the runner is
    // blocked again before stopping it.
    clock->Advance(2s);
    ASSERT_TRUE(clock->AwaitWaiters(1));
    manager.Finish();
    const auto finishedAt = clock->Elapsed();
    clock->Advance(200ms);
    runner.join();
    // Only 200 ms of virtual time is allowed between Finish and the end of Run. The pause must
    // therefore notice the stop within that step rather than sleep out the remaining 3 s.
    EXPECT_LE(clock->Elapsed() - finishedAt, WaitClock::Duration(200ms));
    EXPECT_EQ(manager.ops->attempts, 1);
    EXPECT_TRUE(manager.GetTaskCompletionFailed());
}

TEST(Completion, AnExecutorExceptionLeavesRunAndTheFlagAsItWas) {
    ScopedVirtualClock clock;
    Manager manager;
    manager.throwInRun = true;
    manager.SetTaskCompletionFailed(true);
    EXPECT_THROW(manager.Run(UpdateTask(3600)), std::runtime_error);
    // The flag was set to true above, so false here shows that Run reset it before the executor
    // threw. The throw happens before TryToCompleteTask, which is why there are no attempts.
    EXPECT_FALSE(manager.GetTaskCompletionFailed()) << "cleared before the executor ran";
    EXPECT_EQ(manager.ops->attempts, 0);
}

// --- callbacks ---

TEST(Callbacks, TheExecutorsStandbyRequestIsTheManagersAndFinishIsItsStop) {
    ScopedVirtualClock clock;
    Manager manager;
    // Accepting the first attempt lets Run return without any retry pauses.
    manager.ops->acceptFrom = 1;
    // Starts at the opposite of the expected value, so a hook that never ran fails the check.
    bool stopBefore = true;
    bool stopAfter = false;
    manager.during = [&] {
        stopBefore = manager.last->IsStopRequested();
        manager.Finish();
        stopAfter = manager.last->IsStopRequested();
    };
    EXPECT_FALSE(manager.IsStandbyRequested());
    manager.Run(UpdateTask(3600));
    // The executor's SetStandbyRequest(true) is read back through the manager, and it stays set
    // after Run returns.
    EXPECT_TRUE(manager.IsStandbyRequested());
    EXPECT_FALSE(stopBefore);
    EXPECT_TRUE(stopAfter);
}

}  // namespace
}  // namespace Zembrix::Kzp
