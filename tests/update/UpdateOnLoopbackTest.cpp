// The update executor against the development agent core over loopback,
// every request relayed through the agent-core link: the standby and
// BitLocker exchanges, the installer's location, and whole update runs
// through the remote-installation manager with the test installer.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/Json.h"

#include "DevCore.h"
#include "DevCoreClient.h"
#include "ExecutorTestSupport.h"
#include "LogCapture.h"
#include "ScratchWorkingDirectory.h"
#include "Timing.h"
#include "UpdateTestSupport.h"
#include "VirtualWaitClock.h"
#include "agentcore/TulvonProxy.h"
#include "modules/ModuleDispatcher.h"
#include "modules/ModuleManager.h"
#include "modules/ModulePtr.h"
#include "tasks/ExecutionResult.h"
#include "tasks/RelaySender.h"
#include "tasks/Service.h"
#include "update/RemInstManager.h"
#include "update/UpdateExecutor.h"

namespace Zembrix::Kzp::RemInst {
namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using Kzp::Test::DevCore;
using Kzp::Test::ScopedVirtualClock;
using Kzp::Test::UpdateEndpoints;

// The two pieces join around a task id to give the path of a task's completion request on the
// core; 622 builds it to script refusals for that path and to count its requests.
const std::string kCompletedSuffix = "/completed";
const std::string kTasksBase = "/api/task_manager/v2/tasks/";

// Starts from the core's registered preset and overrides only the agent id, so a fixture can run
// as an agent whose id needs escaping, as OddAgentId does.
DevCore::Options Registered(const std::string& agentId) {
    auto options = DevCore::Options::Registered();
    options.agentId = agentId;
    return options;
}

// What the executor needs of the task manager: the task as the service
// knows it.
class ServiceTaskManager : public Module, public TaskManagerInterface {
public:
    // Left null until OnLoopback::SetUp has built the service; until then GetTask answers nullptr.
    std::shared_ptr<Tmgr::Service> service;

    // The one member with real behaviour: it asks the core's task service through the link, and
    // any std::exception from that call becomes nullptr, so the executor sees "no such task" and
    // never an exception.
    std::unique_ptr<Tmgr::Task> GetTask(std::int64_t id, bool) override {
        try {
            return service ? service->GetTask(id) : nullptr;
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    // Every member from here on answers with an empty value, false, zero or -1, and registers or
    // posts nothing; the executor under test does not rely on them.
    std::string RegisterTaskHandler(TaskModuleInterface*, std::string, std::uint8_t, const std::string&,
                                    bool) override {
        return {};
    }
    std::string RegisterTaskHandler(TaskModuleInterface*, RegistrationSettings) override { return {}; }
    void UnregisterTaskHandler(const std::string&) override {}
    std::string GetTaskQueue(const std::shared_ptr<Tmgr::AssignedTask>&) override { return {}; }
    std::string RegisterTaskHandler(TaskModuleInterface*, std::uint8_t) override { return {}; }
    std::int64_t PostTask(PostTaskOptions) override { return -1; }
    std::int64_t PostWorkflow(const std::string&, const std::string&) override { return -1; }
    std::vector<std::unique_ptr<Tmgr::Activity>> GetTaskActivities(std::int64_t, bool) override { return {}; }
    std::vector<std::unique_ptr<Tmgr::Task>> GetTasksByWorkflowId(std::int64_t) override { return {}; }
    std::unique_ptr<Tmgr::Workflow> GetWorkflow(std::int64_t) override { return nullptr; }
    std::unique_ptr<Tmgr::Workflow> GetWorkflowByUUID(const std::string&) override { return nullptr; }
    void SetQueueForTask(const std::string&, const std::string&) override {}
    bool ConsumeTasks(const std::string&, unsigned) override { return false; }
    std::vector<std::shared_ptr<Tmgr::AssignedTask>> GetTasksByPolicyID(const std::string&) override { return {}; }
    bool HasStartedTasks(const std::string&) const override { return false; }
    bool HasPendingTasks(const std::string&) const override { return false; }
    std::int64_t CountStartedTasks(const std::string&) const override { return 0; }
    std::uint64_t GetConsumeTimeoutForQueue(const std::string&) const override { return 0; }
};

// The manager with its interfaces set by hand instead of by the module
// framework.
class LinkedManager : public RemInstManager {
public:
    // RemInstManager's members are reachable here but not from the tests, so this is how UpdateRun
    // hands the manager the fixture's link and task manager. It must be called before the manager
    // runs a task.
    void Link(const InterfacePtr<TulvonProxyInterface>& link, const InterfacePtr<TaskManagerInterface>& tasks) {
        tulvonProxy_ = link;
        taskManager_ = tasks;
    }
};

// Time that runs `factor` times faster than the real clock: the waits of an
// update (5-second completion retries, two-second status polls) pass quickly
// while the real installer process still gets real time.
class FastWaitClock final : public WaitClock {
public:
    // The origin is the real moment of construction, so Now() begins equal to the real clock and
    // then runs ahead of it.
    explicit FastWaitClock(int factor) : factor_(factor), origin_(Clock::now()) {}
    // Only the time since the origin is scaled. With factor 100, 3 real seconds after construction
    // Now() reads origin plus 300 s.
    TimePoint Now() override { return origin_ + (Clock::now() - origin_) * factor_; }
    // Wall-clock time is not scaled, so anything that reads the time of day, such as the
    // maintenance-window check, sees the real hour.
    std::chrono::system_clock::time_point SystemNow() override { return std::chrono::system_clock::now(); }
    // Dividing by the factor turns a 5 s completion retry into a 50 ms real sleep when the factor
    // is 100.
    void SleepFor(Duration duration) override { std::this_thread::sleep_for(duration / factor_); }
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration duration,
                 const std::function<bool()>& done) override {
        // The predicate is still checked, so a notify wakes the wait at once whatever the factor;
        // only the timeout is shortened.
        return cv.wait_for(lock, duration / factor_, done);
    }

private:
    int factor_;
    TimePoint origin_;
};

// Installs the fast clock for the scope of one test and removes it after. The clock lives inside
// this object, so no other code may keep the installed pointer past the destructor.
class ScopedFastClock {
public:
    explicit ScopedFastClock(int factor) : clock_(factor) { WaitClock::Install(&clock_); }
    ~ScopedFastClock() { WaitClock::Install(nullptr); }

private:
    FastWaitClock clock_;
};

// Builds a real agent-core link against the development core. Members are built in declaration
// order: the scratch directory first, because the link keeps its cache there, then the core, and
// then the endpoint, which takes the core's address.
class OnLoopback : public ::testing::Test {
protected:
    // The default id is a plain one; OddAgentId passes one that must be escaped in a URL.
    explicit OnLoopback(const std::string& agentId = "devcore-agent-0001") : core_(Registered(agentId)) {}

