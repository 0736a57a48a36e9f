/*
 * Tests the agent-core proxy's lifecycle against a fake client library (configured through
 * `state_`), a local HTTP server (`server_`) and a virtual clock whose elapsed time shows how long
 * each retry loop ran. Connect tests cover Initialize: per-second retries, the give-up, the
 * library log set-up and the learned backend location. Start tests cover the resource and
 * registration queries and the five-second registration poll. Stop tests run a waiting call on its
 * own thread with a manually driven clock and check that Finish or the agent's stop ends the wait.
 * Notify-ready tests cover reconnects on not-ready answers and the three-minute limit.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ConfigText.h"
#include "Timing.h"
#include "ProxyFixture.h"
#include "agentcore/QmbClient.h"

namespace Zembrix::Kzp::Test {
namespace {

using namespace std::chrono_literals;

const char* const kChannel = "TulvonProxy";

// Lists the request targets the server has received, in arrival order, so a test can compare the
// whole sequence of endpoints the proxy queried.
std::vector<std::string> Targets(const HttpTestServer& server) {
    std::vector<std::string> targets;
    for (const auto& request : server.Requests()) {
        targets.push_back(request.target);
    }
    return targets;
}

// ------------------------------------------------------------------ connect

using ConnectTest = ProxyTest;

// With the agent core never reachable, one connect attempt is made per virtual second: 180
// attempts fill the 180 s limit, and each failure logs a warning before the next wait.
TEST_F(ConnectTest, UnreachableAgentCoreIsRetriedEverySecondForThreeMinutesThenInitializationFails) {
    state_->reachable = false;

    EXPECT_FALSE(Initialize());

    EXPECT_EQ(clock_->Elapsed(), 180s);
    EXPECT_EQ(Calls("qmb_connect_sso"), 180u);
    EXPECT_EQ(log_.Count(kChannel, warning, "Could not connect to tulvon: agent core is not reachable"), 180u);
    EXPECT_TRUE(log_.Has(kChannel, warning, "Retrying connect timeout has expired."));
    // The last matching line is the fatal one that ends initialization; earlier matches are the
    // per-attempt warnings, which contain the same text.
    const auto fatal = log_.Matching(kChannel, "agent core is not reachable");
    ASSERT_FALSE(fatal.empty());
    EXPECT_EQ(fatal.back().severity, Kzp::fatal);
    EXPECT_EQ(Text(fatal.back()), "agent core is not reachable");
}

TEST_F(ConnectTest, ConnectSucceedingAfterFailuresConfiguresTheLibraryAndLearnsTheLocation) {
    // The three queued failures make attempts one to three fail and the fourth succeed; a
    // one-second wait follows each failure, so 3 s pass in total.
    state_->failNext["qmb_connect_sso"] = {2, 2, 2};

    ASSERT_TRUE(Initialize());

    EXPECT_EQ(clock_->Elapsed(), 3s);
    // On success the library has been configured: unit name, debug level when the configuration
    // sets none, and a log callback.
    EXPECT_EQ(state_->unitName, "ynx-agent");
    EXPECT_EQ(state_->logLevel, QMB_LOG_DEBUG);
    EXPECT_TRUE(state_->logFunctionSet);
    // Address and port come from the server location that the fake library reports, which points
    // at the local test server.
    EXPECT_EQ(proxy_->GetBackendAddress(false), "127.0.0.1");
    EXPECT_EQ(proxy_->GetServicePort(false), server_.Port());
    EXPECT_TRUE(log_.Has(kChannel, debug, "TUlvon port: " + std::to_string(server_.Port())));
}

TEST_F(ConnectTest, UnparsableLocationFailsInitialization) {
    // A scheme with no host cannot be parsed, and that fails initialization with a fatal line
    // instead of retrying.
    state_->serverLocation = "http://";
    EXPECT_FALSE(Initialize());
    EXPECT_TRUE(log_.Has(kChannel, Kzp::fatal, "could not parse URI"));
}

// One row of the log-level table: the YAML given to the proxy, the level the library must receive
// and the severity its lines must be logged at.
struct LevelCase {
    const char* name;
    const char* yaml;
    int libraryLevel;
    SeverityLevel severity;
};

// With no `qmb.log_level` key, or with a name that is not recognized such as "verbose", the
// library keeps debug level.
const LevelCase kLevelCases[] = {
    {"Absent", "other: 1\n", QMB_LOG_DEBUG, debug},
    {"Error", "qmb:\n  log_level: error\n", QMB_LOG_ERROR, error},
    {"Warning", "qmb:\n  log_level: warning\n", QMB_LOG_WARNING, warning},
    {"Info", "qmb:\n  log_level: info\n", QMB_LOG_INFO, info},
    {"UnknownNameKeepsDebug", "qmb:\n  log_level: verbose\n", QMB_LOG_DEBUG, debug},
};

class LibraryLogTest : public ProxyTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LibraryLogTest, LibraryLinesGoToTheQmbChannelAtTheConfiguredSeverity) {
    ConfigText config(GetParam().yaml);
    InitializeOrFail();
    EXPECT_EQ(state_->logLevel, GetParam().libraryLevel);

    // The fake library emits a line through the callback the proxy installed; it must come out on
    // the "Qmb" channel at the severity mapped from the configured level.
    Qmb::Fake::Log("line from the library");

    const auto lines = log_.Matching("Qmb", "line from the library");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, GetParam().severity);
}

INSTANTIATE_TEST_SUITE_P(Levels, LibraryLogTest, ::testing::ValuesIn(kLevelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------------- start

using StartTest = ProxyTest;

TEST_F(StartTest, PollsRegistrationEveryFiveSecondsUntilTheBackendAddressIsKnown) {
    // The first reply answers the resource query. The next two carry no usable backend URL, so the
    // proxy waits 5 s after each and asks again; the fourth reply ends the poll after 2 × 5 s = 10
    // s.
    server_.QueueReply(Json(200, R"({"data":[{"id":"resource-1"}]})"));
    server_.QueueReply(Json(200, "{}"));
    server_.QueueReply(Json(200, R"({"server":""})"));
    server_.QueueReply(Json(200, R"({"server":"https://backend.test","timezone":"UTC"})"));
    InitializeOrFail();

    Start();

    EXPECT_TRUE(proxy_->IsReady());
    EXPECT_EQ(clock_->Elapsed(), 10s);
    EXPECT_EQ(Targets(server_), (std::vector<std::string>{"/api/pqs/resources", "/api/agent/v1/registration",
                                                           "/api/agent/v1/registration",
                                                           "/api/agent/v1/registration"}));
    EXPECT_TRUE(log_.Has(kChannel, info, "AgentId: fake-agent-id"));
    EXPECT_TRUE(log_.Has(kChannel, info, "Received backend URL: https://backend.test"));
    EXPECT_EQ(proxy_->GetResourceId(false), "resource-1");
    EXPECT_EQ(proxy_->GetAgentId(), "fake-agent-id");
}

TEST_F(StartTest, FailingRegistrationQueryLeavesStartAsAnException) {
    server_.QueueReply(Json(200, R"({"data":[{"id":"resource-1"}]})"));
    // The queued reply serves the resource query, and every later request gets the fixed 404.
    // Start then throws instead of polling again.
    server_.SetReply(Json(404, "no such thing"));
    InitializeOrFail();

    try {
        Start();
        ADD_FAILURE() << "Start returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't get registration info: Non 2XX response code from "
                               "/api/agent/v1/registration404");
    }
    EXPECT_FALSE(proxy_->IsReady());
}

TEST_F(StartTest, FailingAgentIdQueryLeavesStartAsAnException) {
    server_.SetReply(Json(200, "{}"));
    // Every agent-id request fails with a library error code other than not-ready, and that error
    // escapes Start unchanged.
    state_->failAlways["qmb_client_get_server_id"] = 7;
    InitializeOrFail();
    EXPECT_THROW(Start(), Qmb::Error);
    EXPECT_FALSE(proxy_->IsReady());
}

TEST_F(StartTest, WithoutRegistrationWaitTheModuleIsReadyOnceItKnowsItsIdentifiers) {
    // The HVX variant is built instead of the fixture's proxy; it skips the registration poll, so
    // one resource query is enough for readiness.
    proxy_.reset(static_cast<TulvonProxy*>(CreateHVXTulvonProxy()));
    server_.SetReply(Json(200, R"({"data":[{"id":"resource-1"}]})"));
    InitializeOrFail();

    Start();

    EXPECT_TRUE(proxy_->IsReady());
    EXPECT_EQ(Targets(server_), std::vector<std::string>{"/api/pqs/resources"});
}

// A stop arriving while the module waits: either the module finishes or the
// agent is stopping (a signal during Start, before any Finish).
enum class StopKind { Finish, AgentStop };

// Runs each wait test twice: once stopped by the module's Finish and once by the agent manager's
// stop.
class StopDuringWaitTest : public ProxyTest, public ::testing::WithParamInterface<StopKind> {
protected:
    // In manual mode the clock does not advance by itself, so the operation stays in its wait
    // until the stop releases it.
    StopDuringWaitTest() : ProxyTest(VirtualWaitClock::Mode::Manual) {}

    void Stop() {
        if (GetParam() == StopKind::Finish) {
            proxy_->Finish();
        } else {
            manager_.Stop();
        }
    }

    // Runs `operation` on its own thread and stops once it waits. The stop
    // must end the wait within the product's second, measured from the stop
    // to the wait's end (under the sanitizers' slowdown); what the operation
    // does after the wait is bounded only against a hang.
    template <typename Operation>
    void StopWhileWaiting(Operation operation) {
        // The operation runs on another thread so that this thread can detect the wait and stop
        // it.
        auto running = std::async(std::launch::async, operation);
        // Blocks until one thread is inside a clock wait, so the stop is sure to arrive during the
        // wait and not before it.
        ASSERT_TRUE(clock_->AwaitWaiters(1));
        const auto stopped = std::chrono::steady_clock::now();
        Stop();
        // The 30 s bound only catches a hang; how promptly the wait ended is checked on the next
        // line.
        ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
        EXPECT_LT(clock_->LastWaitEnded() - stopped, PromptWithin(1s));
        // Rethrows anything the operation threw, so an unexpected exception fails the test.
        running.get();
    }
};

TEST_P(StopDuringWaitTest, RegistrationPollEndsWithoutReadiness) {
    server_.SetReply(Json(200, "{}"));
    InitializeOrFail();

    StopWhileWaiting([this] { Start(); });

    EXPECT_FALSE(proxy_->IsReady());
    // A stop during the first 5 s poll wait leaves the virtual clock short of one full poll
    // interval.
    EXPECT_LT(clock_->Elapsed(), 5s);
}

TEST_P(StopDuringWaitTest, RetryWaitOfARelayedRequestEnds) {
    // A 503 makes the relayed request wait before a retry; the stop ends that wait, and the first
    // 503 is returned without a second request.
    server_.SetReply(Json(503, "busy"));
    InitializeOrFail();
    unsigned status = 0;

    StopWhileWaiting([&] { status = proxy_->SendRequest(Verb::get, "/x", std::string()).result_int(); });

    EXPECT_EQ(status, 503u);
    EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_P(StopDuringWaitTest, ReadyNotificationStopsRetrying) {
    InitializeOrFail();
    // Not-ready answers make NotifyReady retry after a wait; the stop during the first wait means
    // exactly one notification call was made.
    state_->failAlways["qmb_client_notify_unit_ready"] = QMB_ERR_NOT_READY;

    StopWhileWaiting([this] { proxy_->NotifyReady("127.0.0.1", 9772); });

    EXPECT_EQ(Calls("qmb_client_notify_unit_ready"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stops, StopDuringWaitTest, ::testing::Values(StopKind::Finish, StopKind::AgentStop),
                         [](const auto& info) { return info.param == StopKind::Finish ? "Finish" : "AgentStop"; });

class ManualClockTest : public ProxyTest {
protected:
    ManualClockTest() : ProxyTest(VirtualWaitClock::Mode::Manual) {}
};

// Finish cannot come before Initialize has returned; only the agent's stop can.
TEST_F(ManualClockTest, AgentStopEndsTheConnectLoopAndLaterCallsAnswerWithoutTheAgentCore) {
    // The connect loop keeps waiting because the agent core is unreachable; the manager's stop
    // during the first wait ends it after one attempt.
    state_->reachable = false;
    auto initializing = std::async(std::launch::async, [this] { return Initialize(); });
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    manager_.Stop();
    ASSERT_EQ(initializing.wait_for(1s), std::future_status::ready);

    // Initialization reports success after a stop, and later calls then skip the agent core: no
    // notify call, a 504 for relayed requests, an empty token, and no connection to the HTTP
    // server.
    EXPECT_TRUE(initializing.get());
    EXPECT_EQ(Calls("qmb_connect_sso"), 1u);
    proxy_->NotifyReady("127.0.0.1", 9772);
    EXPECT_EQ(Calls("qmb_client_notify_unit_ready"), 0u);
    EXPECT_EQ(proxy_->SendRequest(Verb::get, "/x", std::string()).result_int(), 504u);
    EXPECT_EQ(proxy_->GetAuthorizationToken(false), "");
    EXPECT_EQ(server_.ConnectionCount(), 0u);
}

// ------------------------------------------------------------ notify ready

using NotifyReadyTest = ProxyTest;

TEST_F(NotifyReadyTest, NotReadyAnswersAreRetriedAfterAReconnectUntilTheyPass) {
    InitializeOrFail();
    // Each of the two not-ready answers costs a reconnect and a one-second wait, so the third call
    // succeeds after 2 s with a single recorded notification.
    state_->failNext["qmb_client_notify_unit_ready"] = {QMB_ERR_NOT_READY, QMB_ERR_NOT_READY};

    proxy_->NotifyReady("127.0.0.1", 9772);

    EXPECT_EQ(state_->notifications, (std::vector<std::pair<std::string, std::uint16_t>>{{"127.0.0.1", 9772}}));
    EXPECT_EQ(state_->reconnectCount, 2);
    EXPECT_EQ(clock_->Elapsed(), 2s);
    EXPECT_EQ(log_.Count(kChannel, error, "Could not send port to tulvon: "), 2u);
}

TEST_F(NotifyReadyTest, NotReadyForeverGivesUpAfterThreeMinutesWithTheLibraryError) {
    InitializeOrFail();
    // When the answer is always not-ready, the retries run until the 180 s limit; the library
    // error is then rethrown with its code kept.
    state_->failAlways["qmb_client_notify_unit_ready"] = QMB_ERR_NOT_READY;

    try {
        proxy_->NotifyReady("127.0.0.1", 9772);
        ADD_FAILURE() << "NotifyReady returned";
    } catch (const Qmb::Error& e) {
        EXPECT_EQ(e.Code(), QMB_ERR_NOT_READY);
    }
    EXPECT_GE(clock_->Elapsed(), 180s);
    // The upper bound allows for the last retry's wait ending a little past 180 s.
    EXPECT_LT(clock_->Elapsed(), 182s);
    EXPECT_TRUE(log_.Has(kChannel, warning, "Retrying connect timeout has expired."));
}

TEST_F(NotifyReadyTest, OtherErrorsAreRaisedAtOnce) {
    InitializeOrFail();
    // Any code other than not-ready is thrown on the first call, with no reconnect and no waiting.
    state_->failNext["qmb_client_notify_unit_ready"] = {7};

    EXPECT_THROW(proxy_->NotifyReady("127.0.0.1", 9772), Qmb::Error);
    EXPECT_EQ(clock_->Elapsed(), 0s);
    EXPECT_EQ(state_->reconnectCount, 0);
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
