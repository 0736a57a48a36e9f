// The update controller module among stand-ins for its neighbours (agent-core
// link, task manager, remote-installation manager, status controller, REST
// server) and the real update-state database, driven through the module
// framework; waits run in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ExecutorTestSupport.h"
#include "LogCapture.h"
#include "ScratchWorkingDirectory.h"
#include "Timing.h"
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

std::string MemberText(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) {
        return {};
    }
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString() ? member->value.GetString() : "";
}

// A component a serving f1 and f2, b serving f2.
const char* const kMap = R"({"a":["f1","f2"],"b":["f2"]})";

class FakeTaskManager : public Module, public TaskManagerInterface {
public:
    std::string RegisterTaskHandler(TaskModuleInterface*, std::string, std::uint8_t, const std::string&,
                                    bool) override {
        return {};
    }
    std::string RegisterTaskHandler(TaskModuleInterface* module, RegistrationSettings settings) override {
        std::lock_guard lock(mutex);
        handler = module;
        registrations.push_back(settings);
        if (settings.onStartedTasksProcessed) {
            settings.onStartedTasksProcessed();
        }
        return "x#" + settings.queue;
    }
    void UnregisterTaskHandler(const std::string&) override {}
    std::string GetTaskQueue(const std::shared_ptr<Tmgr::AssignedTask>&) override { return {}; }
    std::string RegisterTaskHandler(TaskModuleInterface*, std::uint8_t) override { return {}; }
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
    std::vector<std::string> consumes;
    std::vector<std::string> posted;
    std::function<bool(const std::string&)> consumeAnswer;
    std::int64_t postAnswer = 77;
    int activities = 1;
    bool activitiesFail = false;
};

class FakeRemInst : public Module, public RemInstManagerInterface {
public:
    void Run(std::shared_ptr<Tmgr::AssignedTask> task) override {
        ++runs;
        if (run) {
            run(task);
        }
    }
    bool GetTaskCompletionFailed() override { return completionFailed; }
    void ApplyConfig(const UpdateControllerConfig& config) override { appliedOnPremise = config.on_premise; }
    void SetTaskCompletionFailed(bool failed) override { completionFailed = failed; }

    std::function<void(std::shared_ptr<Tmgr::AssignedTask>)> run;
    std::atomic<int> runs{0};
    std::atomic<bool> completionFailed{false};
    bool appliedOnPremise = false;
};

class FakeStatus : public Module, public StatusControllerInterface {
public:
    void SetIsInitialized(bool value) override { initialized.push_back(value); }
    std::vector<bool> initialized;
};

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

class FailingGetter : public ComponentsGetter {
public:
    Components GetComponents() const override { return components; }
    Components components{{"a", ComponentState::installed}, {"b", ComponentState::not_installed},
                          {"zz", ComponentState::installed}};
};

// What the factories build from; set before the modules exist.
struct World {
    std::string databasePath;
    std::string resultFolder;
    UpdateControllerConfig config;
    std::string map = kMap;
    FakeTaskManager* taskManager = nullptr;
    FakeRemInst* remInst = nullptr;
    FakeStatus* status = nullptr;
    FakeRest* rest = nullptr;
    RecordingLink* link = nullptr;
    UpdateStateManager* store = nullptr;
    UpdateController* controller = nullptr;
};

World& TheWorld() {
    static World world;
    return world;
}

Module* NewLink() { return TheWorld().link = new RecordingLink(); }
Module* NewRest() { return TheWorld().rest = new FakeRest(); }
Module* NewTaskManager() { return TheWorld().taskManager = new FakeTaskManager(); }
Module* NewRemInst() { return TheWorld().remInst = new FakeRemInst(); }
Module* NewStatus() { return TheWorld().status = new FakeStatus(); }
Module* NewStore() { return TheWorld().store = new UpdateStateManager(TheWorld().databasePath); }
Module* NewController() {
    World& world = TheWorld();
    return world.controller = new UpdateController(
               std::make_unique<ComponentsFeatureMap>(world.map), std::make_unique<FailingGetter>(),
               std::make_unique<LastUpdateResultProvider>(world.resultFolder, "quindle2.dat"), world.config);
}