    void SetUp() override {
        // A "UTC" timezone in the registration lets runs find their timezone. The test at 667
        // overwrites it with an empty one to make that step fail.
        core_.SetRegistration({{"timezone", "UTC"}});
        // The dispatcher is a local that is used only while the link initializes and starts; the
        // link must report ready before any test sends through it.
        const ModuleDispatcher dispatcher(manager_, link_.get());
        ASSERT_TRUE(link_->Initialize(dispatcher));
        link_->Start(dispatcher);
        ASSERT_TRUE(link_->IsReady());
        // The retry callback always answers false, so the relay sender never repeats a request
        // itself. Each request the core logs therefore comes from the executor's own logic, and
        // the request counts the tests assert stay exact.
        Net::RetrySettings once;
        once.callback = [](const Net::Error&, std::size_t) { return false; };
        // The service asks the link for its authorization token on every call instead of holding
        // one copy, and sends every task-service request through the same link, so task traffic is
        // logged by the core like update traffic.
        service_ = std::make_shared<Tmgr::CloudService>([this] { return link_->GetAuthorizationToken(false); },
                                                        Tmgr::MakeRelaySender(link_.get(), once));
        tasks_.service = service_;
    }
    // Finishes the link while the core and the module manager still exist; the members are
    // destroyed only after this.
    void TearDown() override { link_->Finish(); }

    // Wraps the fixture's own link so an executor or manager can use it; the fixture keeps it
    // alive for the whole test.
    InterfacePtr<TulvonProxyInterface> LinkHolder() {
        return InterfacePtr<TulvonProxyInterface>(ModulePtr(link_.get()), nullptr);
    }
    InterfacePtr<TaskManagerInterface> TasksHolder() {
        return InterfacePtr<TaskManagerInterface>(ModulePtr(&tasks_), nullptr);
    }

    // An UpdateAgent task taken from the core's task service, its argument
    // converted as the task manager does before a run.
    std::shared_ptr<Tmgr::AssignedTask> Consume(const std::string& argument) {
        Kzp::Test::TaskService::NewTask task;
        task.queue = AUTO_UPDATE_QUEUE;
        task.type = "UpdateAgent";
        task.argument = argument;
        core_.EnqueueTask(task);
        // If the queue yields anything but exactly one task, the test fails and gets nullptr,
        // which the tests catch with ASSERT_TRUE(task).
        auto tasks = service_->ConsumeTasks({AUTO_UPDATE_QUEUE}, 1, 5);
        if (tasks.size() != 1) {
            ADD_FAILURE() << "consumed " << tasks.size() << " tasks";
            return nullptr;
        }
        // The consumed task goes into a shared_ptr because the test, the executor and the manager
        // all hold it. The argument is converted only after that, as a worker would do before a
        // run.
        std::shared_ptr<Tmgr::AssignedTask> consumed(std::move(tasks.front()));
        consumed->GetArgument()->ToFlatBuff(AUTO_UPDATE_ARGS_SCHEMA);
        return consumed;
    }

    std::unique_ptr<UpdateExecutor> Executor(std::shared_ptr<Tmgr::AssignedTask> task) {
        // 14400 s is the standby timeout: StandbyWait's first test checks that a wait with no
        // window ends no earlier than that.
        auto executor = std::make_unique<UpdateExecutor>(std::move(task), LinkHolder(), TasksHolder(), 14400s);
        // The stop callback reads stop_ each time it is called, so setting stop_ from the test
        // takes effect in a running executor.
        executor->SetStopRequestedCallback([this] { return stop_.load(); });
        return executor;
    }

    // Counts requests on an exact path. A test expecting zero passes only if the executor never
    // reached that endpoint.
    std::size_t CountRequests(const std::string& path) const { return core_.Requests(path).size(); }
    std::vector<std::string> Bodies(const std::string& path) const {
        std::vector<std::string> bodies;
        for (const auto& request : core_.Requests(path)) bodies.push_back(request.body);
        return bodies;
    }

    // Assumes the executor has an execution result; every caller here reads it only after a call
    // that sets one.
    static std::string ErrorText(const BaseExecutor& executor) {
        return executor.GetExecutionResult()->error.ToString();
    }

