// The development agent core's HTTP API, control API and routing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "DevCore.h"
#include "DevCoreClient.h"

namespace Zembrix::Kzp::Test {
namespace {

using std::chrono::milliseconds;

class DevCoreApi : public ::testing::Test {
protected:
    // An empty token sends no Authorization header at all, which differs from the "bare scheme"
    // case sending "Bearer " with nothing after it; token carries the full header value, scheme
    // included.
    DevCoreReply Get(const std::string& target, const std::string& token) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!token.empty()) {
            headers.emplace_back("Authorization", token);
        }
        return DevCoreCall(core_.ApiPort(), "GET", target, {}, headers);
    }
    // Control calls go to the library port, not the API port; the restart test shows
    // /control/state still answering there after the API port moved.
    DevCoreReply Control(const std::string& name, const std::string& body) {
        return DevCoreCall(core_.LibraryPort(), "POST", "/control/" + name, body);
    }

    DevCore core_;
};

TEST_F(DevCoreApi, EveryApiRouteWantsTheCurrentBearerToken) {
    // After one rotation the former token must be refused, so only the newest token is accepted.
    const std::string former = "Bearer " + core_.CurrentToken();
    core_.RotateToken();
    const std::string current = "Bearer " + core_.CurrentToken();
    struct {
        const char* name;
        std::string authorization;
        unsigned status;
    } const cases[] = {
        {"none", "", 401},
        {"former token", former, 401},
        {"bare scheme", "Bearer ", 401},
        {"other scheme", "Basic " + core_.CurrentToken(), 401},
        {"current token", current, 200},
    };
    // Four routes times five cases gives twenty requests; the "Basic" case carries the right
    // token, so the scheme itself is checked.
    for (const char* path : {"/api/agent/v1/registration", "/api/agent/v1/units", "/api/agent/v1/env",
                             "/api/pqs/resources"}) {
        for (const auto& c : cases) {
            EXPECT_EQ(Get(path, c.authorization).status, c.status) << path << " with " << c.name;
        }
    }
    // Only the explicit rotation counts; the twenty requests never rotate the token.
    EXPECT_EQ(core_.Rotations(), 1);
}

TEST_F(DevCoreApi, DocumentsHaveTheShapesTheAgentReads) {
    const std::string bearer = "Bearer " + core_.CurrentToken();
    // Before any registration the document holds only the timezone.
    EXPECT_EQ(Get("/api/agent/v1/registration", bearer).body, R"({"timezone":"UTC"})");
    ASSERT_EQ(Control("registration", R"({"server":"backend.test:443","timezone":"UTC"})").status, 200u);
    EXPECT_EQ(Get("/api/agent/v1/registration", bearer).body, R"({"server":"backend.test:443","timezone":"UTC"})");
    // A null value deletes that one key while server stays, so registration bodies are merged key
    // by key rather than replacing the document.
    ASSERT_EQ(Control("registration", R"({"timezone":null})").status, 200u);
    EXPECT_EQ(Get("/api/agent/v1/registration", bearer).body, R"({"server":"backend.test:443"})");
    EXPECT_EQ(Get("/api/agent/v1/units", bearer).body,
              R"([{"name":"ynx-agent","external":false,"instances":[{"state":"running"}]}])");
    EXPECT_EQ(Get("/api/agent/v1/env", bearer).body, "{}");
    EXPECT_EQ(Get("/api/pqs/resources", bearer).body, R"({"data":[{"id":"devcore-resource-0001"}]})");
}