class UpdateControllerTest : public ::testing::Test {
protected:
    UpdateControllerTest() {
        TheWorld().databasePath = (dir_ / "update_state.sqlite").string();
        TheWorld().resultFolder = dir_.Path().string();
        TheWorld().config.update_requests_polling_interval = seconds(60);
    }
    ~UpdateControllerTest() override { Stop(); }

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
        manager_.InitializeAllModules();
        if (before) {
            before();
        }
        manager_.StartAllModules();
    }
    bool Ready() { return Eventually([] { return TheWorld().controller->IsReady(); }); }
    void Stop() {
        if (!stopped_) {
            stopped_ = true;
            manager_.Stop();
            manager_.Destroy();
        }
    }

    World& W() { return TheWorld(); }
    std::vector<std::string> Queue() const { return support::DumpQueue(TheWorld().databasePath); }

    void WriteResult(std::int64_t taskId, const std::string& result) {
        dir_.Write("quindle2.dat", R"({"taskId": )" + std::to_string(taskId) + R"(, "lastSentInfo": "{\"Result\": \")" +
                                       result + R"(\"}"})");
    }

    // Runs task `id` on a thread of its own, held inside the module's run
    // until `released` is ready; returns once the run is held there.
    std::future<void> RunHeld(Tmgr::Id id, std::shared_future<void> released) {
        auto entered = std::make_shared<std::promise<void>>();
        W().remInst->run = [entered, released](std::shared_ptr<Tmgr::AssignedTask>) {
            entered->set_value();
            released.wait();
        };
        auto run = std::async(std::launch::async, [this, id] { W().controller->Run(NewTask(id)); });
        entered->get_future().wait();
        return run;
    }

    // A started task with a service client that takes every report.
    std::shared_ptr<support::TestTask> NewTask(Tmgr::Id id) {
        auto task = support::MakeTask(id, "{}", false);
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
        assigned->MarkStarted();
        return assigned;
    }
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
    UpdateRequest Components(std::set<std::string> install, std::set<std::string> uninstall) {
        UpdateRequest request;
        request.ToInstall = std::move(install);
        request.ToUninstall = std::move(uninstall);
        return request;
    }
    UpdateRequest Full() {
        UpdateRequest request;
        request.type = UpdateRequest::Type::full_update;
        return request;
    }

    support::ScratchDir dir_;
    support::LogCapture log_;
    support::ScopedVirtualClock clock_{support::VirtualWaitClock::Mode::Manual};
    ModuleManager manager_;
    bool stopped_ = false;
    std::shared_ptr<Tmgr::Service> service_;
    std::mutex serviceMutex_;
    std::vector<std::string> serviceLog_;
};

TEST_F(UpdateControllerTest, StartRegistersQueuesAsksForOneFullUpdateAndBecomesReady) {
    Boot();
    ASSERT_TRUE(Ready());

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
    const support::ScratchWorkingDirectory cwd;
    W().config.track_dynamically_installed_components = true;
    const Finally untrack([] { TheWorld().config.track_dynamically_installed_components = false; });
    std::string deep;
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
    EXPECT_EQ(log_.Count("UpdateController", "Json is not an array"), 0u);
    EXPECT_FALSE(boost::filesystem::exists(cwd.Path() / UpdateController::DYN_INST_COMPS_FILE_NAME));
}

TEST_F(UpdateControllerTest, FailedStartUpConsumeDropsTheFullUpdate) {
    Boot([this] { W().taskManager->consumeAnswer = [](const std::string&) { return false; }; });
    ASSERT_TRUE(Ready());

    EXPECT_EQ(W().taskManager->Consumes().size(), 1u);
    EXPECT_FALSE(W().store->GetUpdateRequestInProgress());
    EXPECT_TRUE(Queue().empty());
}

TEST_F(UpdateControllerTest, NoFullUpdateAskedForWhenTheQueueIsNotEmpty) {
    Boot([this] { ASSERT_EQ(W().store->EnqueueUpdateRequest(Full()), UpdateRequestEnqueueResult::accepted); });
    ASSERT_TRUE(Ready());
    EXPECT_TRUE(W().taskManager->Consumes().empty());
    EXPECT_EQ(Queue().size(), 1u);
}

TEST_F(UpdateControllerTest, RunCompletesTheRequestWithTheTasksOutcome) {
    Boot();
    ASSERT_TRUE(Ready());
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
    W().controller->Run(second);

    EXPECT_TRUE(second->IsCompleted());
    ASSERT_TRUE(second->GetExecutionResult());
    EXPECT_EQ(second->GetExecutionResult()->code, Tmgr::ErrorCode::cancelled);
    EXPECT_EQ(MemberText(second->GetExecutionResult()->error, "code"), "Quindle2AnotherUpdateInProgress");
    EXPECT_EQ(W().remInst->runs, 1);
    // The request of the first run is untouched.
    EXPECT_TRUE(W().store->GetUpdateRequestInProgress());
    release.set_value();
    first.get();
}