    // The link keeps its resource cache in the working directory.
    Kzp::Test::ScratchWorkingDirectory directory_{"ynx-update"};
    // Captures the agent's log so a test can assert on an entry, as the test at 735 does.
    Kzp::Test::LogCapture log_;
    DevCore core_;
    // Points the agent's QMB endpoint at the core for the fixture's lifetime; it must be built
    // after core_, which it is, being declared later.
    Kzp::Test::ScopedQmbEndpoint endpoint_{core_.Endpoint()};
    ModuleManager manager_;
    std::unique_ptr<TulvonProxy> link_ = std::make_unique<TulvonProxy>();
    std::shared_ptr<Tmgr::CloudService> service_;
    ServiceTaskManager tasks_;
    // Read only through the executor's stop callback; no test shown here sets it.
    std::atomic<bool> stop_{false};
};

// --- standby ---

struct StandbyCase {
    // The name also names the generated test case, through the name generator at 268.
    const char* name;
    bool wanted;
    bool retryOn500;
    bool coreInStandby;  // the core's state before the request
    // Each answer is registered with count 1, so the first request gets the first scripted answer,
    // the next request the next one, and once the script runs out the core answers from its own
    // standby state.
    std::vector<std::pair<unsigned, const char*>> answers;  // scripted, each once, before the core's own
    bool result;
    std::size_t requests;
    // Time spent in retry waits, read from the virtual clock.
    std::chrono::seconds paused;
    const char* error;  // errMsg recorded, "" for none
};

// The expected pauses fit waits that double from 1 s between attempts: two retries take 1+2 = 3 s
// and three take 1+2+4 = 7 s. A 500 is retried only in the leaving case, where retryOn500 is true;
// 503 is retried in both.
const StandbyCase kStandbyCases[] = {
    {"EnterAnswered", true, false, false, {}, true, 1, 0s, ""},
    {"EnterAlreadySet", true, false, true, {}, true, 1, 0s, ""},
    {"LeaveAlreadySet", false, true, false, {}, true, 1, 0s, ""},
    {"EnterRefusedWithOtherState", true, false, false, {{200, R"({"standby":false})"}}, false, 1, 0s, ""},
    {"ConflictWithAnotherCode", true, false, false, {{409, R"({"code":"BUSY"})"}}, false, 1, 0s, ""},
    {"ConflictNotJson", true, false, false, {{409, "busy"}}, false, 1, 0s, ""},
    {"Enter500NotRetried", true, false, false, {{500, "{}"}}, false, 1, 0s,
     "Failed to set standby mode: Response code 500. Response: {}"},
    {"Leave500Retried", false, true, true, {{500, "{}"}, {500, "{}"}, {500, "{}"}}, true, 4, 7s, ""},
    {"Enter503Retried", true, false, false, {{503, "{}"}, {503, "{}"}}, true, 3, 3s, ""},
    {"Enter400NotRetried", true, false, false, {{400, "bad"}}, false, 1, 0s,
     "Failed to set standby mode: Response code 400. Response: bad"},
    {"SuccessWithoutState", true, false, false, {{200, R"({"mode":"standby"})"}}, false, 1, 0s,
     "Failed to set standby mode: Field standby required Response: {\"mode\":\"standby\"}"},
};

// Runs the shared loopback fixture once for each row of kStandbyCases.
class Standby : public OnLoopback, public ::testing::WithParamInterface<StandbyCase> {};

TEST_P(Standby, AnswersRetriesAndRecordedErrors) {
    // The virtual clock makes the retry waits take no real time and lets their length be read
    // exactly.
    const auto& c = GetParam();
    ScopedVirtualClock clock;
    core_.Updates().SetStandby(c.coreInStandby);
    for (const auto& [status, body] : c.answers) {
        core_.SetAnswer("PUT", UpdateEndpoints::kStandby, status, body, 1);
    }
    auto executor = Executor(Kzp::Test::MakeTask(3, "{}"));
    // Starting from the opposite of the wish proves that the callback was called with the wished
    // value, not just left unchanged.
    bool requested = !c.wanted;
    executor->SetStandbyRequestCallback([&requested](bool value) { requested = value; });

    const auto before = clock->Elapsed();
    EXPECT_EQ(executor->StandBy(c.wanted, c.retryOn500), c.result);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock->Elapsed() - before), c.paused);
    EXPECT_EQ(requested, c.wanted) << "the wish is reported whatever the answer";

    // Only the first request is checked for method, header and body; the case's count covers the
    // retries.
    const auto requests = core_.Requests(UpdateEndpoints::kStandby);
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests.front().method, "PUT");
    EXPECT_EQ(requests.front().Header("X-Unit-Name"), "update-controller");
    EXPECT_EQ(requests.front().body, c.wanted ? R"({"standby":true})" : R"({"standby":false})");
    // An empty error string means no error may be recorded; otherwise the text is wrapped exactly
    // as the executor wraps it, with code SetStandbyModeFailed.
    if (*c.error) {
        EXPECT_EQ(ErrorText(*executor),
                  Err::RemInstInternalError("SetStandbyModeFailed", c.error, "").ToString());
    } else {
        EXPECT_EQ(ErrorText(*executor), "");
    }
}