TEST_F(DevCoreApi, CountedAnswersComeFirstThenThePermanentOneThenTheRoute) {
    const std::string bearer = "Bearer " + core_.CurrentToken();
    // A counted answer serves the next two requests, then the route's own document returns.
    ASSERT_EQ(Control("answer", R"({"path":"/api/pqs/resources","status":503,"body":"busy","times":2})").status,
              200u);
    for (int i = 0; i < 2; ++i) {
        const auto reply = Get("/api/pqs/resources", bearer);
        EXPECT_EQ(reply.status, 503u);
        EXPECT_EQ(reply.body, "busy");
    }
    EXPECT_EQ(Get("/api/pqs/resources", bearer).status, 200u);

    core_.SetAnswer("GET", "/api/pqs/resources", 200, R"({"data":[]})");
    // The counted answer is added after the permanent one yet is served first; once its one use is
    // spent, the permanent answer repeats.
    core_.SetAnswer("GET", "/api/pqs/resources", 500, "once", 1);
    EXPECT_EQ(Get("/api/pqs/resources", bearer).body, "once");
    EXPECT_EQ(Get("/api/pqs/resources", bearer).body, R"({"data":[]})");
    EXPECT_EQ(Get("/api/pqs/resources", bearer).body, R"({"data":[]})");
    // Answers sit behind the token check, as the agent core's routes do.
    EXPECT_EQ(Get("/api/pqs/resources", "").status, 401u);
    // Clearing drops every answer for the path, permanent ones included, so the route's built-in
    // document comes back.
    ASSERT_EQ(Control("answer/clear", R"({"path":"/api/pqs/resources"})").status, 200u);
    EXPECT_EQ(Get("/api/pqs/resources", bearer).body, R"({"data":[{"id":"devcore-resource-0001"}]})");
}

TEST_F(DevCoreApi, RequestLogKeepsRawTargetsHeadersAndBodiesButNotControlCalls) {
    // The target keeps its query and percent escapes undecoded in the log.
    DevCoreCall(core_.ApiPort(), "POST", "/api/monitoring/v1/playbook/call/x?a=%20b&c", "payload",
                {{"X-Resource-Id", "r-1"}});
    Control("verify", R"({"lenient":true})");
    const auto requests = core_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/monitoring/v1/playbook/call/x?a=%20b&c");
    // Header lookup ignores case: the header was sent as X-Resource-Id.
    EXPECT_EQ(requests[0].Header("x-resource-id"), "r-1");
    EXPECT_EQ(requests[0].body, "payload");
    // Filtering by path matches the target without its query string.
    EXPECT_EQ(core_.Requests("/api/monitoring/v1/playbook/call/x").size(), 1u);

    // The path filter is itself percent-encoded in the query and decoded before matching; the
    // logged headers keep their sent spelling as name/value pairs.
    const auto log = DevCoreCall(core_.LibraryPort(), "GET", "/control/requests?path=%2Fapi%2Fmonitoring%2Fv1%2Fplaybook%2Fcall%2Fx");
    EXPECT_NE(log.body.find(R"("target":"/api/monitoring/v1/playbook/call/x?a=%20b&c")"), std::string::npos)
        << log.body;
    EXPECT_NE(log.body.find(R"(["X-Resource-Id","r-1"])"), std::string::npos) << log.body;
}

// Wrong types, a status such as 42, a non-numeric code or empty claims give 400, an unknown
// control gives 404.
TEST_F(DevCoreApi, MalformedControlCallsAreRefusedAndChangeNothing) {
    struct {
        const char* name;
        const char* body;
        unsigned status;
    } const cases[] = {
        {"registration", "[1]", 400},
        {"registration", R"({"server":5})", 400},
        {"answer", R"({"path":"/x","status":42})", 400},
        {"fail", R"({"function":"qmb_connect_sso","code":"five"})", 400},
        {"token/mint", R"({"claims":{}})", 400},
        {"no-such-control", "{}", 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Control(c.name, c.body).status, c.status) << c.name << " " << c.body;
    }
    // Neither the state nor the registration document changed after the refused calls.
    EXPECT_EQ(core_.StateJson().find("backend"), std::string::npos);
    EXPECT_EQ(Get("/api/agent/v1/registration", "Bearer " + core_.CurrentToken()).body, R"({"timezone":"UTC"})");
}

