// The update controller module among stand-ins for its neighbours (agent-core
// link, task manager, remote-installation manager, status controller, REST
// server) and the real update-state database, driven through the module
// framework; waits run in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/filesystem/operations.hpp>

#include "ExecutorTestSupport.h"
#include "LogCapture.h"
#include "ScratchWorkingDirectory.h"
#include "Timing.h"
#include "ScratchWorkingDirectory.h"
#include "UpdateTestSupport.h"
#include "VirtualWaitClock.h"
#include "common/Finally.h"
#include "common/Json.h"
#include "modules/ModuleManager.h"
#include "modules/RegisterModule.h"
#include "rest/HTTPControllerInterface.h"
#include "rest/StatusControllerInterface.h"
#include "tasks/Service.h"
#include "tasks/TaskManagerInterface.h"
#include "update/RemInstManagerInterface.h"
#include "update/UpdateController.h"
#include "update/UpdateStateManager.h"

namespace Zembrix::Kzp::RemInst {
namespace {

namespace support = Kzp::Test;
using std::chrono::seconds;

using Kzp::Test::Eventually;

// Yields "" when the value is not an object, when the member is missing or when it is not a
// string, so a missing code shows up as a mismatch in EXPECT_EQ instead of an access error.
std::string MemberText(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) {
        return {};
    }
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString() ? member->value.GetString() : "";
}

// A component a serving f1 and f2, b serving f2.
const char* const kMap = R"({"a":["f1","f2"],"b":["f2"]})";

// Records registrations, consumes and posts under one mutex. A test scripts the consume answer,
// the id posts return and the activities the started-task filter asks for.
class FakeTaskManager : public Module, public TaskManagerInterface {
public:
    std::string RegisterTaskHandler(TaskModuleInterface*, std::string, std::uint8_t, const std::string&,
                                    bool) override {
        return {};
    }
    // Returns the queue id as "x#" plus the queue name. Tests compare consumes and the started map
    // against that form, e.g. "x#UpdateAgent".
    std::string RegisterTaskHandler(TaskModuleInterface* module, RegistrationSettings settings) override {
        std::vector<std::shared_ptr<Tmgr::AssignedTask>> found;
        {
            std::lock_guard lock(mutex);
            handler = module;
            registrations.push_back(settings);
            // The started tasks are taken out under the lock and run after it is released, so the
            // module's Run never executes while this mutex is held.
            found = started["x#" + settings.queue];
        }
        // As the task manager does with the tasks it finds started: those
        // the filter picks run again before the queue counts as processed.
        for (const auto& task : found) {
            if (settings.startedTaskFilter && settings.startedTaskFilter(*task)) {
                module->Run(task);
            }
        }
        // Called once the filtered runs are done, even when no task was found started, as the
        // registration would be on a fresh service.
        if (settings.onStartedTasksProcessed) {
            settings.onStartedTasksProcessed();
        }
        return "x#" + settings.queue;
    }
    void UnregisterTaskHandler(const std::string&) override {}
    std::string GetTaskQueue(const std::shared_ptr<Tmgr::AssignedTask>&) override { return {}; }
    std::string RegisterTaskHandler(TaskModuleInterface*, std::uint8_t) override { return {}; }
    // Flattens each post into one line: type, queue id, argument, the cloud, progress and
    // cancellable flags as 0 or 1, and the context's argument. A test checks a whole post against
    // one string, and every post answers postAnswer.
    std::int64_t PostTask(PostTaskOptions options) override {
        std::lock_guard lock(mutex);
        posted.push_back(options.type + " " + options.queue + " " + options.argument + " cloud=" +
                         std::to_string(options.isCloud) + " progress=" + std::to_string(options.progress.enabled) +
                         " cancellable=" + std::to_string(options.cancellable) +
                         " ctx=" + options.objContextFields["argument"]);
        return postAnswer;
    }
    std::int64_t PostWorkflow(const std::string&, const std::string&) override { return -1; }
    std::unique_ptr<Tmgr::Task> GetTask(std::int64_t, bool) override { return nullptr; }
    // The started-task filter asks this: activities sets how many empty activities come back, and
    // activitiesFail makes the call throw instead.
    std::vector<std::unique_ptr<Tmgr::Activity>> GetTaskActivities(std::int64_t, bool) override {
        if (activitiesFail) {
            throw std::runtime_error("service down");
        }
        std::vector<std::unique_ptr<Tmgr::Activity>> list;
        for (int i = 0; i < activities; ++i) {
            list.push_back(std::make_unique<Tmgr::Activity>(nullptr));
        }
        return list;
    }
    std::vector<std::unique_ptr<Tmgr::Task>> GetTasksByWorkflowId(std::int64_t) override { return {}; }
    std::unique_ptr<Tmgr::Workflow> GetWorkflow(std::int64_t) override { return nullptr; }
    std::unique_ptr<Tmgr::Workflow> GetWorkflowByUUID(const std::string&) override { return nullptr; }
    void SetQueueForTask(const std::string&, const std::string&) override {}
    // Logs each consume as "queue/timeout", e.g. "x#UpdateAgent/1". The scripted answer is taken
    // under the lock and called outside it, and with no answer set every consume succeeds.
    bool ConsumeTasks(const std::string& queue, unsigned timeout) override {
        std::function<bool(const std::string&)> answer;
        {
            std::lock_guard lock(mutex);
            consumes.push_back(queue + "/" + std::to_string(timeout));
            answer = consumeAnswer;
        }
        return answer ? answer(queue) : true;
    }
    std::vector<std::shared_ptr<Tmgr::AssignedTask>> GetTasksByPolicyID(const std::string&) override { return {}; }
    bool HasStartedTasks(const std::string&) const override { return false; }
    bool HasPendingTasks(const std::string&) const override { return false; }
    std::int64_t CountStartedTasks(const std::string&) const override { return 0; }
    std::uint64_t GetConsumeTimeoutForQueue(const std::string&) const override { return 25; }

    std::vector<std::string> Consumes() const {
        std::lock_guard lock(mutex);
        return consumes;
    }

    mutable std::mutex mutex;
    TaskModuleInterface* handler = nullptr;
    std::vector<RegistrationSettings> registrations;
    // Tasks found started on the service when their queue is registered.
    std::map<std::string, std::vector<std::shared_ptr<Tmgr::AssignedTask>>> started;
    std::vector<std::string> consumes;
    std::vector<std::string> posted;
    std::function<bool(const std::string&)> consumeAnswer;
    // Every posted task gets this id, so log lines such as "Created components update task with id
    // (77)" and task 77 in LeftComponentRequest refer to it.
    std::int64_t postAnswer = 77;
    // Each queried task has one activity by default, so it counts as begun.
    int activities = 1;
    bool activitiesFail = false;
};

// Counts every Run and hands the task to the test's run callback. That callback may complete the
// task, throw, or block to keep a run in progress.
class FakeRemInst : public Module, public RemInstManagerInterface {
public:
    void Run(std::shared_ptr<Tmgr::AssignedTask> task) override {
        ++runs;
        if (run) {
            run(task);
        }
    }
    bool GetTaskCompletionFailed() override { return completionFailed; }
    // Only the on-premise flag of the applied configuration is kept.
    void ApplyConfig(const UpdateControllerConfig& config) override { appliedOnPremise = config.on_premise; }
    void SetTaskCompletionFailed(bool failed) override { completionFailed = failed; }