// The name generator gives each case its table name instead of an index.
INSTANTIATE_TEST_SUITE_P(Cases, Standby, ::testing::ValuesIn(kStandbyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The wait for standby with its activity on the task service.
class StandbyWait : public OnLoopback {
protected:
    // Installs a route that refuses every standby request with a 200 that reports standby false.
    // The optional hook gets the 1-based number of each attempt.
    void RefuseStandby(const std::function<void(int)>& onRequest = {}) {
        core_.AddRoute("PUT", UpdateEndpoints::kStandby, [this, onRequest](const Kzp::Test::DevCoreRequest&) {
            // The counter is atomic because the route runs on the core's serving thread while the
            // test reads it.
            const int n = ++refused_;
            if (onRequest) onRequest(n);
            return Kzp::Test::DevCoreResponse::Json(R"({"standby":false})");
        });
    }
    std::atomic<int> refused_{0};
};

// No maintenance window is given, so only the standby timeout can end the wait.
TEST_F(StandbyWait, NeverReachedWithoutAWindowEndsAtTheStandbyTimeOut) {
    ScopedVirtualClock clock;
    RefuseStandby();
    auto task = Consume("{}");
    ASSERT_TRUE(task);
    auto executor = Executor(task);
    ASSERT_TRUE(executor->StartTask());

    // The callback asks the executor whether the wait is over for the elapsed seconds, so the
    // executor's own timeout rule decides when the loop stops.
    EXPECT_FALSE(executor->WaitStandingBy([&](std::chrono::seconds s) { return executor->StandbyWaitOver(s); }));
    // 16 refusals within 14400 s fit one attempt every 900 s, the interval given at 635.
    EXPECT_EQ(refused_.load(), 16);
    EXPECT_GE(clock->Elapsed(), WaitClock::Duration(14400s));
    // The upper bound leaves 2 s of slack for each of the 16 attempts over the timeout.
    EXPECT_LT(clock->Elapsed(), WaitClock::Duration(14400s + 16 * 2s));
    const auto result = executor->GetExecutionResult();
    EXPECT_EQ(result->code, Tmgr::ErrorCode::cancelled);
    EXPECT_EQ(result->error.ToString(), Err::RemInstStandbyTimeoutNoMaintWndError("").ToString());
    const auto activities = core_.Tasks().Activities(task->GetId());
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities.front().type, "AutoUpdateStandby");
    EXPECT_EQ(activities.front().state, "completed");
    // The activity's result is searched as text for an error code, not parsed.
    EXPECT_NE(activities.front().result.find("\"code\":\"error\""), std::string::npos) << activities.front().result;
}

// Shows that a cancellation noticed between attempts ends the wait without waiting out the
// interval and without recording an error.
TEST_F(StandbyWait, ACancellationBetweenAttemptsEndsTheWait) {
    ScopedVirtualClock clock;
    std::shared_ptr<Tmgr::AssignedTask> task;
    // The hook captures task by reference because the task is only consumed after the route is
    // installed; the first refused request cancels it.
    RefuseStandby([&task](int) { task->SetCanceled(Tmgr::AssignedTask::BY_USER); });
    task = Consume("{}");
    ASSERT_TRUE(task);
    auto executor = Executor(task);
    ASSERT_TRUE(executor->StartTask());

    // The callback never ends the wait, so only the cancellation can.
    EXPECT_FALSE(executor->WaitStandingBy([](std::chrono::seconds) { return false; }));
    EXPECT_EQ(refused_.load(), 1);
    EXPECT_LT(clock->Elapsed(), WaitClock::Duration(1s));
    EXPECT_EQ(executor->GetExecutionResult()->code, Tmgr::ErrorCode::cancelled);
    EXPECT_EQ(ErrorText(*executor), "");
}

// --- BitLocker ---

struct BitLockerCase {
    const char* name;
    const char* argument;
    bool encrypted;
    std::vector<std::pair<unsigned, const char*>> answers;
    bool goesOn;
    bool suspended;
    std::size_t requests;
    std::chrono::seconds paused;
    const char* error;
};

const char* const kSuspend = R"({"suspend_bitlocker":true})";
const char* const kRouter404 =
    "Could not suspend BitLocker: a 404 that did not come from the BitLocker handler, so it cannot mean \"not "
    "encrypted\" - aborting rather than updating a possibly encrypted drive unsuspended. Response: "
    "{\"error\":\"no route\"}";

// The asserted pauses fit waits that double from 1 s and stop growing at 64 s. Five 503s give
// 1+2+4+8+16 = 31 s. Eleven 202s give ten waits, 1+2+4+8+16+32+64·4 = 319 s, and then a failure. A
// 404 counts as "not encrypted" only when its body says so; a 404 from a router aborts the update.
const BitLockerCase kBitLockerCases[] = {
    {"NotAskedFor", R"({})", true, {}, true, false, 0, 0s, ""},
    {"AskedForFalse", R"({"suspend_bitlocker":false})", true, {}, true, false, 0, 0s, ""},
    {"Suspended", kSuspend, true, {}, true, true, 1, 0s, ""},
    {"NotEncrypted", kSuspend, false, {}, true, false, 1, 0s, ""},
    {"NotEncryptedText", kSuspend, true, {{404, R"({"message":"OS drive is not encrypted"})"}}, true, false, 1, 0s,
     ""},
    {"Unprocessable", kSuspend, true, {{422, "{}"}}, true, false, 1, 0s, ""},
    {"RouterNotFound", kSuspend, true, {{404, R"({"error":"no route"})"}}, false, false, 1, 0s, kRouter404},
    {"UnavailableFiveTimes", kSuspend, true,
     {{503, "{}"}, {503, "{}"}, {503, "{}"}, {503, "{}"}, {503, "{}"}}, true, true, 6, 31s, ""},
    {"Accepted", kSuspend, true,
     {{202, "{}"}, {202, "{}"}, {202, "{}"}, {202, "{}"}, {202, "{}"}, {202, "{}"}, {202, "{}"}, {202, "{}"},
      {202, "{}"}, {202, "{}"}, {202, "{}"}},
     false, false, 11, 319s, "Failed to suspend BitLocker, response code 202. Response: {}"},
};

class BitLocker : public OnLoopback, public ::testing::WithParamInterface<BitLockerCase> {};

// The encryption flag sets how the core's own handler answers once the scripted answers run out.
TEST_P(BitLocker, SuspensionAnswers) {
    const auto& c = GetParam();
    ScopedVirtualClock clock;
    core_.Updates().SetEncrypted(c.encrypted);
    for (const auto& [status, body] : c.answers) {
        core_.SetAnswer("PUT", UpdateEndpoints::kSuspend, status, body, 1);
    }
    auto executor = Executor(Kzp::Test::MakeTask(4, c.argument));

    // goesOn says whether the update may continue. It is separate from suspended: an unencrypted
    // drive lets the update go on without a suspension.
    EXPECT_EQ(executor->SuspendBitLockerIfNeeded(), c.goesOn);
    EXPECT_EQ(executor->IsBitLockerSuspended(), c.suspended);
    EXPECT_EQ(CountRequests(UpdateEndpoints::kSuspend), c.requests);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock->Elapsed()), c.paused);
    // Each suspension request, retries included, must carry the same trigger body.
    for (const auto& body : Bodies(UpdateEndpoints::kSuspend)) {
        EXPECT_EQ(body, R"({"trigger":"auto-update"})");
    }
    if (*c.error) {
        EXPECT_EQ(ErrorText(*executor), Err::RemInstInternalError("SuspendBitLockerFailed", c.error, "").ToString());
    } else {
        EXPECT_EQ(ErrorText(*executor), "");
    }

    // Resumed once at most, and only what this executor suspended.
    executor->ResumeBitLockerIfRequested();
    // The second call must send nothing: an executor resumes only a suspension it made, and only
    // once.
    executor->ResumeBitLockerIfRequested();
    EXPECT_EQ(CountRequests(UpdateEndpoints::kResume), c.suspended ? 1u : 0u);
    EXPECT_FALSE(core_.Updates().Suspended());
}

