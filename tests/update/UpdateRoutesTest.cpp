// The update controller's five REST routes against the real update-state
// database and component-feature map, with the controller's side played by a
// small host double.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "UpdateTestSupport.h"
#include "modules/InterfacePtr.h"
#include "modules/Module.h"
#include "modules/ModulePtr.h"
#include "rest/HTTPControllerInterface.h"
#include "update/BaseExecutor.h"
#include "update/FeatureDeduction.h"
#include "update/UpdateRoutes.h"
#include "update/UpdateStateManager.h"

namespace Zembrix::Kzp::RemInst {
namespace {

namespace support = Kzp::Test;
using Rest::RestOperation;

// a serves f1 and f2, b serves f2, c serves f3.
const char* const kMap = R"({"a":["f1","f2"],"b":["f2"],"c":["f3"]})";

// The route table as the HTTP controller keeps it.
class RouteTable : public Module, public HTTPControllerInterface {
public:
    // One registration as the controller receives it, kept so tests can call its authorize check
    // and handler directly.
    struct Route {
        RestOperation operation;
        std::string path;
        Rest::AuthorizeCallback authorize;
        Rest::HandlerFunc handler;
    };

    // Appends, so routes keeps the order in which UpdateRoutes registered them; the first test
    // relies on that order.
    void RegisterHandler(RestOperation operation, const std::string& path, const Rest::AuthorizeCallback& authorize,
                         const Rest::HandlerFunc& handler) override {
        routes.push_back({operation, path, authorize, handler});
    }
    // Removes every entry with the same operation and path; clearing the handlers UpdateRoutes
    // returned empties the table through this call.
    void UnregisterHandler(RestOperation operation, const std::string& path) override {
        std::erase_if(routes, [&](const Route& r) { return r.operation == operation && r.path == path; });
    }
    std::string BaseURI() const override { return "/api/ynx-agent/v1"; }

    // Returns the first entry matching both operation and path, and throws std::out_of_range
    // naming the path when none matches, so calling a route that was never registered fails the
    // test.
    const Route& Find(RestOperation operation, const std::string& path) const {
        for (const Route& route : routes) {
            if (route.operation == operation && route.path == path) {
                return route;
            }
        }
        throw std::out_of_range("no route " + path);
    }
    // Runs the handler with a request that carries only the body, without calling authorize;
    // authorization is checked separately in the first test.
    Rest::RestResponse Call(RestOperation operation, const std::string& path, const std::string& body) const {
        Rest::RestRequest request;
        request.body = body;
        return Find(operation, path).handler(request);
    }
    // Hands this table to UpdateRoutes::Register as the HTTP controller interface.
    InterfacePtr<HTTPControllerInterface> Holder() {
        return InterfacePtr<HTTPControllerInterface>(ModulePtr(this), nullptr);
    }

    std::vector<Route> routes;
};

// Readiness, the running task and the web installer path are plain fields the tests set. Store and
// ToUpdateRequest use the real update-state database and FeaturesToUpdateRequest over kMap.
class Host : public UpdateRouteHost {
public:
    explicit Host(const std::string& databasePath) : store_(databasePath), map_(std::string(kMap)) {}

    bool IsReady() const override { return ready; }
    bool IsTaskRunning() const override { return taskRunning; }
    // Store is const but hands out a writable manager, which is why store_ is mutable.
    UpdateStateManagerInterface& Store() const override { return store_; }
    const ComponentsFeatureMap& FeatureMap() const override { return map_; }
    UpdateRequest ToUpdateRequest(const LsFeatures& request) const override {
        // track and dynamicallyInstalled are passed through unchanged, so a test can set them
        // before calling a feature route.
        return FeaturesToUpdateRequest(map_, request, track, dynamicallyInstalled);
    }
    std::string ComponentsJson() const override { return R"({"components":[{"name":"a","installed":true}]})"; }
    std::string GetWebInstallerPath() const override { return webInstallerPath; }
    // Only counts the requests to cancel, so tests can check how many a consume made.
    void ConsumeToCancelIncomingTask() override { ++cancelConsumes; }