    std::function<void(std::shared_ptr<Tmgr::AssignedTask>)> run;
    std::atomic<int> runs{0};
    std::atomic<bool> completionFailed{false};
    bool appliedOnPremise = false;
};

class FakeStatus : public Module, public StatusControllerInterface {
public:
    // Keeps every value in call order, so a test can see that the module reported initialized
    // exactly once.
    void SetIsInitialized(bool value) override { initialized.push_back(value); }
    std::vector<bool> initialized;
};

// Keeps each registered handler by path, so a test can call a route the way the server would.
class FakeRest : public Module, public HTTPControllerInterface {
public:
    void RegisterHandler(Rest::RestOperation, const std::string& path, const Rest::AuthorizeCallback&,
                         const Rest::HandlerFunc& handler) override {
        std::lock_guard lock(mutex);
        routes[path] = handler;
    }
    void UnregisterHandler(Rest::RestOperation, const std::string& path) override {
        std::lock_guard lock(mutex);
        routes.erase(path);
    }
    std::string BaseURI() const override { return "/api/ynx-agent/v1"; }
    // routes.at throws for a path that was never registered or has been unregistered. The handler
    // is taken under the lock and called outside it.
    Rest::RestResponse Call(const std::string& path, const std::string& body = "") {
        Rest::HandlerFunc handler;
        {
            std::lock_guard lock(mutex);
            handler = routes.at(path);
        }
        Rest::RestRequest request;
        request.body = body;
        return handler(request);
    }
    std::mutex mutex;
    std::map<std::string, Rest::HandlerFunc> routes;
};

// The link records what is sent through it.
class RecordingLink : public support::FakeLink {
public:
    // Logs each request as target plus body and answers with an empty response. The tests count
    // and search these lines as the feature reports sent.
    Response SendRequest(Verb, const std::string& target, const Headers&, std::string body,
                         const Net::RetrySettings&) override {
        std::lock_guard lock(mutex);
        sent.push_back(target + " " + body);
        return {};
    }
    std::string GetResourceId(bool) override { return "resource-1"; }
    std::vector<std::string> Sent() const {
        std::lock_guard lock(mutex);
        return sent;
    }
    mutable std::mutex mutex;
    std::vector<std::string> sent;
};

// Throws on each of the first `failures` calls and then reports a and zz installed and b not
// installed. calls counts every attempt, failed or not.
class FailingGetter : public ComponentsGetter {
public:
    Components GetComponents() const override {
        ++calls;
        if (failures > 0) {
            --failures;
            throw std::runtime_error("product list unreadable");
        }
        return components;
    }
    mutable std::atomic<int> calls{0};
    mutable std::atomic<int> failures{0};
    // zz has no entry in kMap, which shows whether components outside the map are dropped.
    Components components{{"a", ComponentState::installed}, {"b", ComponentState::not_installed},
                          {"zz", ComponentState::installed}};
};

// What the factories build from; set before the modules exist.
struct World {
    std::string databasePath;
    std::string resultFolder;
    UpdateControllerConfig config;
    std::string map = kMap;
    int getterFailures = 0;
    // Filled in by the factories as the modules are built; they point at the instances the module
    // manager runs and are replaced on every build.
    FailingGetter* getter = nullptr;
    FakeTaskManager* taskManager = nullptr;
    FakeRemInst* remInst = nullptr;
    FakeStatus* status = nullptr;
    FakeRest* rest = nullptr;
    RecordingLink* link = nullptr;
    UpdateStateManager* store = nullptr;
    UpdateController* controller = nullptr;
};

// A function-local static, because the factories are plain functions that cannot reach the
// fixture. Every test shares this one world, which is why the fixture constructor resets it.
World& TheWorld() {
    static World world;
    return world;
}

// Each factory stores its module in the world before returning it, so a test reaches the very
// instance the manager runs.
Module* NewLink() { return TheWorld().link = new RecordingLink(); }
Module* NewRest() { return TheWorld().rest = new FakeRest(); }
Module* NewTaskManager() { return TheWorld().taskManager = new FakeTaskManager(); }
Module* NewRemInst() { return TheWorld().remInst = new FakeRemInst(); }
Module* NewStatus() { return TheWorld().status = new FakeStatus(); }
// Opens the database at the path the fixture set, so a Restart in the same test finds the requests
// left by the first run.
Module* NewStore() { return TheWorld().store = new UpdateStateManager(TheWorld().databasePath); }
// The failure count is taken from the world when the controller is built, so a test must set
// getterFailures before Boot.
Module* NewController() {
    World& world = TheWorld();
    auto getter = std::make_unique<FailingGetter>();
    getter->failures = world.getterFailures;
    world.getter = getter.get();
    // The feature map, the getter, a result provider on quindle2.dat in the result folder, and
    // world.config are all taken at construction, so later changes to the world do not reach this
    // controller.
    return world.controller = new UpdateController(
               std::make_unique<ComponentsFeatureMap>(world.map), std::move(getter),
               std::make_unique<LastUpdateResultProvider>(world.resultFolder, "quindle2.dat"), world.config);
}

class UpdateControllerTest : public ::testing::Test {
protected:
    UpdateControllerTest() {
        // The world outlives each test: no setting of one test may reach the next.
        TheWorld().config = UpdateControllerConfig();
        // No getter failures and the two-component map, unless a test sets otherwise.
        TheWorld().getterFailures = 0;
        TheWorld().map = kMap;
        // Each test gets its own database and result folder inside its scratch directory.
        TheWorld().databasePath = (dir_ / "update_state.sqlite").string();
        TheWorld().resultFolder = dir_.Path().string();
        // With one-minute polls nothing is taken from the queue unless a test advances the virtual
        // clock or shortens the interval.
        TheWorld().config.update_requests_polling_interval = seconds(60);
    }
    // The stopped_ guard keeps a test that already stopped from stopping the manager a second
    // time.
    ~UpdateControllerTest() override { Stop(); }

    // Registers each neighbour under a module name and the interface it implements, then the real
    // store and controller. The controller is registered without an interface.
    void Register() {
        RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&NewLink>();
        RegisterModule<>("HTTPController").Implements<HTTPControllerInterface>().CreateFromFunc<&NewRest>();
        RegisterModule<>("TaskManager").Implements<TaskManagerInterface>().CreateFromFunc<&NewTaskManager>();
        RegisterModule<>("RemInstManager").Implements<RemInstManagerInterface>().CreateFromFunc<&NewRemInst>();
        RegisterModule<>("StatusCtrl").Implements<StatusControllerInterface>().CreateFromFunc<&NewStatus>();
        RegisterModule<>("UpdateStateManager")
            .Implements<UpdateStateManagerInterface>()
            .CreateFromFunc<&NewStore>();
        RegisterModule<>("UpdateController").CreateFromFunc<&NewController>();
    }

    // Registers, initializes and starts every module; `before` runs between
    // initialization and start.
    void Boot(const std::function<void()>& before = {}) {
        Register();
        manager_->InitializeAllModules();
        if (before) {
            before();
        }
        manager_->StartAllModules();
    }
    // Stops the agent and starts it again on the same database and result
    // folder, with new neighbours.
    void Restart(const std::function<void()>& before = {}) {
        // Order matters: the old modules are stopped and destroyed before emplace builds a fresh
        // manager. stopped_ is cleared so the destructor stops the new one too.
        Stop();
        manager_.emplace();
        stopped_ = false;
        Boot(before);
    }
    // Polls IsReady until it holds or Eventually gives up, so a start that waits or fails shows as
    // false here.
    bool Ready() { return Eventually([] { return TheWorld().controller->IsReady(); }); }
    void Stop() {
        if (!stopped_) {
            stopped_ = true;
            // Stop comes before Destroy, so the modules are stopped before they are torn down.
            manager_->Stop();
            manager_->Destroy();
        }
    }

    // Boots with the agent's request to install b waiting and lets the first
    // poll, a second later, post its task and consume.
    void BootAndPostComponentTask() {
        // One-second polls and no removal delay, so the first poll takes the request with no extra
        // wait.
        W().config.update_requests_polling_interval = seconds(1);
        W().config.delay_before_component_removing = seconds(0);
        Boot([this] {
            // Runs between initialization and start, so the request is already queued when the
            // controller starts.
            W().store->SetComponents({{"a", ComponentState::not_installed}, {"b", ComponentState::not_installed}});
            ASSERT_EQ(W().store->EnqueueUpdateRequest(Components({"b"}, {})), UpdateRequestEnqueueResult::accepted);
        });
        ASSERT_TRUE(Ready());
        // Advances only once the management thread is in its poll wait, so the one-second step
        // ends that wait.
        ASSERT_TRUE(clock_->AwaitWaiters(1));
        clock_->Advance(seconds(1));
        ASSERT_TRUE(Eventually([this] { return !W().taskManager->Consumes().empty(); }));
    }

    World& W() { return TheWorld(); }
    // Reads the request table straight from the database file, one line per request, e.g. "2
    // enqueued full_update agent".
    std::vector<std::string> Queue() const { return support::DumpQueue(TheWorld().databasePath); }