TEST_F(DevCoreApi, RestartKeepsTheLibraryPortAndMovesTheApi) {
    const auto library = core_.LibraryPort();
    const auto api = core_.ApiPort();
    // The API goes down for 200 ms and reopens on another port; the loop below waits up to 10 s
    // for the move.
    ASSERT_EQ(Control("restart", R"({"downMs":200})").status, 200u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (core_.ApiPort() == api && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_NE(core_.ApiPort(), api);
    EXPECT_EQ(core_.LibraryPort(), library);
    // Nothing listens on the old API port any more, so the connection fails and DevCoreCall
    // throws.
    EXPECT_THROW(DevCoreCall(api, "GET", "/control/state"), std::runtime_error);
    EXPECT_EQ(DevCoreCall(library, "GET", "/control/state").status, 200u);
    EXPECT_EQ(Get("/api/agent/v1/env", "Bearer " + core_.CurrentToken()).status, 200u);
}

TEST_F(DevCoreApi, LongPollHoldsOneThreadWhileOthersAreServed) {
    bool released = false;
    core_.AddRoute("GET", "/api/test/poll", [this, &released](const DevCoreRequest&) {
        // Each handler blocks in WaitUntil for up to 20 s until the predicate holds, returning
        // whether it became true in time.
        const bool ready = core_.WaitUntil([&] { return released; }, std::chrono::seconds(20));
        return DevCoreResponse::Json(ready ? R"({"ready":true})" : R"({"ready":false})");
    });
    const std::string bearer = "Bearer " + core_.CurrentToken();
    std::vector<std::future<DevCoreReply>> polls;
    for (int i = 0; i < 3; ++i) {
        polls.push_back(std::async(std::launch::async, [&] { return Get("/api/test/poll", bearer); }));
    }
    // Waiting for all three requests to be logged ensures the handlers are really held before the
    // other routes are probed.
    ASSERT_TRUE(core_.WaitForRequests("/api/test/poll", 3));
    for (int i = 0; i < 5; ++i) {
        // Five answers while three handlers block show that held requests do not stop other
        // requests being served.
        EXPECT_EQ(Get("/api/agent/v1/env", bearer).status, 200u);
    }
    for (auto& poll : polls) {
        EXPECT_EQ(poll.wait_for(milliseconds(0)), std::future_status::timeout);
    }
    // released is flipped through Change, which the test expects to wake the waiting handlers so
    // they re-check it and answer ready.
    core_.Change([&] { released = true; });
    for (auto& poll : polls) {
        EXPECT_EQ(poll.get().body, R"({"ready":true})");
    }
}

TEST_F(DevCoreApi, GoingDownEndsHeldRequestsAtOnce) {
    core_.AddRoute("GET", "/api/test/poll", [this](const DevCoreRequest&) {
        core_.WaitUntil([] { return false; }, std::chrono::seconds(30));
        return DevCoreResponse::Json("{}");
    });
    // Holds the env route for 30 s, so both requests would outlast the 5 s limit unless GoDown
    // cuts them.
    core_.Delay("/api/agent/v1/env", 30000);
    const std::string bearer = "Bearer " + core_.CurrentToken();
    auto poll = std::async(std::launch::async, [&] {
        try {
            // The call may fail when the core goes down mid-request; only its ending in time
            // matters.
            Get("/api/test/poll", bearer);
        } catch (const std::exception&) {
        }
    });
    auto delayed = std::async(std::launch::async, [&] {
        try {
            Get("/api/agent/v1/env", bearer);
        } catch (const std::exception&) {
        }
    });
    ASSERT_TRUE(core_.WaitForRequests("/api/test/poll", 1));
    ASSERT_TRUE(core_.WaitForRequests("/api/agent/v1/env", 1));
    const auto started = std::chrono::steady_clock::now();
    core_.GoDown();
    EXPECT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(delayed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(DevCoreApi, ScriptRunsControlStepsInOrderAfterTheirDelays) {
    // The steps run in order, each 50 ms after the previous one, so the rotation precedes the
    // registration and the state is polled for the second step.
    core_.RunScript(R"([{"afterMs":50,"path":"/control/token/rotate"},
                        {"afterMs":50,"path":"/control/registration","body":{"server":"late.backend:443"}}])");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (core_.StateJson().find("late.backend") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(Get("/api/agent/v1/registration", "Bearer " + core_.CurrentToken()).body,
              R"({"server":"late.backend:443","timezone":"UTC"})");
    EXPECT_EQ(core_.Rotations(), 1);

    // A non-array, a non-object step, a step outside /control and text that is not JSON are each
    // refused synchronously with invalid_argument.
    for (const char* bad : {"{}", "[1]", R"([{"path":"/api/agent/v1/env"}])", "not json"}) {
        EXPECT_THROW(core_.RunScript(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