    std::atomic<bool> ready{true};
    std::atomic<bool> taskRunning{false};
    bool track = false;
    std::set<std::string> dynamicallyInstalled;
    std::string webInstallerPath;
    std::atomic<int> cancelConsumes{0};

    mutable UpdateStateManager store_;

private:
    ComponentsFeatureMap map_;
};

// Members are built in declaration order: dir_ exists before host_ opens the database inside it,
// routes_ is built on host_, and handlers_ is filled in the constructor. They are destroyed in
// reverse, so handlers_ goes first while controller_ still exists to unregister from.
class UpdateRoutesTest : public ::testing::Test {
protected:
    UpdateRoutesTest() {
        // a starts not installed while b and c are installed; with kMap this decides which
        // features each test sees as installed and what invalidation can remove.
        host_.store_.SetComponents({{"a", ComponentState::not_installed},
                                    {"b", ComponentState::installed},
                                    {"c", ComponentState::installed}});
        // Routes stay registered only while the returned handlers are kept.
        handlers_ = routes_.Register(controller_.Holder());
    }

    Rest::RestResponse Call(RestOperation operation, const std::string& path, const std::string& body = "") {
        return controller_.Call(operation, path, body);
    }
    // Reads the stored queue back, one text line per request as the expected strings show: id,
    // state, type, requester and then each action with its component.
    std::vector<std::string> Queue() const { return support::DumpQueue(DatabasePath()); }
    std::string DatabasePath() const { return (dir_ / "update_state.sqlite").string(); }

    UpdateRequest Full() const {
        UpdateRequest request;
        request.type = UpdateRequest::Type::full_update;
        return request;
    }