    // The result sits as a JSON string inside lastSentInfo, so its quotes are escaped. For
    // example, WriteResult(5, "Success") writes {"taskId": 5, "lastSentInfo": "{\"Result\":
    // \"Success\"}"}.
    void WriteResult(std::int64_t taskId, const std::string& result) {
        dir_.Write("quindle2.dat", R"({"taskId": )" + std::to_string(taskId) + R"(, "lastSentInfo": "{\"Result\": \")" +
                                       result + R"(\"}"})");
    }

    // Runs task `id` on a thread of its own, held inside the module's run
    // until `released` is ready; returns once the run is held there.
    std::future<void> RunHeld(Tmgr::Id id, std::shared_future<void> released) {
        // Shared, so the promise lives on in the callback after this method returns.
        auto entered = std::make_shared<std::promise<void>>();
        W().remInst->run = [entered, released](std::shared_ptr<Tmgr::AssignedTask>) {
            entered->set_value();
            released.wait();
        };
        // Run is called on its own thread, because the held callback blocks whoever calls it.
        auto run = std::async(std::launch::async, [this, id] { W().controller->Run(NewTask(id)); });
        // Returns only once the run is inside the callback, so the controller counts a task as
        // running when the caller goes on.
        entered->get_future().wait();
        return run;
    }

    // A started task with a service client that takes every report.
    std::shared_ptr<support::TestTask> NewTask(Tmgr::Id id) {
        auto task = support::MakeTask(id, "{}", false);
        // Logs each report as method, target and body and answers 204, so Completions can pick out
        // the completion reports. service_ keeps the latest service alive, and each call replaces
        // it.
        service_ = std::make_shared<Tmgr::Service>(
            [] { return std::string("token"); },
            [this](Tmgr::RequestPtr request) {
                std::lock_guard lock(serviceMutex_);
                serviceLog_.push_back(std::string(request->method_string()) + " " + std::string(request->target()) +
                                      " " + request->body());
                auto response = std::make_unique<Net::StringResponse>();
                response->result(204);
                return response;
            },
            std::vector<std::string>{});
        auto assigned = std::make_shared<support::TestTask>(std::move(*task), service_);
        // The task is handed over already started, as the task manager would hand it.
        assigned->MarkStarted();
        return assigned;
    }
    // Keeps only the completion reports, in the order they were sent.
    std::vector<std::string> Completions() {
        std::lock_guard lock(serviceMutex_);
        std::vector<std::string> list;
        for (const auto& line : serviceLog_) {
            if (line.find("/completed") != std::string::npos) {
                list.push_back(line);
            }
        }
        return list;
    }
    // Builds a component request from the two sets; its type stays the default.
    UpdateRequest Components(std::set<std::string> install, std::set<std::string> uninstall) {
        UpdateRequest request;
        request.ToInstall = std::move(install);
        request.ToUninstall = std::move(uninstall);
        return request;
    }
    // A full update names no components.
    UpdateRequest Full() {
        UpdateRequest request;
        request.type = UpdateRequest::Type::full_update;
        return request;
    }

    // Declared before manager_, so the scratch directory, the log capture and the virtual clock
    // are destroyed after the module manager.
    support::ScratchDir dir_;
    support::LogCapture log_;
    // In manual mode a virtual wait ends only when the test advances the clock.
    support::ScopedVirtualClock clock_{support::VirtualWaitClock::Mode::Manual};
    // Held in an optional so Restart can destroy the manager and build a fresh one in its place.
    std::optional<ModuleManager> manager_{std::in_place};
    bool stopped_ = false;
    std::shared_ptr<Tmgr::Service> service_;
    std::mutex serviceMutex_;
    std::vector<std::string> serviceLog_;
};

TEST_F(UpdateControllerTest, StartRegistersQueuesAsksForOneFullUpdateAndBecomesReady) {
    Boot();
    ASSERT_TRUE(Ready());

    // The update queue is registered first and the feature-set queue second; later tests read the
    // started-task filter from registrations[0].
    ASSERT_EQ(W().taskManager->registrations.size(), 2u);
    const auto& update = W().taskManager->registrations[0];
    const auto& features = W().taskManager->registrations[1];
    EXPECT_EQ(update.queue, "UpdateAgent");
    EXPECT_EQ(update.schema, "tasks/UpdateAgentArgs.fbs");
    EXPECT_EQ(features.queue, "UpdateFeatureSet");
    EXPECT_EQ(features.schema, "tasks/UpdateFeatureSetArgs.fbs");
    for (const auto& settings : W().taskManager->registrations) {
        EXPECT_EQ(settings.qos, 2);
        EXPECT_TRUE(settings.isCloudQueue);
        EXPECT_FALSE(settings.addProductPrefix);
        EXPECT_FALSE(settings.autoConsume.has_value());
    }
    // A single consume of the update queue with timeout 1: the start-up full update.
    EXPECT_EQ(W().taskManager->Consumes(), std::vector<std::string>{"x#UpdateAgent/1"});
    // The consumed full update is in progress until its task completes it.
    const auto inProgress = W().store->GetUpdateRequestInProgress();
    ASSERT_TRUE(inProgress);
    EXPECT_EQ(inProgress->type, UpdateRequest::Type::full_update);
    EXPECT_EQ(W().status->initialized, std::vector<bool>{true});
    // Only mapped components are stored.
    const RemInst::Components stored = W().store->GetComponents();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.begin()->name, "a");
    EXPECT_TRUE(log_.Has("UpdateController", info, "update controller ready to accept incoming requests"));
}

// A hand-over file that is not an array is written back into the log line:
// nesting the writer could not take is refused while the file is parsed.
TEST_F(UpdateControllerTest, HandOverFileNestedBeyondTheLimitIsAParseError) {
    // The hand-over file is read from the working directory, so the test moves into a scratch one.
    const support::ScratchWorkingDirectory cwd;
    W().config.track_dynamically_installed_components = true;
    // Finally turns tracking off again when the test ends.
    const Finally untrack([] { TheWorld().config.track_dynamically_installed_components = false; });
    std::string deep;
    // kMaxDepth openings of five characters each, then {} and the closing braces: one level deeper
    // than the limit. The parse error's offset, 5 * kMaxDepth, is where the innermost {} begins; a
    // limit of 3, for example, would give 15.
    for (std::size_t i = 0; i < json::kMaxDepth; ++i) {
        deep += R"({"k":)";
    }
    deep += "{}" + std::string(json::kMaxDepth, '}');
    dir_.Write("hand-over", deep);
    boost::filesystem::copy_file(dir_ / "hand-over", cwd.Path() / UpdateController::DYN_INST_COMPS_FILE_NAME);
    Boot();
    ASSERT_TRUE(Ready());
    EXPECT_EQ(log_.Count("UpdateController", error,
                         "Json has parse errors: Invalid value. (" + std::to_string(5 * json::kMaxDepth) + ")"),
              1u);
    // The file is rejected while parsing, never as a non-array.
    EXPECT_EQ(log_.Count("UpdateController", "Json is not an array"), 0u);
    // The file is removed even though it could not be parsed.
    EXPECT_FALSE(boost::filesystem::exists(cwd.Path() / UpdateController::DYN_INST_COMPS_FILE_NAME));
}

TEST_F(UpdateControllerTest, FailedStartUpConsumeDropsTheFullUpdate) {
    // The answer is set between initialization and start, so the start-up consume fails.
    Boot([this] { W().taskManager->consumeAnswer = [](const std::string&) { return false; }; });
    ASSERT_TRUE(Ready());

    EXPECT_EQ(W().taskManager->Consumes().size(), 1u);
    // A failed start-up consume drops the full update, so nothing stays in progress and the queue
    // is empty.
    EXPECT_FALSE(W().store->GetUpdateRequestInProgress());
    EXPECT_TRUE(Queue().empty());
}

TEST_F(UpdateControllerTest, NoFullUpdateAskedForWhenTheQueueIsNotEmpty) {
    // A request already queued at start takes the place of the start-up full update, so nothing is
    // consumed.
    Boot([this] { ASSERT_EQ(W().store->EnqueueUpdateRequest(Full()), UpdateRequestEnqueueResult::accepted); });
    ASSERT_TRUE(Ready());
    EXPECT_TRUE(W().taskManager->Consumes().empty());
    EXPECT_EQ(Queue().size(), 1u);
}