INSTANTIATE_TEST_SUITE_P(Cases, BitLocker, ::testing::ValuesIn(kBitLockerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Shows that a cancellation during the retries stops them, and that the error recorded is taken
// from the last answer received.
TEST_F(OnLoopback, ACancellationEndsTheRetriesAndTheLastAnswerStands) {
    ScopedVirtualClock clock;
    auto task = Kzp::Test::MakeTask(5, kSuspend);
    int served = 0;
    core_.AddRoute("PUT", UpdateEndpoints::kSuspend, [&](const Kzp::Test::DevCoreRequest&) {
        // The third request cancels the task, so no fourth attempt is made.
        if (++served == 3) {
            task->Cancel(Tmgr::AssignedTask::BY_USER);
        }
        return Kzp::Test::DevCoreResponse::Json("{}", 503);
    });
    auto executor = Executor(task);
    EXPECT_FALSE(executor->SuspendBitLockerIfNeeded());
    EXPECT_EQ(CountRequests(UpdateEndpoints::kSuspend), 3u);
    // Two waits, 1 s and 2 s, come before the second and third attempts, 3 s in all.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock->Elapsed()), 3s);
    EXPECT_EQ(ErrorText(*executor),
              Err::RemInstInternalError("SuspendBitLockerFailed",
                                        "Failed to suspend BitLocker, response code 503. Response: {}", "")
                  .ToString());
}

// --- the installer's location ---

class OddAgentId : public OnLoopback {
protected:
    // The id holds a slash, a dot-dot segment and a space, so it checks the escaping of the URL
    // path.
    OddAgentId() : OnLoopback("agent/../7 x") {}
};

TEST_F(OddAgentId, TheUpdateReferenceIsAskedForThisAgentWithItsIdAsOnePathSegment) {
    core_.Updates().SetInstallerUrl("https://cdn.example.test/i.tgz");
    auto executor = Executor(Kzp::Test::MakeTask(6, R"({"a":1})"));
    ASSERT_TRUE(executor->InitInstallerUrl()) << ErrorText(*executor);
    EXPECT_EQ(executor->GetArgument(), R"({"a":1,"installerUrl":"https://cdn.example.test/i.tgz"})");
    // Each of '/' and ' ' is percent-escaped, so the whole id stays one path segment. The request
    // is looked up under the escaped path, and the test fails if it was sent anywhere else.
    const auto requests = core_.Requests(UpdateEndpoints::UpdateReferencePath("agent%2F..%2F7%20x"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().method, "GET");
}

// An installer_url in the argument is copied to installerUrl, and the core's agent manager is
// never asked.
TEST_F(OnLoopback, AnInstallerUrlInTheArgumentIsUsedWithoutAsking) {
    auto executor = Executor(Kzp::Test::MakeTask(6, R"({"installer_url":"https://x.test/q","installerUrl":"old"})"));
    ASSERT_TRUE(executor->InitInstallerUrl());
    // The new installerUrl member is appended after the existing "old" one instead of replacing
    // it; the argument text keeps both.
    EXPECT_EQ(executor->GetArgument(),
              R"({"installer_url":"https://x.test/q","installerUrl":"old","installerUrl":"https://x.test/q"})");
    for (const auto& request : core_.Requests()) {
        EXPECT_EQ(request.target.find("/api/agent_manager/"), std::string::npos) << request.target;
    }
}

struct ReferenceCase {
    const char* name;
    unsigned status;
    const char* body;
    const char* message;
};

// NotJson checks no message, because its empty string makes the test skip the errMsg comparison.
const ReferenceCase kReferenceCases[] = {
    {"NotFound", 404, R"({"error":"none"})",
     "Failed to fetch installer URL: Response code 404. Response: {\"error\":\"none\"}"},
    {"NoUrl", 200, R"({"version":"1"})", "Failed to fetch installer URL: Field url required Response: {\"version\":\"1\"}"},
    {"EmptyUrl", 200, R"({"url":""})",
     "Failed to fetch installer URL: The update reference holds no installer URL. Response: {\"url\":\"\"}"},
    {"NotJson", 200, "<html>", ""},
};

class Reference : public OnLoopback, public ::testing::WithParamInterface<ReferenceCase> {};

// Each unusable answer must fail the call, leave the argument unchanged, and be sent exactly once.
TEST_P(Reference, AnUnusableAnswerIsAFailureSentOnce) {
    const auto& c = GetParam();
    const std::string path = UpdateEndpoints::UpdateReferencePath(core_.AgentId());
    core_.SetAnswer("GET", path, c.status, c.body, 0);
    auto executor = Executor(Kzp::Test::MakeTask(6, R"({"a":1})"));
    EXPECT_FALSE(executor->InitInstallerUrl());
    EXPECT_EQ(executor->GetArgument(), R"({"a":1})");
    EXPECT_EQ(CountRequests(path), 1u);
    EXPECT_EQ(executor->GetExecutionResult()->code, Tmgr::ErrorCode::error);
    const auto& error = executor->GetExecutionResult()->error;
    ASSERT_TRUE(error.HasMember("context"));
    EXPECT_STREQ(error["context"]["errCode"].GetString(), "GetInstallerUrlFailed");
    // The error code is always checked; the message only when the case gives one.
    if (*c.message) {
        EXPECT_STREQ(error["context"]["errMsg"].GetString(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, Reference, ::testing::ValuesIn(kReferenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- whole runs ---

std::string ReadFile(const fs::path& path) {
    // Opening in binary keeps the bytes as written. A missing file gives an empty string, which
    // the caller's parse check then rejects.
    std::ifstream file(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class UpdateRun : public OnLoopback {
protected:
    // Builds a full installation setup inside the scratch directory: the test installer is copied
    // into the source directory under the name the settings use, and the result places point at
    // the installed location and at a log path.
    void SetUp() override {
        OnLoopback::SetUp();
        fs::create_directories(source_);
        // copy_file fails if the target already exists, so each test needs a fresh scratch
        // directory.
        fs::copy_file(YNX_TEST_INSTALLER, source_ / "quindle2");
        InstallerSettings settings;
        settings.location = location_;
        settings.sourceDir = source_;
        settings.resultPlaces = UpdateResultPlaces{location_, {Dir() / "var-log" / "logs" / "quindle2.dat"}};
        settings.processPattern = (location_ / "quindle2").string();
        settings.systemdRun = "ynx-no-such-helper";
        remInst_.SetInstallerSettings(settings);
        remInst_.Link(LinkHolder(), TasksHolder());
        // The 600 s auto-update timeout set here is the value the happy path later finds in the
        // installer's config file as UninstallProtectionTimeoutSeconds.
        ASSERT_EQ(remInst_.Configure("uninstall-protection-timeouts",
                                     R"({"sec_for_auto_update":600,"sec_for_dynamic_changes":300})"),
                  ConfigurableComponent::ConfigStatus::OK);
    }

    const fs::path& Dir() const { return directory_.Path(); }
    // Writes the scenario file into the source directory, beside the copied installer, so the test
    // installer can read it there.
    void Scenario(const std::string& json) { Kzp::Test::WriteUnder(Dir(), "RemoteInstall/scenario.json", json); }

    // Runs the task through the manager on a thread of its own, as a worker
    // of the task manager does.
    std::future<void> RunAsync(std::shared_ptr<Tmgr::AssignedTask> task) {
        // The future's get() rethrows anything Run throws. The tests bound the wait to 60 s so
        // that a hung run fails the test instead of blocking it.
        return std::async(std::launch::async, [this, task] { remInst_.Run(task); });
    }

    // A missing task fails the test and returns an empty view, so the caller's later checks fail
    // instead of crashing.
    Kzp::Test::TaskService::TaskView View(Tmgr::Id id) {
        const auto view = core_.Tasks().Task(id);
        EXPECT_TRUE(view.has_value());
        return view.value_or(Kzp::Test::TaskService::TaskView{});
    }

    // Parses the result stored with the task on the core; a result that is not a JSON object fails
    // the test and shows the raw text.
    rapidjson::Document Result(Tmgr::Id id) {
        rapidjson::Document result;
        const std::string text = View(id).result;
        result.Parse(text.c_str(), text.size());
        EXPECT_TRUE(result.IsObject()) << text;
        return result;
    }

    fs::path source_ = Dir() / "RemoteInstall";
    fs::path location_ = Dir() / "Quindle2";
    LinkedManager remInst_;
};

TEST_F(UpdateRun, HappyPathSuspendsStandsByLaunchesAndCompletesOk) {
    // At factor 100 the 300 ms the installer runs and the executor's waits both stay short in real
    // time.
    ScopedFastClock clock(100);
    Scenario(R"({"startStatus":"ok","runMs":300,"result":{"lastSentInfo":"{\"Result\": \"Success\"}"}})");
    auto task = Consume(R"({"suspend_bitlocker":true})");
    ASSERT_TRUE(task);

    auto run = RunAsync(task);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    run.get();

    const auto view = View(task->GetId());
    EXPECT_EQ(view.state, "completed");
    EXPECT_EQ(view.completions, 1);
    const auto result = Result(task->GetId());
    EXPECT_STREQ(result["code"].GetString(), "ok") << view.result;
    EXPECT_FALSE(remInst_.GetTaskCompletionFailed());

    // The host is put into standby for the update and taken out again after it, in that order.
    EXPECT_EQ(Bodies(UpdateEndpoints::kStandby),
              (std::vector<std::string>{R"({"standby":true})", R"({"standby":false})"}));
    EXPECT_FALSE(core_.Updates().InStandby());
    EXPECT_FALSE(remInst_.IsStandbyRequested());
    EXPECT_EQ(CountRequests(UpdateEndpoints::kSuspend), 1u);
    EXPECT_EQ(CountRequests(UpdateEndpoints::kResume), 0u) << "the installer owns the suspension now";
    EXPECT_EQ(CountRequests(UpdateEndpoints::UpdateReferencePath(core_.AgentId())), 1u);

    rapidjson::Document config;
    const std::string text = ReadFile(location_ / "quindle2.cfg");
    config.Parse(text.c_str(), text.size());
    ASSERT_TRUE(config.IsObject()) << text;
    EXPECT_EQ(config["UninstallProtectionTimeoutSeconds"].GetInt(), 600);
    const auto& argument = config["task"]["argument"];
    EXPECT_TRUE(argument["suspend_bitlocker"].GetBool());
    // These values come from the core: installerUrl from the update reference, since the argument
    // gives no installer_url, and resourceId from the core's own preset.
    EXPECT_STREQ(argument["installerUrl"].GetString(), "https://updates.example.test/ynx/installer.tar.gz");
    EXPECT_STREQ(argument["resourceId"].GetString(), "devcore-resource-0001");
    // The standby wait leaves its activity behind, completed ok.
    const auto activities = core_.Tasks().Activities(task->GetId());
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities.front().type, "AutoUpdateStandby");
    EXPECT_EQ(activities.front().state, "completed");
}

// The installer reports failure through lastSentInfo, and its Code and Description become the
// task's error message.
TEST_F(UpdateRun, AnInstallerFailureIsReportedAsAFailure) {
    ScopedFastClock clock(100);
    Scenario(R"({"startStatus":"ok","result":{"lastSentInfo":"{\"Result\": \"Failed\", \"Code\": \"E1\", )"
             R"(\"Description\": \"disk full\"}"}})");
    auto task = Consume(R"({"installer_url":"https://x.test/i"})");
    ASSERT_TRUE(task);
    auto run = RunAsync(task);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    run.get();

    const auto result = Result(task->GetId());
    EXPECT_STREQ(result["code"].GetString(), "error");
    EXPECT_STREQ(result["error"]["context"]["errCode"].GetString(), "UnexpectedError");
    // The expected text joins Code and Description as "code: E1;msg: disk full".
    EXPECT_STREQ(result["error"]["context"]["errMsg"].GetString(), "code: E1;msg: disk full");
    EXPECT_FALSE(core_.Updates().InStandby());
}

// Gives the UTC hour a number of hours from now with minutes and seconds set to zero, for example
// "14:00:00" at 11:25 UTC with hours = 3. The registration's timezone is UTC, so the window is
// read in the same zone.
std::string HourAhead(int hours) {
    const std::time_t now = std::time(nullptr) + hours * 3600;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[16];
    // The buffer holds the 8 characters and the terminator with room to spare.
    std::snprintf(text, sizeof text, "%02d:00:00", tm.tm_hour);
    return text;
}

TEST_F(UpdateRun, OutsideTheWindowTheTaskIsCancelledAndNothingIsSuspended) {
    ScopedFastClock clock(100);
    // The window starts two to three hours ahead and covers every day, so the run happens outside
    // it whatever the current hour and day.
    const std::string window = std::string(R"({"suspend_bitlocker":true,"maintenance_window":{"time_from":")") +
                               HourAhead(3) + R"(","time_to":")" + HourAhead(4) +
                               R"(","days_of_week":[0,1,2,3,4,5,6]}})";
    auto task = Consume(window);
    ASSERT_TRUE(task);
    auto run = RunAsync(task);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    run.get();

    EXPECT_STREQ(Result(task->GetId())["code"].GetString(), "cancelled") << View(task->GetId()).result;
    EXPECT_EQ(CountRequests(UpdateEndpoints::kSuspend), 0u);
    // The host is left out of standby even though it was never asked in.
    EXPECT_EQ(Bodies(UpdateEndpoints::kStandby), (std::vector<std::string>{R"({"standby":false})"}));
    // No config file means the installer was never launched.
    EXPECT_FALSE(fs::exists(location_ / "quindle2.cfg"));
}

TEST_F(UpdateRun, ACompletionRefusedTwiceIsRetriedUntilTaken) {
    ScopedFastClock clock(100);
    Scenario(R"({"startStatus":"ok","result":{"lastSentInfo":"{\"Result\": \"Success\"}"}})");
    auto task = Consume(R"({"installer_url":"https://x.test/i"})");
    ASSERT_TRUE(task);
    // The completion path is built from the task id, so only this task's completion is refused.
    const std::string completed = kTasksBase + std::to_string(task->GetId()) + kCompletedSuffix;
    // The first two completion attempts get a 503 and the third reaches the core's own handler,
    // hence three requests; with factor 100 each 5 s retry takes 50 ms.
    core_.SetAnswer("PUT", completed, 503, "", 2);

    auto run = RunAsync(task);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    run.get();

    EXPECT_EQ(CountRequests(completed), 3u);
    EXPECT_EQ(View(task->GetId()).state, "completed");
    EXPECT_STREQ(Result(task->GetId())["code"].GetString(), "ok");
    EXPECT_FALSE(remInst_.GetTaskCompletionFailed());
}

// Without the fast clock the executor really waits between attempts, so only a stop can end the
// run within the limit checked at 648.
TEST_F(UpdateRun, AStopDuringTheStandbyWaitEndsTheRunWithinASecondAndLeavesStandby) {
    // Real time: the wait between standby attempts is 900 seconds.
    core_.SetAnswer("PUT", UpdateEndpoints::kStandby, 200, R"({"standby":false})", 1);
    auto task = Consume(R"({})");
    ASSERT_TRUE(task);
    auto run = RunAsync(task);
    ASSERT_TRUE(core_.WaitForRequests(UpdateEndpoints::kStandby, 1));
    // Gives the run time to enter the wait after its first refused attempt, so Finish interrupts
    // the wait and not the request.
    std::this_thread::sleep_for(200ms);

    const auto stopped = std::chrono::steady_clock::now();
    // Finish is called on the test thread while Run is in progress on the async thread.
    remInst_.Finish();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    run.get();
    // The bound checks that the stop wakes the wait, allowing 1.5 s for the leave request and the
    // task completion.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1500ms);

    EXPECT_EQ(Bodies(UpdateEndpoints::kStandby),
              (std::vector<std::string>{R"({"standby":true})", R"({"standby":false})"}));
    EXPECT_FALSE(remInst_.IsStandbyRequested());
    EXPECT_EQ(View(task->GetId()).state, "completed");
    EXPECT_STREQ(Result(task->GetId())["code"].GetString(), "cancelled");
}

// --- a run that fails before the hand-over ---

std::string ErrorContext(const BaseExecutor& executor, const char* member) {
    // Gives an empty string when the error is not an object or has no context or no such member,
    // so tests can compare without guarding.
    const auto& error = executor.GetExecutionResult()->error;
    if (!error.IsObject() || !error.HasMember("context") || !error["context"].HasMember(member)) {
        return {};
    }
    return error["context"][member].GetString();
}

// Shows that a failure before the suspension completes the task with its error and still sends the
// leave-standby request, and that BitLocker is never touched.
TEST_F(OnLoopback, AnEmptyTimeZoneCompletesTheTaskAsFailedAndStillLeavesStandby) {
    ScopedVirtualClock clock;
    // Replaces the "UTC" registration that SetUp set.
    core_.SetRegistration({{"timezone", ""}});
    core_.Updates().SetEncrypted(true);
    auto task = Consume(kSuspend);
    ASSERT_TRUE(task);
    auto executor = Executor(task);
    std::mutex executorMutex;

    executor->Run(executorMutex);

    EXPECT_EQ(ErrorContext(*executor, "errCode"), "GetTimezoneFailed");
    EXPECT_EQ(ErrorContext(*executor, "errMsg"), "Timezone is not provided by tulvon /registration api");
    const auto view = core_.Tasks().Task(task->GetId());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state, "completed");
    EXPECT_NE(view->result.find("GetTimezoneFailed"), std::string::npos) << view->result;
    // Only the leave request is sent: the timezone fails before standby is ever asked for.
    EXPECT_EQ(Bodies(UpdateEndpoints::kStandby), std::vector<std::string>{R"({"standby":false})"});
    EXPECT_EQ(CountRequests(UpdateEndpoints::kSuspend), 0u);
    EXPECT_EQ(CountRequests(UpdateEndpoints::kResume), 0u);
}

// Standby cannot even be asked for: the agent core's client fails.
class StandbyThrows : public UpdateExecutor {
public:
    using UpdateExecutor::UpdateExecutor;
    // Only the request to enter throws; the request to leave still goes to the real executor, so
    // its cleanup reaches the core.
    bool StandBy(bool standby, bool retryOn500) override {
        if (standby) {
            throw std::runtime_error("agent core gone");
        }
        return UpdateExecutor::StandBy(standby, retryOn500);
    }
};

// Shows that an exception thrown after the suspension is not caught by Run: the executor resumes
// BitLocker and leaves standby, and then the exception reaches the caller.
TEST_F(OnLoopback, AnExceptionAfterTheSuspensionLeavesStandbyResumesBitLockerAndPassesOn) {
    ScopedVirtualClock clock;
    core_.Updates().SetEncrypted(true);
    auto task = Consume(kSuspend);
    ASSERT_TRUE(task);
    StandbyThrows executor(task, LinkHolder(), TasksHolder(), 14400s);
    executor.SetStopRequestedCallback([this] { return stop_.load(); });
    std::mutex executorMutex;

    try {
        executor.Run(executorMutex);
        ADD_FAILURE() << "the run ended normally";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "agent core gone");
    }

    // One suspension and one matching resume; the throwing call sent no standby request, so the
    // only standby body is the leave request.
    EXPECT_EQ(CountRequests(UpdateEndpoints::kSuspend), 1u);
    EXPECT_EQ(CountRequests(UpdateEndpoints::kResume), 1u);
    EXPECT_FALSE(core_.Updates().Suspended());
    EXPECT_EQ(Bodies(UpdateEndpoints::kStandby), std::vector<std::string>{R"({"standby":false})"});
    // The caller, not the executor, decides what becomes of the task.
    const auto view = core_.Tasks().Task(task->GetId());
    ASSERT_TRUE(view);
    EXPECT_NE(view->state, "completed");
}

// A JSON array cannot take an installerUrl member, so the call fails with IncorrectArgument and
// leaves the argument as it was.
TEST_F(OnLoopback, AnArgumentThatIsNoObjectCannotTakeTheInstallerLocation) {
    auto executor = Executor(Kzp::Test::MakeTask(6, "[1,2]", false));

    EXPECT_FALSE(executor->InitInstallerUrl());

    EXPECT_EQ(executor->GetArgument(), "[1,2]");
    EXPECT_EQ(executor->GetExecutionResult()->code, Tmgr::ErrorCode::error);
    EXPECT_EQ(ErrorContext(*executor, "errCode"), "IncorrectArgument");
    // The failure must also be logged as an error by the UpdateExecutor component.
    EXPECT_TRUE(log_.Has("UpdateExecutor", error, "Failed to set installerUrl: "));
}
// --- Interrupted once the installer is launched ---------------------------------

// The installer is slow to report its start, and the run is interrupted while
// the executor polls for that report: the update is the installer's by then.
struct InterruptCase {
    // Also used to name the generated case and to print it.
    const char* name;
    bool stop;  // the agent stops; otherwise the user cancels the task
    const char* state;
    // The standby request bodies the core must have received, in order.
    std::vector<std::string> standby;
};

// Lets the test framework print a case by its name instead of by its bytes.
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptedAfterLaunch : public UpdateRun, public ::testing::WithParamInterface<InterruptCase> {};

// The record file's appearance is the sign that the installer has been launched. The run is then
// stopped or cancelled while the executor is still waiting for the installer's start report.
TEST_P(InterruptedAfterLaunch, LeavesTheUpdateToTheInstaller) {
    const auto& c = GetParam();
    ScopedFastClock clock(100);
    // Two seconds of real time, within the 300 seconds (3 s here) that the
    // executor waits for the report.
    Scenario(R"({"startDelayMs":2000,"startStatus":"ok","runMs":300,)"
             R"("result":{"lastSentInfo":"{\"Result\": \"Success\"}"}})");
    auto task = Consume(R"({"suspend_bitlocker":true})");
    ASSERT_TRUE(task);
    auto run = RunAsync(task);
    // Polls the file system every 10 ms for up to 30 s.
    ASSERT_TRUE(Kzp::Test::Eventually([this] { return fs::exists(location_ / "installer-record.json"); }, 30s, 10ms));

    // A stop ends the run through the manager; a cancel goes through the core's task service.
    if (c.stop) {
        remInst_.Finish();
    } else {
        // The core records the cancellation; the second wait makes sure the task object has seen
        // it before the run is left to go on.
        ASSERT_TRUE(core_.Tasks().CancelTask(task->GetId()));
        ASSERT_TRUE(Kzp::Test::Eventually([&] { return task->IsCancelledByUser(); }, 30s, 10ms));
    }
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    run.get();
    // Whatever became of the run, the installer is left to finish its work.
    ASSERT_TRUE(Kzp::Test::Eventually([this] { return fs::exists(location_ / "logs" / "quindle2.dat"); }, 30s, 10ms));

    // For a stop the task must stay started and hold no result, so its result is read only when it
    // is completed.
    const auto view = View(task->GetId());
    EXPECT_EQ(view.state, c.state) << view.result;
    if (view.state == "completed") {
        EXPECT_STREQ(Result(task->GetId())["code"].GetString(), "ok") << view.result;
    }
    // The installer took over the suspension, so the executor must not resume BitLocker in either
    // case.
    EXPECT_EQ(CountRequests(UpdateEndpoints::kResume), 0u) << "the installer owns the suspension";
    EXPECT_EQ(Bodies(UpdateEndpoints::kStandby), c.standby);
    EXPECT_FALSE(remInst_.GetTaskCompletionFailed());
}

// After a cancel the run waits for the installer and leaves standby. After a stop it returns still
// in standby, with the task left for the next start to finish.
const InterruptCase kInterruptCases[] = {
    // Waiting goes on: the installer's result completes the task.
    {"CancelledByTheUser", false, "completed", {R"({"standby":true})", R"({"standby":false})"}},
    // As a stop during the wait for the installer's end: the task stays
    // started for the next start to complete from the installer's result.
    {"AgentStops", true, "started", {R"({"standby":true})"}},
};

INSTANTIATE_TEST_SUITE_P(Table, InterruptedAfterLaunch, ::testing::ValuesIn(kInterruptCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Zembrix::Kzp::RemInst