    support::ScratchDir dir_;
    support::LogCapture log_;
    Host host_{DatabasePath()};
    UpdateRoutes routes_{host_};
    RouteTable controller_;
    std::vector<Rest::RestHandler> handlers_;
};

// Status as a plain int, to compare with HTTP numbers.
int Code(const Rest::RestResponse& response) { return static_cast<int>(response.code); }

// Each route must admit exactly its listed roles of the update_controller and refuse the others,
// and must also refuse the admin role of agent.
TEST_F(UpdateRoutesTest, FiveRoutesInOrderWithTheirRoles) {
    struct Expected {
        RestOperation operation;
        const char* path;
        std::set<std::string> admittedRoles;
    };
    const Expected expected[] = {
        {RestOperation::POST, "/update/consume", {"admin", "notifier"}},
        {RestOperation::POST, "/ls_features", {"admin"}},
        {RestOperation::POST, "/invalidate_features", {"admin"}},
        {RestOperation::GET, "/components", {"admin", "readonly"}},
        {RestOperation::GET, "/web_installer_path", {"admin", "readonly"}},
    };
    ASSERT_EQ(controller_.routes.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& route = controller_.routes[i];
        EXPECT_EQ(route.operation, expected[i].operation) << i;
        EXPECT_EQ(route.path, expected[i].path);
        for (const std::string role : {"admin", "readonly", "notifier", "manager"}) {
            EXPECT_EQ(route.authorize(Role::RoleInfo("update_controller", role)),
                      expected[i].admittedRoles.count(role) == 1)
                << route.path << " " << role;
        }
        EXPECT_FALSE(route.authorize(Role::RoleInfo("agent", "admin"))) << route.path;
    }
    // Dropping the returned handlers must unregister every route.
    handlers_.clear();
    EXPECT_TRUE(controller_.routes.empty());
}

// Before the host is ready, both feature routes answer 503 with an empty body, write nothing and
// log one warning each, although the bodies would otherwise be valid.
TEST_F(UpdateRoutesTest, FeatureRoutesAnswer503UntilReady) {
    host_.ready = false;
    for (const char* path : {"/ls_features", "/invalidate_features"}) {
        const auto response = Call(RestOperation::POST, path, R"({"added":["f1"],"current":[]})");
        EXPECT_EQ(Code(response), 503) << path;
        EXPECT_EQ(response.body, "");
    }
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(log_.Count("UpdateController", warning, "not ready to accept features (un)installation request"), 1u);
    EXPECT_EQ(log_.Count("UpdateController", warning, "not ready to accept features invalidate request"), 1u);
}

struct BadRequestCase {
    const char* name;
    const char* path;
    const char* body;
    const char* text;
};

// Takes the fixture as its base, so every bad request meets a freshly seeded database.
class UpdateRoutesBadRequest : public UpdateRoutesTest, public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(UpdateRoutesBadRequest, Answers400WithTheText) {
    const auto response = Call(RestOperation::POST, GetParam().path, GetParam().body);
    EXPECT_EQ(Code(response), 400);
    EXPECT_EQ(response.body, GetParam().text);
    // The queue stays empty, so every check happens before anything is written.
    EXPECT_TRUE(Queue().empty());
}

// A body must be a JSON object. ls_features refuses added and removed both empty or null, a list
// that is neither an array nor null, and a name that is empty or not a string, in current as well.
// removed needs current and every removed name must be current; the error names f2 although f3
// comes first in the list. invalidate_features needs current present, non-null and a list, and
// checks added names too.
const BadRequestCase kBadRequests[] = {
    {"LsNotJson", "/ls_features", "{added", "Cannot parse json: {added"},
    {"LsArrayBody", "/ls_features", "[]", "Cannot parse json: []"},
    {"LsEmptyObject", "/ls_features", "{}", "both 'added' and 'removed' fields are empty"},
    {"LsNullsOnly", "/ls_features", R"({"added":null,"removed":null})", "both 'added' and 'removed' fields are empty"},
    {"LsListNotArray", "/ls_features", R"({"added":"f1"})", "feature list or null is expected as field value"},
    {"LsEmptyName", "/ls_features", R"({"added":["f1",""]})", "feature value is empty"},
    {"LsNumberName", "/ls_features", R"({"added":[1]})", "feature value is not of string type"},
    {"LsBadCurrentChecked", "/ls_features", R"({"added":["f1"],"current":[true]})",
     "feature value is not of string type"},
    {"LsRemovedWithoutCurrent", "/ls_features", R"({"removed":["f1"]})",
     "'current' field is empty, while 'removed' isn't"},
    {"LsRemovedNotCurrent", "/ls_features", R"({"removed":["f3","f2","f1"],"current":["f1"]})",
     "'removed' list component is not part of 'current' list: f2"},
    {"InvalidateNotJson", "/invalidate_features", "nope", "Cannot parse json: nope"},
    {"InvalidateNoCurrent", "/invalidate_features", R"({"added":["f1"]})", "no 'current' field provided"},
    {"InvalidateNullCurrent", "/invalidate_features", R"({"current":null})", "'current' field value is null"},
    {"InvalidateCurrentNotList", "/invalidate_features", R"({"current":{}})", "'current' field value is not list"},
    {"InvalidateBadAdded", "/invalidate_features", R"({"current":[],"added":[""]})", "feature value is empty"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRoutesBadRequest, ::testing::ValuesIn(kBadRequests),
                         [](const auto& info) { return std::string(info.param.name); });

// accepted and accepted_copy map to 202, up_to_date to 204 and full_update_conflict to 409;
// not_allowed has no status and throws std::invalid_argument naming it.
TEST(UpdateRoutesStatus, EnqueueResultToStatus) {
    EXPECT_EQ(static_cast<int>(FormRestResponseCode(UpdateRequestEnqueueResult::accepted)), 202);
    EXPECT_EQ(static_cast<int>(FormRestResponseCode(UpdateRequestEnqueueResult::accepted_copy)), 202);
    EXPECT_EQ(static_cast<int>(FormRestResponseCode(UpdateRequestEnqueueResult::up_to_date)), 204);
    EXPECT_EQ(static_cast<int>(FormRestResponseCode(UpdateRequestEnqueueResult::full_update_conflict)), 409);
    try {
        FormRestResponseCode(UpdateRequestEnqueueResult::not_allowed);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown enqueue result: not_allowed");
    }
}

TEST_F(UpdateRoutesTest, AcceptedFeatureRequestAnswersTheReportWithUnknownNames) {
    // removed may be null beside a non-empty added; the unknown zz is kept and reported rather
    // than refused.
    const auto response = Call(RestOperation::POST, "/ls_features", R"({"added":["f1","zz"],"removed":null})");

    EXPECT_EQ(Code(response), 202);
    // a is now queued for installation, so f1 and f2 read as installing.
    EXPECT_EQ(response.body, R"({"features":[{"name":"f1","state":"installing"},)"
                             R"({"name":"f2","state":"installing"},{"name":"f3","state":"installed"},)"
                             R"({"name":"zz","state":"unknown"}]})");
    // Only a, the not-installed component serving f1, needed work, so one components request by
    // the agent is queued.
    ASSERT_EQ(Queue().size(), 1u);
    EXPECT_NE(Queue()[0].find("components_update agent"), std::string::npos) << Queue()[0];
}

TEST_F(UpdateRoutesTest, FeatureRequestStatusFollowsTheQueue) {
    // Only unknown features: nothing to do.
    auto response = Call(RestOperation::POST, "/ls_features", R"({"added":["zz"]})");
    EXPECT_EQ(Code(response), 204);
    EXPECT_EQ(response.body, "");
    EXPECT_TRUE(Queue().empty());

    // Behind a waiting full update a feature request conflicts.
    ASSERT_EQ(host_.Store().EnqueueUpdateRequest(Full()), UpdateRequestEnqueueResult::accepted);
    response = Call(RestOperation::POST, "/ls_features", R"({"added":["f1"]})");
    EXPECT_EQ(Code(response), 409);
    EXPECT_EQ(response.body, "");
    // invalidate_features conflicts the same way, and the queue still holds only the full update.
    response = Call(RestOperation::POST, "/invalidate_features", R"({"current":["f1"]})");
    EXPECT_EQ(Code(response), 409);
    EXPECT_EQ(Queue().size(), 1u);
}

TEST_F(UpdateRoutesTest, InvalidateWithNothingCurrentRemovesEveryMappedComponent) {
    const auto response =
        Call(RestOperation::POST, "/invalidate_features", R"({"current":[],"added":["f1"],"removed":["f3"]})");

    EXPECT_EQ(Code(response), 202);
    EXPECT_EQ(response.body, "");
    // Invalidation answers without a report, so the queued request is read from the store.
    const auto request = host_.Store().PeekUpdateRequest();
    ASSERT_TRUE(request);
    // added f1 does not lead to installing a; with current empty, nothing is installed.
    EXPECT_TRUE(request->ToInstall.empty());
    // a is not installed, so only b and c have anything to remove.
    EXPECT_EQ(request->ToUninstall, (std::set<std::string>{"b", "c"}));
}

TEST_F(UpdateRoutesTest, InvalidateKeepsTheCurrentFeatures) {
    const auto response = Call(RestOperation::POST, "/invalidate_features", R"({"current":["f1"]})");

    EXPECT_EQ(Code(response), 202);
    const auto request = host_.Store().PeekUpdateRequest();
    ASSERT_TRUE(request);
    // a is installed because it serves the current f1 and is not installed yet.
    EXPECT_EQ(request->ToInstall, std::set<std::string>{"a"});
    // f2 and f3 go; a still serves f1, b and c serve nothing current.
    EXPECT_EQ(request->ToUninstall, (std::set<std::string>{"b", "c"}));
}

TEST_F(UpdateRoutesTest, ConsumeQueuesOneFullUpdate) {
    // The body of a consume is not read; each consume answers 204.
    EXPECT_EQ(Code(Call(RestOperation::POST, "/update/consume", "ignored")), 204);
    EXPECT_EQ(Queue(), std::vector<std::string>{"1 enqueued full_update agent"});

    // A second consume leaves the single waiting full update as it is: no second row and no
    // cancel.
    EXPECT_EQ(Code(Call(RestOperation::POST, "/update/consume")), 204);
    EXPECT_EQ(Queue(), std::vector<std::string>{"1 enqueued full_update agent"});
    EXPECT_EQ(host_.cancelConsumes, 0);
    // Each consume logs its handling line, so two calls give two.
    EXPECT_EQ(log_.Count("UpdateController", info, "handling consume request for queue: x#UpdateAgent"), 2u);
}

TEST_F(UpdateRoutesTest, ConsumeCompletesAStuckFullUpdate) {
    // Dequeuing with no task running leaves a full update in progress that nothing executes.
    ASSERT_EQ(host_.Store().EnqueueUpdateRequest(Full()), UpdateRequestEnqueueResult::accepted);
    ASSERT_TRUE(host_.Store().DequeueUpdateRequest());

    EXPECT_EQ(Code(Call(RestOperation::POST, "/update/consume")), 204);

    // Consume completes it and queues a new full update to wait, without asking to cancel
    // anything.
    EXPECT_FALSE(host_.Store().GetUpdateRequestInProgress());
    const auto waiting = host_.Store().PeekUpdateRequest();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->type, UpdateRequest::Type::full_update);
    EXPECT_EQ(host_.cancelConsumes, 0);
    EXPECT_TRUE(log_.Has("UpdateController", warning, "completing the stuck auto-update task in the internal queue."));
}

TEST_F(UpdateRoutesTest, ConsumeWhileATaskRunsCancelsTheIncomingTask) {
    ASSERT_EQ(host_.Store().EnqueueUpdateRequest(Full()), UpdateRequestEnqueueResult::accepted);
    ASSERT_TRUE(host_.Store().DequeueUpdateRequest());
    // A running task makes the in-progress full update real: consume asks the host once to cancel
    // the incoming task and leaves the row in progress.
    host_.taskRunning = true;

    EXPECT_EQ(Code(Call(RestOperation::POST, "/update/consume")), 204);

    EXPECT_EQ(host_.cancelConsumes, 1);
    const auto inProgress = host_.Store().GetUpdateRequestInProgress();
    ASSERT_TRUE(inProgress);
    EXPECT_EQ(inProgress->type, UpdateRequest::Type::full_update);
    EXPECT_TRUE(log_.Has("UpdateController", error, "trying to cancel the incoming task."));
}

TEST_F(UpdateRoutesTest, ConsumeWithAWaitingCopyAndARunningTaskCancels) {
    ASSERT_EQ(host_.Store().EnqueueUpdateRequest(Full()), UpdateRequestEnqueueResult::accepted);
    // A waiting full update with a task running also leads to one cancel, and no second row is
    // written.
    host_.taskRunning = true;

    EXPECT_EQ(Code(Call(RestOperation::POST, "/update/consume")), 204);

    EXPECT_EQ(host_.cancelConsumes, 1);
    EXPECT_EQ(Queue().size(), 1u);
}

// The route returns the host's JSON verbatim with 200.
TEST_F(UpdateRoutesTest, ComponentsAnswerTheGettersList) {
    const auto response = Call(RestOperation::GET, "/components");
    EXPECT_EQ(Code(response), 200);
    EXPECT_EQ(response.body, R"({"components":[{"name":"a","installed":true}]})");
}

TEST_F(UpdateRoutesTest, WebInstallerPathExistsOrNot) {
    // The path given here is a directory, and it still answers 200.
    host_.webInstallerPath = dir_.Path().string();
    auto response = Call(RestOperation::GET, "/web_installer_path");
    EXPECT_EQ(Code(response), 200);
    EXPECT_EQ(response.body, host_.webInstallerPath);

    // A path under a missing directory answers 500 with the reason in the body and logs it as an
    // error.
    host_.webInstallerPath = (dir_ / "missing" / "installer.bin").string();
    response = Call(RestOperation::GET, "/web_installer_path");
    EXPECT_EQ(Code(response), 500);
    EXPECT_EQ(response.body, "Installer is absent: " + host_.webInstallerPath);
    EXPECT_TRUE(log_.Has("UpdateController", error, "Installer is absent: " + host_.webInstallerPath));
}

// The installer path is installer.bin inside the executor's source path.
TEST(WebInstallerPath, LiesInTheInstallerSourceDirectory) {
    EXPECT_EQ(MakeWebInstallerPath(),
              (boost::filesystem::path(BaseExecutor::ProvideSourcePath()) / "installer.bin").string());
}

}  // namespace
}  // namespace Zembrix::Kzp::RemInst