TEST_F(UpdateControllerTest, RunCompletesTheRequestWithTheTasksOutcome) {
    Boot();
    ASSERT_TRUE(Ready());
    // Completing the task inside the executor lets Run find it done and finish the request.
    W().remInst->run = [](std::shared_ptr<Tmgr::AssignedTask> task) {
        task->SetCompleted(Tmgr::ErrorCode::ok, NoError(), "");
    };

    W().controller->Run(NewTask(5));

    EXPECT_EQ(W().remInst->runs, 1);
    EXPECT_FALSE(W().store->GetUpdateRequestInProgress());
    EXPECT_FALSE(W().controller->IsTaskRunning());
    EXPECT_TRUE(log_.Has("UpdateController", info, "Task (5) was completed"));
}

TEST_F(UpdateControllerTest, ExecutorExceptionCompletesTheRequestAndPassesOn) {
    Boot();
    ASSERT_TRUE(Ready());
    W().remInst->run = [](std::shared_ptr<Tmgr::AssignedTask>) { throw std::runtime_error("executor broke"); };

    // The executor's exception leaves Run, but only after the request is completed and the running
    // flag is cleared.
    EXPECT_THROW(W().controller->Run(NewTask(5)), std::runtime_error);

    EXPECT_FALSE(W().store->GetUpdateRequestInProgress());
    EXPECT_FALSE(W().controller->IsTaskRunning());
    // The next full update is not held back.
    EXPECT_EQ(W().store->EnqueueUpdateRequest(Full()), UpdateRequestEnqueueResult::accepted);
    EXPECT_TRUE(W().store->DequeueUpdateRequest());
}

TEST_F(UpdateControllerTest, SecondTaskWhileOneRunsIsCancelled) {
    Boot();
    ASSERT_TRUE(Ready());
    std::promise<void> release;
    auto first = RunHeld(5, release.get_future().share());
    ASSERT_TRUE(W().controller->IsTaskRunning());

    auto second = NewTask(6);
    // Runs on the test thread while task 5 is held. It returns at once with task 6 completed as
    // cancelled, and the executor is never called for it.
    W().controller->Run(second);

    EXPECT_TRUE(second->IsCompleted());
    ASSERT_TRUE(second->GetExecutionResult());
    EXPECT_EQ(second->GetExecutionResult()->code, Tmgr::ErrorCode::cancelled);
    EXPECT_EQ(MemberText(second->GetExecutionResult()->error, "code"), "Quindle2AnotherUpdateInProgress");
    EXPECT_EQ(W().remInst->runs, 1);
    // The request of the first run is untouched.
    EXPECT_TRUE(W().store->GetUpdateRequestInProgress());
    // Releasing lets the held run finish; get rethrows anything it threw.
    release.set_value();
    first.get();
}

TEST_F(UpdateControllerTest, ResumedTaskIsCompletedFromTheResultThatNamesIt) {
    Boot([this] {
        // Dequeuing leaves the full update in progress, as an interrupted update would.
        W().store->EnqueueUpdateRequest(Full());
        W().store->DequeueUpdateRequest();
        // A result naming task 5 is already there, so the start does not wait for one.
        WriteResult(5, "Success");
    });
    ASSERT_TRUE(Ready());
    // The task manager finds task 5 started and asks the filter.
    const auto filter = W().taskManager->registrations.at(0).startedTaskFilter;
    auto task = NewTask(5);
    ASSERT_TRUE(filter(*task));

    W().controller->Run(task);

    // The result names task 5, so the task is completed from the result and the installer is not
    // run again.
    EXPECT_EQ(W().remInst->runs, 0);
    ASSERT_TRUE(task->IsCompleted());
    EXPECT_EQ(task->GetExecutionResult()->code, Tmgr::ErrorCode::ok);
    EXPECT_FALSE(W().store->GetUpdateRequestInProgress());
}

TEST_F(UpdateControllerTest, ResultOfAnotherTaskDoesNotCompleteAResumedTask) {
    W().config.awaiting_update_finish_timeout = seconds(10);
    Boot([this] { WriteResult(4, "Failed"); });
    ASSERT_TRUE(Ready());
    // With no activities the task counts as never begun, so the filter lets it run again even
    // though the result names task 4.
    W().taskManager->activities = 0;  // resumed because it never began
    const auto filter = W().taskManager->registrations.at(0).startedTaskFilter;
    auto task = NewTask(5);
    ASSERT_TRUE(filter(*task));

    W().controller->Run(task);

    // The result is another task's, so the task goes through the executor instead of being
    // completed from the result.
    EXPECT_EQ(W().remInst->runs, 1);
}

TEST_F(UpdateControllerTest, StartedTaskFilter) {
    Boot([this] { WriteResult(5, "Success"); });
    ASSERT_TRUE(Ready());
    const auto filter = W().taskManager->registrations.at(0).startedTaskFilter;
    // One activity: the task has begun, so only a result naming it lets it through.
    W().taskManager->activities = 1;
    EXPECT_TRUE(filter(*NewTask(5)));   // the result names it
    EXPECT_FALSE(filter(*NewTask(6)));  // it began and the result is another's
    W().taskManager->activities = 0;
    EXPECT_TRUE(filter(*NewTask(6)));  // it never began
    W().taskManager->activitiesFail = true;
    // When the activities cannot be fetched the filter answers false and logs the error.
    EXPECT_FALSE(filter(*NewTask(6)));
    EXPECT_TRUE(log_.Has("UpdateController", warning, "Could not get activities for task 6: service down"));
}

// Only an update an installer runs has a result to wait for; a component
// request left in progress is failed without one (LeftComponentRequest).
TEST_F(UpdateControllerTest, InterruptedUpdateIsCompletedFromItsResultAtStart) {
    Boot([this] {
        // The full update is left in progress, and a Failed result for task 5 waits in the result
        // folder.
        ASSERT_EQ(W().store->EnqueueUpdateRequest(Full()), UpdateRequestEnqueueResult::accepted);
        W().store->DequeueUpdateRequest();
        dir_.Write("quindle2.dat", R"({"taskId": 5, "lastSentInfo": )"
                                   R"("{\"Result\": \"Failed\", \"Code\": \"E1\", \"Description\": \"disk full\"}"})");
    });
    // The virtual clock stands still: the result is there, nothing waits.
    ASSERT_TRUE(Ready());

    // Completed as failed, without a feature report; then the start-up full update.
    EXPECT_TRUE(log_.Has("UpdateController", info, "Last update result: { Status: Failed;"));
    // The failed update sends no feature report.
    EXPECT_TRUE(W().link->Sent().empty());
    // The request now in progress is the new full update asked for at start.
    const auto inProgress = W().store->GetUpdateRequestInProgress();
    ASSERT_TRUE(inProgress);
    EXPECT_EQ(inProgress->type, UpdateRequest::Type::full_update);
}

TEST_F(UpdateControllerTest, InterruptedUpdateWithoutResultTimesOutInVirtualTime) {
    // A 12-second timeout. Each 5-second advance is made only once the controller waits again, and
    // the third reaches 15 s, past the timeout.
    W().config.awaiting_update_finish_timeout = seconds(12);
    Boot([this] {
        W().store->EnqueueUpdateRequest(Full());
        W().store->DequeueUpdateRequest();
    });
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock_->AwaitWaiters(1));
        clock_->Advance(seconds(5));
    }
    ASSERT_TRUE(Ready());
    EXPECT_TRUE(log_.Has("UpdateController", warning, "Awaiting for update finish timed out."));
    // The timed-out request went; the start-up full update took its place.
    EXPECT_EQ(W().taskManager->Consumes().size(), 1u);
}

TEST_F(UpdateControllerTest, StopDuringStartUpWaitLeavesItNotReady) {
    Boot([this] {
        W().store->EnqueueUpdateRequest(Full());
        W().store->DequeueUpdateRequest();
    });
    // The start is held waiting for the interrupted update's result, before any queue is
    // registered.
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    EXPECT_TRUE(W().taskManager->registrations.empty());
    // Stopping there must not log readiness or a timeout.
    Stop();
    EXPECT_FALSE(log_.Contains("update controller ready to accept incoming requests"));
    EXPECT_FALSE(log_.Contains("Awaiting for update finish timed out."));
}

