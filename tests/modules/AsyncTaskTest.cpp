/*
 * Tests how ModuleManager handles futures that modules hand to AddAsyncTask. PropagateExceptions
 * rethrows one stored failure per call, as a std::runtime_error prefixed with the module's name,
 * or the original object when it is not a std::exception. Destroy waits for the tasks and ignores
 * their failures. Succeeded and Failed build futures that are already complete, so no thread is
 * needed except in the teardown test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <list>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "FakeModules.h"
#include "modules/ModuleException.h"
#include "modules/ModuleManager.h"

namespace Zembrix::Kzp::Test {
namespace {

// A promise completed at once, so its future is ready with no value.
std::future<void> Succeeded() {
    std::promise<void> promise;
    promise.set_value();
    return promise.get_future();
}

// The runtime_error is stored in the future and rethrown only when the future is read.
std::future<void> Failed(const std::string& text) {
    std::promise<void> promise;
    promise.set_exception(std::make_exception_ptr(std::runtime_error(text)));
    return promise.get_future();
}

// The text of what PropagateExceptions raises, or nullopt.
std::optional<std::string> Propagated(const ModuleManager& manager) {
    try {
        manager.PropagateExceptions();
    } catch (const std::exception& e) {
        // A wrapped failure must come back as exactly std::runtime_error, not as a subclass.
        EXPECT_EQ(typeid(e), typeid(std::runtime_error));
        return e.what();
    }
    return std::nullopt;
}

// Futures handed to AddAsyncTask, oldest first: 'o' completed normally, 'f'
// failed, 'r' still running.
struct TaskCase {
    // Readable case name used for the test's name and its printout.
    const char* label;
    // One character per task in the order added: 'o' completed, 'f' failed, 'r' still running.
    std::string futures;
    // Whether one failure must be reported before the second call comes back empty.
    bool failureReported;
};

void PrintTo(const TaskCase& c, std::ostream* os) {
    *os << c.label;
}

class AsyncTaskTest : public ::testing::TestWithParam<TaskCase> {
protected:
    void SetUp() override { Journal::Get().Clear(); }
};

TEST_P(AsyncTaskTest, EveryStoredFailureIsReportedOnce) {
    const TaskCase& c = GetParam();
    ModuleManager manager;
    FakeModule& module = AddFake<1>("TaskManager");
    manager.StartAllModules();

    // Promises for running tasks are kept here until the end. Destroying one unset would store
    // broken_promise in its future, which would count as a failure.
    std::list<std::promise<void>> running;
    for (char kind : c.futures) {
        if (kind == 'o') {
            module.AddAsyncTask(Succeeded());
        } else if (kind == 'f') {
            module.AddAsyncTask(Failed("disk full"));
        } else {
            module.AddAsyncTask(running.emplace_back().get_future());
        }
    }

    // The first call reports the failure and the second finds nothing, so each failure is reported
    // once.
    if (c.failureReported) {
        EXPECT_EQ(Propagated(manager), "Exception caught in module TaskManager: disk full");
    }
    EXPECT_EQ(Propagated(manager), std::nullopt);

    // Running tasks are completed before Destroy, which waits for them.
    for (auto& promise : running) {
        promise.set_value();
    }
    EXPECT_NO_THROW(manager.Destroy());
}

// For example, "rfo" hides the failure behind a task that has not completed and before one that
// has; it must still be reported.
INSTANTIATE_TEST_SUITE_P(Tasks, AsyncTaskTest,
                         ::testing::Values(TaskCase{"FailedAlone", "f", true},
                                           // A later task must not prune a failure before it is reported.
                                           TaskCase{"FailedThenAnother", "fo", true},
                                           TaskCase{"FailedBetweenSuccesses", "ofoo", true},
                                           TaskCase{"FailedBehindRunning", "rfo", true},
                                           TaskCase{"FailedThenRunning", "fr", true},
                                           TaskCase{"OnlySuccessesAndRunning", "oror", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PropagateExceptionsTest, ReportsOneModuleAtATimeInRegistrationOrder) {
    Journal::Get().Clear();
    ModuleManager manager;
    FakeModule& first = AddFake<1>("EventMachine");
    FakeModule& second = AddFake<2>("UpdateController");
    // Failures are reported for modules that never started too.
    second.AddAsyncTask(Failed("second"));
    // The failures are added in the reverse of registration order, yet EventMachine, registered
    // first, is reported first.
    first.AddAsyncTask(Failed("first"));

    EXPECT_EQ(Propagated(manager), "Exception caught in module EventMachine: first");
    EXPECT_EQ(Propagated(manager), "Exception caught in module UpdateController: second");
    EXPECT_EQ(Propagated(manager), std::nullopt);
}

// An int is not a std::exception, so it is rethrown as is, without the module prefix.
TEST(PropagateExceptionsTest, NonStandardExceptionPassesUnchanged) {
    Journal::Get().Clear();
    ModuleManager manager;
    FakeModule& module = AddFake<1>("Odd");
    std::promise<void> promise;
    promise.set_exception(std::make_exception_ptr(42));
    module.AddAsyncTask(promise.get_future());
    EXPECT_THROW(manager.PropagateExceptions(), int);
}

// Teardown waits for every task after Finish, swallows their stored failures
// and refuses new tasks from then on.
TEST(TeardownTasksTest, WaitsForTasksThenRefusesNewOnes) {
    Journal::Get().Clear();
    ModuleManager manager;
    FakeModule& module = AddFake<1>("Worker");
    // The task blocks until onFinish sets this promise, so it can only end after Finish.
    std::promise<void> finishCalled;
    std::atomic<bool> taskEnded{false};
    std::string refused;
    module.onStart = [&](const ModuleDispatcher&) {
        module.AddAsyncTask(std::async(std::launch::async, [&, called = finishCalled.get_future()]() mutable {
            called.wait();
            // The delay keeps the task running after Finish. onFinalize seeing taskEnded then
            // shows that Destroy waited for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            taskEnded = true;
            // This failure is stored in the future; Destroy must not rethrow it.
            throw std::runtime_error("ended badly");
        }));
    };
    module.onFinish = [&] { finishCalled.set_value(); };
    module.onFinalize = [&](const ModuleDispatcher&) {
        EXPECT_TRUE(taskEnded);
        try {
            // By Finalize the module has finished, so adding a task raises a ModuleException,
            // whose text is kept for the check below.
            module.AddAsyncTask(Succeeded());
        } catch (const ModuleException& e) {
            refused = e.what();
        }
    };
    manager.StartAllModules();

    EXPECT_NO_THROW(manager.Destroy());
    EXPECT_EQ(refused, "You cannot start async tasks after module has finished.");
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