TEST_F(UpdateControllerTest, ResumedTaskIsCompletedFromTheResultThatNamesIt) {
    Boot([this] {
        W().store->EnqueueUpdateRequest(Full());
        W().store->DequeueUpdateRequest();
        WriteResult(5, "Success");
    });
    ASSERT_TRUE(Ready());
    // The task manager finds task 5 started and asks the filter.
    const auto filter = W().taskManager->registrations.at(0).startedTaskFilter;
    auto task = NewTask(5);
    ASSERT_TRUE(filter(*task));

    W().controller->Run(task);

    EXPECT_EQ(W().remInst->runs, 0);
    ASSERT_TRUE(task->IsCompleted());
    EXPECT_EQ(task->GetExecutionResult()->code, Tmgr::ErrorCode::ok);
    EXPECT_FALSE(W().store->GetUpdateRequestInProgress());
}

TEST_F(UpdateControllerTest, ResultOfAnotherTaskDoesNotCompleteAResumedTask) {
    W().config.awaiting_update_finish_timeout = seconds(10);
    Boot([this] { WriteResult(4, "Failed"); });
    ASSERT_TRUE(Ready());
    W().taskManager->activities = 0;  // resumed because it never began
    const auto filter = W().taskManager->registrations.at(0).startedTaskFilter;
    auto task = NewTask(5);
    ASSERT_TRUE(filter(*task));

    W().controller->Run(task);

    EXPECT_EQ(W().remInst->runs, 1);
}

TEST_F(UpdateControllerTest, StartedTaskFilter) {
    Boot([this] { WriteResult(5, "Success"); });
    ASSERT_TRUE(Ready());
    const auto filter = W().taskManager->registrations.at(0).startedTaskFilter;
    W().taskManager->activities = 1;
    EXPECT_TRUE(filter(*NewTask(5)));   // the result names it
    EXPECT_FALSE(filter(*NewTask(6)));  // it began and the result is another's
    W().taskManager->activities = 0;
    EXPECT_TRUE(filter(*NewTask(6)));  // it never began
    W().taskManager->activitiesFail = true;
    EXPECT_FALSE(filter(*NewTask(6)));
    EXPECT_TRUE(log_.Has("UpdateController", warning, "Could not get activities for task 6: service down"));
}

TEST_F(UpdateControllerTest, InterruptedUpdateIsCompletedFromItsResultAtStart) {
    Boot([this] {
        W().store->SetComponents({{"a", ComponentState::not_installed}, {"b", ComponentState::not_installed}});
        ASSERT_EQ(W().store->EnqueueUpdateRequest(Components({"b"}, {})), UpdateRequestEnqueueResult::accepted);
        W().store->DequeueUpdateRequest();
        WriteResult(5, "Failed");
    });
    ASSERT_TRUE(Ready());

    // Completed as failed, with a feature report; then the full update.
    EXPECT_TRUE(log_.Has("UpdateController", info, "Last update result: "));
    const auto sent = W().link->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("/api/sync_unit/available_features {\"features\":[", 0), 0u) << sent[0];
    const auto inProgress = W().store->GetUpdateRequestInProgress();
    ASSERT_TRUE(inProgress);
    EXPECT_EQ(inProgress->type, UpdateRequest::Type::full_update);
}

TEST_F(UpdateControllerTest, InterruptedUpdateWithoutResultTimesOutInVirtualTime) {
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
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    EXPECT_TRUE(W().taskManager->registrations.empty());
    Stop();
    EXPECT_FALSE(log_.Contains("update controller ready to accept incoming requests"));
    EXPECT_FALSE(log_.Contains("Awaiting for update finish timed out."));
}