TEST_F(UpdateControllerTest, StopDuringConsumeRetryEndsQuietly) {
    W().config.update_requests_polling_interval = seconds(1);
    Boot([this] {
        // Every consume fails, so the poll's consume keeps retrying.
        W().taskManager->consumeAnswer = [](const std::string&) { return false; };
    });
    ASSERT_TRUE(Ready());
    W().store->EnqueueUpdateRequest(Full());
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(seconds(1));  // the poll dequeues and starts the retries
    // The first retry pause is one second.
    ASSERT_TRUE(Eventually([this] { return log_.Contains("Retrying consume from queue x#UpdateAgent after 1 sec..."); }));
    // Stopping while a retry waits ends it without an error or a fatal log.
    Stop();
    EXPECT_FALSE(log_.Contains("Could not consume auto update task"));
    EXPECT_FALSE(log_.Contains("Unexpected exception"));
}

TEST_F(UpdateControllerTest, ConsumeRouteWhileATaskRunsCancelsTheNextTaskFromTheManagementThread) {
    Boot();
    ASSERT_TRUE(Ready());
    std::promise<void> release;
    auto first = RunHeld(5, release.get_future().share());
    std::promise<void> consumed;
    // Signals when the consume the route asked for reaches the task manager.
    W().taskManager->consumeAnswer = [&](const std::string&) {
        consumed.set_value();
        return true;
    };

    // The route answers 204 at once while task 5 is still held; the consume is made by the
    // management thread.
    EXPECT_EQ(static_cast<int>(W().rest->Call("/update/consume").code), 204);
    // The route answered at once; the consume comes from the management thread.
    ASSERT_EQ(consumed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    first.get();

    // The task the consume brings arrives after task 5 finished and is cancelled, and the executor
    // ran task 5 only.
    auto offered = NewTask(6);
    W().controller->Run(offered);
    ASSERT_TRUE(offered->IsCompleted());
    EXPECT_EQ(offered->GetExecutionResult()->code, Tmgr::ErrorCode::cancelled);
    EXPECT_EQ(W().remInst->runs, 1);
}

TEST_F(UpdateControllerTest, ComponentRequestIsPostedAsTaskAndItsCompletionReported) {
    ASSERT_NO_FATAL_FAILURE(BootAndPostComponentTask());

    {
        // Locked because posted is read directly from the task manager.
        std::lock_guard lock(W().taskManager->mutex);
        ASSERT_EQ(W().taskManager->posted.size(), 1u);
        // Off-premise the argument names no backend: no address, scheme or port.
        const std::string args = R"({"add_components": ["b"],"remove_components": []})";
        EXPECT_EQ(W().taskManager->posted[0],
                  "AddFeatures x#UpdateFeatureSet " + std::string(args) + " cloud=1 progress=0 cancellable=0 ctx=" + args);
    }
    // The component task is consumed from the feature-set queue with timeout 1.
    EXPECT_EQ(W().taskManager->Consumes().back(), "x#UpdateFeatureSet/1");
    EXPECT_TRUE(log_.Has("UpdateController", info, "Created components update task with id (77)"));

    // Nothing completes a component task in the manager: it waits for a restart.
    W().controller->Run(NewTask(8));
    EXPECT_TRUE(log_.Has("UpdateController", info, "Task (8) awaiting completion upon restart"));
    EXPECT_TRUE(W().store->GetUpdateRequestInProgress());
    // Completing the request by hand sends its one feature report.
    W().controller->CompleteCurrentUpdateRequest(Tmgr::ErrorCode::ok, NoError());
    EXPECT_EQ(W().link->Sent().size(), 1u);
}

struct ResultCase {
    const char* name;
    UpdateStatus status;
    std::string errorJson;  // empty: no error
    std::string lastExecutionResult;
    // The execution-result code the case expects.
    Tmgr::ErrorCode code;
    // The expected errMsg in the error's context; "" when there is none.
    std::string errMsg;
    std::size_t warnings;
};

class ExecutionResultFromResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ExecutionResultFromResult, Derives) {
    const ResultCase& c = GetParam();
    UpdateResult result;
    result.taskId = 5;
    result.status = c.status;
    // An empty errorJson leaves result.error as default-constructed.
    if (!c.errorJson.empty()) {
        result.error.Parse(c.errorJson.c_str());
    }
    result.lastExecutionResult = c.lastExecutionResult;
    support::LogCapture log;

    const auto [executionResult, warnings] = ExecutionResultFromUpdateResult(result);

    EXPECT_EQ(executionResult.code, c.code);
    // errMsg is taken from the error's context member; an error that is not an object or has no
    // context gives "".
    const auto context = executionResult.error.IsObject() ? executionResult.error.FindMember("context")
                                                          : executionResult.error.MemberEnd();
    const std::string errMsg = context != executionResult.error.MemberEnd() ? MemberText(context->value, "errMsg") : "";
    EXPECT_EQ(errMsg, c.errMsg);
    EXPECT_EQ(warnings.size(), c.warnings);
}

// Canceled with code E1 and reason "disk full" gives cancelled with "code: E1;msg: disk full"; a
// code with no reason gives "code: R;". An execution result whose code is warning turns a Failed
// status into warning with its two warnings. An unparsable one falls back to the status.
const ResultCase kResultCases[] = {
    {"SuccessIsOk", UpdateStatus::Success, "", "", Tmgr::ErrorCode::ok, "", 0},
    {"CanceledWithCodeAndReason", UpdateStatus::Canceled, R"({"domain":"Q","code":"E1","reason":"disk full"})", "",
     Tmgr::ErrorCode::cancelled, "code: E1;msg: disk full", 0},
    {"FailedWithoutError", UpdateStatus::Failed, "", "", Tmgr::ErrorCode::error, "", 0},
    {"RebootIsError", UpdateStatus::Reboot, R"({"code":"R"})", "", Tmgr::ErrorCode::error, "code: R;", 0},
    {"UnknownIsUnexpected", UpdateStatus::Unknown, "", "", Tmgr::ErrorCode::error, "", 0},
    {"ExecutionResultWithTwoWarnings", UpdateStatus::Failed, "",
     R"({"code":"warning","warnings":[{"domain":"D","code":"W1","reason":"r"},{"domain":"D","code":"W2","reason":"r"}]})",
     Tmgr::ErrorCode::warning, "", 2},
    {"UnparsableExecutionResultFallsBackToStatus", UpdateStatus::Success, "", "not json", Tmgr::ErrorCode::ok, "", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExecutionResultFromResult, ::testing::ValuesIn(kResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateControllerTest, OnPremiseComponentTaskCarriesTheBackendAddress) {
    W().config.on_premise = true;
    Boot();
    ASSERT_TRUE(Ready());
    // Scheme, host and port are split into WDQProto, WDQAddresses and WDQPort.
    W().link->backendAddress = "https://wdq.example.test:8443";
    EXPECT_EQ(W().controller->PostComponentsUpdateTask(Components({}, {"a"})), 77);
    // A bare host gives an empty protocol and the port checked below.
    W().link->backendAddress = "wdq.example.test";
    EXPECT_EQ(W().controller->PostComponentsUpdateTask(Components({"a"}, {"b"})), 77);
    // An empty backend address makes the post throw before anything is posted, so only two posts
    // are logged.
    W().link->backendAddress = "";
    EXPECT_THROW(W().controller->PostComponentsUpdateTask(Components({"a"}, {})), std::runtime_error);

    std::lock_guard lock(W().taskManager->mutex);
    ASSERT_EQ(W().taskManager->posted.size(), 2u);
    EXPECT_NE(W().taskManager->posted[0].find(
                  R"(RemoveFeatures x#UpdateFeatureSet {"add_components": [],"remove_components": ["a"],)"
                  R"("WDQAddresses": ["wdq.example.test"],"WDQProto": "https","WDQPort": 8443})"),
              std::string::npos)
        << W().taskManager->posted[0];
    EXPECT_NE(W().taskManager->posted[1].find(R"("WDQAddresses": ["wdq.example.test"],"WDQProto": "","WDQPort": 9877})"), std::string::npos)
        << W().taskManager->posted[1];
    // Removal alone posts RemoveFeatures, and install plus removal posts ModifyFeatures; install
    // alone posts AddFeatures, as in the component test above.
    EXPECT_EQ(W().taskManager->posted[1].rfind("ModifyFeatures", 0), 0u);
}

// --- dynamically installed components at start ---

struct HandOverCase {
    const char* name;
    // Sets track_dynamically_installed_components for the start.
    bool tracking;
    const char* file;                // the hand-over file's text; nullptr: no file
    std::set<std::string> recorded;  // in the database once ready
    std::set<std::string> kept;      // the module's own set once ready
    const char* logged;              // "" for nothing particular
};

// The database holds a before the start. The getter reports a and zz
// installed, so the check at start keeps both.
const HandOverCase kHandOverCases[] = {
    {"TrackingOffForgetsTheRecordAndDropsTheFileUnread", false, R"(["zz"])", {}, {}, ""},
    {"FileIsRecordedBesideWhatWasThere", true, R"(["zz"])", {"a", "zz"}, {"a", "zz"},
     "Dynamically installed components in DB: [a, zz]"},
    {"WithoutFileTheRecordIsTakenOver", true, nullptr, {"a"}, {"a"}, "Dynamically installed components in DB: [a]"},
    {"EmptyArrayWritesNothing", true, "[]", {"a"}, {}, ""},
    {"ObjectIsRefused", true, R"({"zz":1})", {"a"}, {}, R"(Json is not an array: {"zz":1})"},
};

// Uses the controller fixture's world and clock with one hand-over case per test.
class HandOver : public UpdateControllerTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOver, AtStart) {
    const HandOverCase& c = GetParam();
    support::ScratchWorkingDirectory cwd;
    // The file is looked for in the working directory under DYN_INST_COMPS_FILE_NAME.
    const auto file = cwd.Path() / UpdateController::DYN_INST_COMPS_FILE_NAME;
    if (c.file) {
        support::WriteUnder(cwd.Path(), UpdateController::DYN_INST_COMPS_FILE_NAME, c.file);
    }
    W().config.track_dynamically_installed_components = c.tracking;
    // a is recorded as dynamically installed before the controller starts.
    Boot([this] { ASSERT_TRUE(W().store->UpdateDynamicallyInstalledComponents(Components({"a"}, {}))); });
    ASSERT_TRUE(Ready());

    EXPECT_EQ(W().store->GetDynamicallyInstalledComponents(), c.recorded);
    EXPECT_EQ(W().controller->DynamicallyInstalledComponents(), c.kept);
    // The file is removed in every case, whether tracking is on or not.
    EXPECT_FALSE(boost::filesystem::exists(file));
    // Only a tracking agent reads the file before it goes.
    EXPECT_EQ(log_.Contains("Deleting file"), c.tracking && c.file);
    // An empty logged string is skipped; only its first character is tested.
    if (*c.logged) {
        EXPECT_TRUE(log_.Contains(c.logged)) << c.logged;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HandOver, ::testing::ValuesIn(kHandOverCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- installed components at start ---

// The failure the management thread ended with, as the agent re-raises it;
// empty while it runs.
std::string ManagementFailure(const ModuleManager& manager) {
    try {
        // Rethrows the management thread's failure, if any; its message is returned, and "" means
        // it still runs.
        manager.PropagateExceptions();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

struct AttemptsCase {
    const char* name;
    // How many of the getter's calls throw before it answers.
    int failures;
    // Whether the controller is expected to become ready.
    bool ready;
};

// Five failures leave the sixth call to succeed; six use up every attempt.
const AttemptsCase kAttemptsCases[] = {
    {"FiveFailuresAreOutlasted", 5, true},
    {"SixFailuresEndTheAgent", 6, false},
};

class InstalledComponentsAttempts : public UpdateControllerTest, public ::testing::WithParamInterface<AttemptsCase> {};

TEST_P(InstalledComponentsAttempts, SixAtMost) {
    const AttemptsCase& c = GetParam();
    W().getterFailures = c.failures;
    Boot();
    std::string failure;
    if (c.ready) {
        ASSERT_TRUE(Ready());
        EXPECT_EQ(W().store->GetComponents().size(), 2u);
    } else {
        // Polls until the management thread has failed, keeping the message.
        ASSERT_TRUE(Eventually([&] { return !(failure = ManagementFailure(*manager_)).empty(); }));
        EXPECT_NE(failure.find("product list unreadable"), std::string::npos) << failure;
        EXPECT_TRUE(log_.Has("UpdateController", error, "All attempts to get installed components failed."));
        EXPECT_TRUE(log_.Has("UpdateController", fatal, "Unexpected exception: product list unreadable"));
        EXPECT_FALSE(W().controller->IsReady());
        // The controller never registered its queues after the failure.
        EXPECT_TRUE(W().taskManager->registrations.empty());
    }
    // Six calls either way: five failures and a success, or six failures.
    EXPECT_EQ(W().getter->calls.load(), 6);
    // Five retry warnings in both cases; the sixth failure is not retried.
    EXPECT_EQ(log_.Count("UpdateController", warning,
                         " to get installed components failed with error: product list unreadable. Retrying."),
              5u);
    EXPECT_TRUE(log_.Has("UpdateController", warning, "Attempt #4 to get installed components"));
}

INSTANTIATE_TEST_SUITE_P(Cases, InstalledComponentsAttempts, ::testing::ValuesIn(kAttemptsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the management loop ---

// Every wait of the module ends at its deadline at once.
class UpdateControllerInAutoTime : public UpdateControllerTest {
protected:
    // Stops here because derived members are destroyed before the base's destructor runs, and
    // autoClock_ must outlive the modules' waits.
    ~UpdateControllerInAutoTime() override { Stop(); }
    support::ScopedVirtualClock autoClock_{support::VirtualWaitClock::Mode::Auto};
};

struct BackOffCase {
    const char* name;
    int firstRetrySeconds;  // how long the first retry's consume takes
    int pausesOf128;        // pauses at the cap before the retries stop
};

// The pauses add up to 127 s before the cap and to 3583 s after 27 pauses
// of 128 s; the slow first retry puts the next check a second short of the
// hour or right on it.
const BackOffCase kBackOffCases[] = {
    {"ASecondShortOfTheHourRetriesOnceMore", 16, 28},
    {"TheFullHourEndsTheRetries", 17, 27},
};

class ConsumeBackOff : public UpdateControllerInAutoTime, public ::testing::WithParamInterface<BackOffCase> {};

TEST_P(ConsumeBackOff, DoublesToTwoMinutesAndGivesUpAfterAnHour) {
    const BackOffCase& c = GetParam();
    // Queues a full update before start and makes every consume fail.
    Boot([this, &c] {
        auto consumes = std::make_shared<int>(0);
        W().taskManager->consumeAnswer = [this, &c, consumes](const std::string&) {
            // The second consume is the first retry; advancing there makes that retry take
            // c.firstRetrySeconds.
            if (++*consumes == 2) {
                autoClock_->Advance(seconds(c.firstRetrySeconds));
            }
            return false;
        };
        ASSERT_EQ(W().store->EnqueueUpdateRequest(Full()), UpdateRequestEnqueueResult::accepted);
    });
    std::string failure;
    // The retries give up by failing the management thread.
    ASSERT_TRUE(Eventually([&] { return !(failure = ManagementFailure(*manager_)).empty(); }));
    EXPECT_NE(failure.find("Could not consume auto update task"), std::string::npos) << failure;

    const std::string prefix = "Retrying consume from queue x#UpdateAgent after ";
    std::vector<int> pauses;
    // Reads each pause from the log's retry lines, in order.
    for (const auto& entry : log_.Matching("UpdateController", prefix)) {
        const std::size_t at = entry.message.find(prefix);
        pauses.push_back(std::stoi(entry.message.substr(at + prefix.size())));
    }
    // The pauses double from 1 s to 64 s, 127 s in all, then stay at 128 s. 127 + 27 × 128 = 3583;
    // a 16 s retry makes 3599, short of the hour, for one more pause, and 17 s makes 3600 and
    // stops.
    std::vector<int> expected{1, 2, 4, 8, 16, 32, 64};
    expected.insert(expected.end(), c.pausesOf128, 128);
    EXPECT_EQ(pauses, expected);
    // One consume per pause, plus the poll's first.
    EXPECT_EQ(W().taskManager->Consumes().size(), expected.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsumeBackOff, ::testing::ValuesIn(kBackOffCases),
                         [](const auto& info) { return std::string(info.param.name); });

class UpdateControllerPolls : public UpdateControllerTest {
protected:
    // Boots with one-second polls; once ready, the start-up full update is
    // done with.
    void BootIdle() {
        W().config.update_requests_polling_interval = seconds(1);
        Boot();
        ASSERT_TRUE(Ready());
        // The start-up full update is done with, so the queue starts empty.
        W().store->CompleteUpdateRequestInProgress();
        ASSERT_TRUE(Queue().empty());
    }
    // Lets the wait the management thread is in run out, and returns once
    // the thread waits again.
    void EndTheWait(WaitClock::Duration duration) {
        // Waits until the thread is in its wait and notes how many waits it has asked for so far.
        ASSERT_TRUE(clock_->AwaitWaiters(1));
        const std::size_t before = clock_->Requested().size();
        clock_->Advance(duration);
        // A new wait request means the thread has gone round once.
        ASSERT_TRUE(Eventually([&] { return clock_->Requested().size() > before; }));
        ASSERT_TRUE(clock_->AwaitWaiters(1));
    }
};

TEST_F(UpdateControllerPolls, NothingIsTakenFromTheQueueInStandby) {
    BootIdle();
    W().controller->SetStandBy(true);
    ASSERT_EQ(W().store->EnqueueUpdateRequest(Full()), UpdateRequestEnqueueResult::accepted);

    EndTheWait(seconds(1));
    // In standby the request stays enqueued, and there is no consume beyond the start-up one.
    EXPECT_EQ(Queue(), std::vector<std::string>{"2 enqueued full_update agent"});
    EXPECT_EQ(W().taskManager->Consumes().size(), 1u);

    // Out of standby, the next poll takes the request.
    W().controller->SetStandBy(false);
    EndTheWait(seconds(1));
    EXPECT_EQ(Queue(), std::vector<std::string>{"2 in_progress full_update agent"});
    EXPECT_EQ(W().taskManager->Consumes().size(), 2u);
}

struct RemovalDelayCase {
    const char* name;
    std::set<std::string> install;
    std::set<std::string> uninstall;
    // Whether the controller waits the removal delay before taking the request.
    bool waits;
};

// The getter reports a installed and b not installed.
const RemovalDelayCase kRemovalDelayCases[] = {
    {"RemovalWaitsFirst", {}, {"a"}, true},
    {"ChangeWithRemovalWaitsFirst", {"b"}, {"a"}, true},
    {"InstallationIsTakenAtOnce", {"b"}, {}, false},
};

class RemovalDelay : public UpdateControllerPolls, public ::testing::WithParamInterface<RemovalDelayCase> {};

TEST_P(RemovalDelay, BeforeTheRequestIsTaken) {
    const RemovalDelayCase& c = GetParam();
    W().config.delay_before_component_removing = seconds(30);
    BootIdle();
    ASSERT_EQ(W().store->EnqueueUpdateRequest(Components(c.install, c.uninstall)),
              UpdateRequestEnqueueResult::accepted);

    // The poll finds the request. One that removes a component first waits 30 s, and that shows as
    // the last wait the clock was asked for.
    EndTheWait(seconds(1));
    EXPECT_EQ(log_.Contains("Wait 30sec before removing components"), c.waits);
    if (c.waits) {
        EXPECT_EQ(clock_->Requested().back(), WaitClock::Duration(seconds(30)));
        // The request is not yet in progress during the wait.
        EXPECT_FALSE(W().store->GetUpdateRequestInProgress());
        EndTheWait(seconds(30));
    }
    // After the delay, or at once, the request is in progress and consumed from the feature-set
    // queue.
    EXPECT_TRUE(W().store->GetUpdateRequestInProgress());
    EXPECT_EQ(W().taskManager->Consumes().back(), "x#UpdateFeatureSet/1");
}

INSTANTIATE_TEST_SUITE_P(Cases, RemovalDelay, ::testing::ValuesIn(kRemovalDelayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a run's outcome ---

const char* const kFailedResult =
    R"({"taskId": 5, "lastSentInfo": "{\"Result\": \"Failed\", \"Code\": \"E1\", \"Description\": \"disk full\"}"})";
const char* const kUnknownResult = R"({"taskId": 5, "lastSentInfo": "{\"Result\": \"Unknown\"}"})";
const char* const kSuccessResult = R"({"taskId": 5, "lastSentInfo": "{\"Result\": \"Success\"}"})";

// Open: the run leaves the task uncompleted.
enum class TaskEnd { Open, Ok, Error };

struct OutcomeCase {
    const char* name;
    TaskEnd end;                // what the remote-installation manager made of the task
    const char* result;         // the result file the installer left; nullptr: none
    bool completionFailed;      // the manager gave up completing the task
    SeverityLevel severity;
    const char* logged;
    bool completes;             // the request leaves the queue, with a feature report
    bool reportCarriesError;    // the report names the error E1
    bool records;               // the installed component is recorded as dynamically installed
};

// A Failed result goes before a given-up completion. A given-up completion with no result is
// completed only in the internal database. A Success result alone waits for the restart.
const OutcomeCase kOutcomeCases[] = {
    {"CompletedOkRecordsTheComponents", TaskEnd::Ok, nullptr, false, info, "Task (5) was completed", true, false,
     true},
    {"CompletedWithErrorRecordsNothing", TaskEnd::Error, nullptr, false, info, "Task (5) was completed", true, true,
     false},
    {"FailedResultCompletesWithItsError", TaskEnd::Open, kFailedResult, false, warning,
     "Completing task (5) with error", true, true, false},
    {"UnknownResultCompletesWithAnError", TaskEnd::Open, kUnknownResult, false, warning,
     "Completing task (5) with error", true, false, false},
    {"FailedResultGoesBeforeAGivenUpCompletion", TaskEnd::Open, kFailedResult, true, warning,
     "Completing task (5) with error", true, true, false},
    {"GivenUpCompletionTimesOut", TaskEnd::Open, nullptr, true, warning,
     "Task (5) could not be completed in due time (most likely cause: network issues). Complete task only in "
     "internal DB.",
     true, false, false},
    {"SuccessResultWaitsForTheRestart", TaskEnd::Open, kSuccessResult, false, info,
     "Task (5) awaiting completion upon restart", false, false, false},
};

class RunOutcome : public UpdateControllerTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(RunOutcome, CompletesTheRequest) {
    const OutcomeCase& c = GetParam();
    W().config.track_dynamically_installed_components = true;
    Boot();
    ASSERT_TRUE(Ready());
    // The start-up full update is finished, then the component request is dequeued, so it is in
    // progress when Run begins.
    W().store->CompleteUpdateRequestInProgress();
    ASSERT_EQ(W().store->EnqueueUpdateRequest(Components({"b"}, {"a"})), UpdateRequestEnqueueResult::accepted);
    ASSERT_TRUE(W().store->DequeueUpdateRequest());
    W().remInst->completionFailed = c.completionFailed;
    // The result is written before the task is completed, as the installer would leave it.
    W().remInst->run = [this, &c](std::shared_ptr<Tmgr::AssignedTask> task) {
        if (c.result) {
            dir_.Write("quindle2.dat", c.result);
        }
        if (c.end == TaskEnd::Ok) {
            task->SetCompleted(Tmgr::ErrorCode::ok, NoError(), "");
        } else if (c.end == TaskEnd::Error) {
            task->SetCompleted(Tmgr::ErrorCode::error, Err::DomainError("Quindle2", "E1", "disk full"), "");
        }
    };

    W().controller->Run(NewTask(5));

    EXPECT_TRUE(log_.Has("UpdateController", c.severity, c.logged)) << c.logged;
    EXPECT_EQ(!W().store->GetUpdateRequestInProgress(), c.completes);
    const auto sent = W().link->Sent();
    // A completed request sends exactly one feature report; one left in progress sends none.
    ASSERT_EQ(sent.size(), c.completes ? 1u : 0u);
    if (c.completes) {
        EXPECT_EQ(sent[0].find("E1") != std::string::npos, c.reportCarriesError) << sent[0];
    }
    // Only b, the component installed, is recorded, and only when the task completes OK.
    const std::set<std::string> recorded = c.records ? std::set<std::string>{"b"} : std::set<std::string>{};
    EXPECT_EQ(W().store->GetDynamicallyInstalledComponents(), recorded);
    EXPECT_EQ(W().controller->DynamicallyInstalledComponents(), recorded);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunOutcome, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateControllerTest, ResumedTaskTakesTheWarningsOfTheInstallersExecutionResult) {
    Boot();
    ASSERT_TRUE(Ready());
    // lastExecutionResult holds a JSON string with code warning and two warnings, W1 and W2.
    dir_.Write("quindle2.dat",
               R"({"taskId": 5, "lastSentInfo": "{\"Result\": \"Success\"}", "lastExecutionResult": )"
               R"("{\"code\":\"warning\",\"warnings\":[{\"domain\":\"D\",\"code\":\"W1\",\"reason\":\"r\"},)"
               R"({\"domain\":\"D\",\"code\":\"W2\",\"reason\":\"r\"}]}"})");
    auto task = NewTask(5);
    ASSERT_TRUE(W().taskManager->registrations.at(0).startedTaskFilter(*task));

    W().controller->Run(task);

    EXPECT_EQ(W().remInst->runs, 0);
    ASSERT_TRUE(task->IsCompleted());
    // The warning code and both warnings, in order, come from the execution result rather than
    // from the Success status.
    EXPECT_EQ(task->GetExecutionResult()->code, Tmgr::ErrorCode::warning);
    const auto warnings = task->GetWarnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(MemberText(warnings[0], "code"), "W1");
    EXPECT_EQ(MemberText(warnings[1], "code"), "W2");
    EXPECT_FALSE(W().store->GetUpdateRequestInProgress());
}

// --- Requests that must not stay in progress -----------------------------------

// Nothing here runs a component task, so its first run leaves the request in
// progress; the next start must not resume the task into the same end but
// fail it, its request with it, and go on with the queue. A result file in
// the installer's folder is the last installer run's, never this request's.
struct LeftComponentRequestCase {
    const char* name;
    // nullptr: no result file.
    const char* resultFile;  // in the installer's folder at the restart; nullptr: none
};

// Lets gtest name the case in failure messages.
void PrintTo(const LeftComponentRequestCase& c, std::ostream* os) { *os << c.name; }

const LeftComponentRequestCase kLeftComponentRequestCases[] = {
    {"NoResultFile", nullptr},
    {"StaleSuccessOfAnEarlierTask", kSuccessResult},
    {"StaleFailureOfAnEarlierTask", kFailedResult},
};

class LeftComponentRequest : public UpdateControllerTest,
                             public ::testing::WithParamInterface<LeftComponentRequestCase> {};

TEST_P(LeftComponentRequest, IsCompletedAsFailedAtTheNextStart) {
    W().config.awaiting_update_finish_timeout = seconds(10);
    W().config.track_dynamically_installed_components = true;
    // b alone serves f2, so f2's report carries the request's result.
    W().map = R"({"a":["f1"],"b":["f2"]})";
    ASSERT_NO_FATAL_FAILURE(BootAndPostComponentTask());
    // Task 77 is the id the post returned.
    auto posted = NewTask(77);
    // Set to the queue the component task was posted to.
    posted->SetQueue(DYNAMIC_INSTALLATION_QUEUE);
    W().controller->Run(posted);
    ASSERT_TRUE(log_.Has("UpdateController", info, "Task (77) awaiting completion upon restart"));
    // The result file is written after the first run and before the restart, so it cannot be this
    // request's.
    if (GetParam().resultFile) {
        dir_.Write("quindle2.dat", GetParam().resultFile);
    }

    // The service still has the task started, with no activity.
    Restart([this] {
        auto started = NewTask(77);
        started->SetQueue(DYNAMIC_INSTALLATION_QUEUE);
        W().taskManager->activities = 0;
        // The key must equal the queue id the task manager returns at registration, "x#" plus the
        // queue name.
        W().taskManager->started[DYNAMIC_INSTALLATION_QUEUE].push_back(started);
    });
    // The virtual clock stands still: the start does not wait for an
    // installer that no component task starts.
    ASSERT_TRUE(Ready());

    // The task is not run: its queue has no executor.
    EXPECT_EQ(W().remInst->runs, 0);
    EXPECT_TRUE(log_.Has("UpdateController", warning, "which has no executor: completing it as failed"));
    const auto completions = Completions();
    ASSERT_EQ(completions.size(), 1u);
    // Task 77 is reported completed to the service with code error.
    EXPECT_NE(completions[0].find("/77/completed"), std::string::npos) << completions[0];
    EXPECT_NE(completions[0].find(R"("code":"error")"), std::string::npos) << completions[0];
    EXPECT_NE(completions[0].find("No executor for the task queue x#UpdateFeatureSet"), std::string::npos)
        << completions[0];
    // Completed as failed, with its feature report; the queue goes on with
    // the start-up full update.
    const auto sent = W().link->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("/api/sync_unit/available_features ", 0), 0u) << sent[0];
    EXPECT_NE(sent[0].find(R"({"name":"f2","state":"not_installed","error":)"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("No executor for the task queue x#UpdateFeatureSet"), std::string::npos) << sent[0];
    // A failed request records nothing as dynamically installed.
    EXPECT_EQ(W().store->GetDynamicallyInstalledComponents(), std::set<std::string>{});
    EXPECT_EQ(W().controller->DynamicallyInstalledComponents(), std::set<std::string>{});
    const auto inProgress = W().store->GetUpdateRequestInProgress();
    ASSERT_TRUE(inProgress);
    EXPECT_EQ(inProgress->type, UpdateRequest::Type::full_update);
    // The restarted manager's only consume is the start-up full update.
    EXPECT_EQ(W().taskManager->Consumes(), std::vector<std::string>{"x#UpdateAgent/1"});
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftComponentRequest, ::testing::ValuesIn(kLeftComponentRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateControllerTest, ResultFileThatCannotBeRemovedStillCompletesTheRequest) {
    Boot();
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(W().store->GetUpdateRequestInProgress());
    // A directory in the result file's place cannot be removed as a file.
    dir_.Write("quindle2.dat/kept", "x");

    // Run throws because the result file cannot be removed, yet the request is completed and the
    // running flag cleared.
    EXPECT_THROW(W().controller->Run(NewTask(5)), std::exception);

    EXPECT_EQ(W().remInst->runs, 0);
    EXPECT_FALSE(W().store->GetUpdateRequestInProgress());
    EXPECT_FALSE(W().controller->IsTaskRunning());
}

// A consume asked for by the route wakes the management thread early; the
// round's poll still comes when it is due.
TEST_F(UpdateControllerTest, ConsumeWakeUpKeepsTheRoundsPoll) {
    // The start-up consume fails, so the queue is empty and nothing is in progress.
    Boot([this] { W().taskManager->consumeAnswer = [](const std::string&) { return false; }; });
    ASSERT_TRUE(Ready());
    {
        std::lock_guard lock(W().taskManager->mutex);
        // Cleared under the task manager's lock, since the management thread reads it.
        W().taskManager->consumeAnswer = {};
    }
    ASSERT_EQ(W().store->EnqueueUpdateRequest(Full()), UpdateRequestEnqueueResult::accepted);
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    // 30 s into the 60-second poll interval.
    clock_->Advance(seconds(30));
    std::promise<void> release;
    auto held = RunHeld(5, release.get_future().share());

    // The route wakes the management thread early; its consume is the second.
    EXPECT_EQ(static_cast<int>(W().rest->Call("/update/consume").code), 204);
    ASSERT_TRUE(Eventually([this] { return W().taskManager->Consumes().size() == 2; }));
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    // Another 30 s reaches the minute, when the round's poll is due.
    clock_->Advance(seconds(30));
    // The poll at the minute takes the waiting full update.
    EXPECT_TRUE(Eventually([this] { return W().taskManager->Consumes().size() == 3; }));
    EXPECT_TRUE(W().store->GetUpdateRequestInProgress());
    release.set_value();
    held.get();
}

TEST_F(UpdateControllerTest, CleanStartLogsNoFailedDelete) {
    Boot();
    ASSERT_TRUE(Ready());
    // A clean start has no result file, and no failed delete is logged for it.
    EXPECT_FALSE(log_.Contains("Failed to delete file"));
}

}  // namespace
}  // namespace Zembrix::Kzp::RemInst