TEST_F(UpdateControllerTest, StopDuringConsumeRetryEndsQuietly) {
    W().config.update_requests_polling_interval = seconds(1);
    Boot([this] {
        W().taskManager->consumeAnswer = [](const std::string&) { return false; };
    });
    ASSERT_TRUE(Ready());
    W().store->EnqueueUpdateRequest(Full());
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(seconds(1));  // the poll dequeues and starts the retries
    ASSERT_TRUE(Eventually([this] { return log_.Contains("Retrying consume from queue x#UpdateAgent after 1 sec..."); }));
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
    W().taskManager->consumeAnswer = [&](const std::string&) {
        consumed.set_value();
        return true;
    };

    EXPECT_EQ(static_cast<int>(W().rest->Call("/update/consume").code), 204);
    // The route answered at once; the consume comes from the management thread.
    ASSERT_EQ(consumed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    first.get();

    auto offered = NewTask(6);
    W().controller->Run(offered);
    ASSERT_TRUE(offered->IsCompleted());
    EXPECT_EQ(offered->GetExecutionResult()->code, Tmgr::ErrorCode::cancelled);
    EXPECT_EQ(W().remInst->runs, 1);
}

TEST_F(UpdateControllerTest, ComponentRequestIsPostedAsTaskAndItsCompletionReported) {
    W().config.update_requests_polling_interval = seconds(1);
    W().config.delay_before_component_removing = seconds(0);
    Boot([this] {
        W().store->SetComponents({{"a", ComponentState::not_installed}, {"b", ComponentState::not_installed}});
        ASSERT_EQ(W().store->EnqueueUpdateRequest(Components({"b"}, {})), UpdateRequestEnqueueResult::accepted);
    });
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(seconds(1));
    ASSERT_TRUE(Eventually([this] { return !W().taskManager->Consumes().empty(); }));

    {
        std::lock_guard lock(W().taskManager->mutex);
        ASSERT_EQ(W().taskManager->posted.size(), 1u);
        // The converter lists the port at its default; no address or scheme.
        const std::string args = R"({"add_components": ["b"],"remove_components": [],"WDQPort": 0})";
        EXPECT_EQ(W().taskManager->posted[0],
                  "AddFeatures x#UpdateFeatureSet " + std::string(args) + " cloud=1 progress=0 cancellable=0 ctx=" + args);
    }
    EXPECT_EQ(W().taskManager->Consumes().back(), "x#UpdateFeatureSet/1");
    EXPECT_TRUE(log_.Has("UpdateController", info, "Created components update task with id (77)"));

    // Nothing completes a component task in the manager: it waits for a restart.
    W().controller->Run(NewTask(8));
    EXPECT_TRUE(log_.Has("UpdateController", info, "Task (8) awaiting completion upon restart"));
    EXPECT_TRUE(W().store->GetUpdateRequestInProgress());
    W().controller->CompleteCurrentUpdateRequest(Tmgr::ErrorCode::ok, NoError());
    EXPECT_EQ(W().link->Sent().size(), 1u);
}

struct ResultCase {
    const char* name;
    UpdateStatus status;
    std::string errorJson;  // empty: no error
    std::string lastExecutionResult;
    Tmgr::ErrorCode code;
    std::string errMsg;
    std::size_t warnings;
};

class ExecutionResultFromResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ExecutionResultFromResult, Derives) {
    const ResultCase& c = GetParam();
    UpdateResult result;
    result.taskId = 5;
    result.status = c.status;
    if (!c.errorJson.empty()) {
        result.error.Parse(c.errorJson.c_str());
    }
    result.lastExecutionResult = c.lastExecutionResult;
    support::LogCapture log;

    const auto [executionResult, warnings] = ExecutionResultFromUpdateResult(result);

    EXPECT_EQ(executionResult.code, c.code);
    const auto context = executionResult.error.IsObject() ? executionResult.error.FindMember("context")
                                                          : executionResult.error.MemberEnd();
    const std::string errMsg = context != executionResult.error.MemberEnd() ? MemberText(context->value, "errMsg") : "";
    EXPECT_EQ(errMsg, c.errMsg);
    EXPECT_EQ(warnings.size(), c.warnings);
}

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
    W().link->backendAddress = "https://wdq.example.test:8443";
    EXPECT_EQ(W().controller->PostComponentsUpdateTask(Components({}, {"a"})), 77);
    W().link->backendAddress = "wdq.example.test";
    EXPECT_EQ(W().controller->PostComponentsUpdateTask(Components({"a"}, {"b"})), 77);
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
    EXPECT_EQ(W().taskManager->posted[1].rfind("ModifyFeatures", 0), 0u);
}

}  // namespace
}  // namespace Zembrix::Kzp::RemInst
