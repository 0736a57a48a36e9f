/*
 * Drives the HTTP controller over real sockets against the fake agent-core link. The tests cover
 * routing under readiness, Authorization parsing, mapping of handler results and exceptions to
 * statuses, logging limits, connection handling, concurrency, unregistering and teardown.
 * RoutedController registers the agent's routes with callbacks that admit one claim each.
 * Parameterized suites list each request with the status, body and token the fake should have
 * seen. EventRequests posts JSON events through the controller into the event machine and watches
 * a subscriber.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "ControllerFixture.h"
#include "LogCapture.h"
#include "Timing.h"
#include "common/Finally.h"
#include "configuration/UnitInfo.h"
#include "events/EventSchema.h"
#include "modules/ModuleException.h"
#include "modules/InterfacePtr.h"
#include "modules/ModulePtr.h"
#include "rest/RestError.h"
#include "rest/RestHandler.h"

namespace Zembrix::Kzp::Test {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Rest::RestOperation;
using Rest::RestRequest;
using Rest::RestResponse;

RestResponse Reply(const std::string& body) {
    return RestResponse{Rest::ResponseCode::OK, body};
}

// The routes the modules of the agent register, with test callbacks.
class RoutedController : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        StartController();
        // Healthcheck admits only the admin claim; the registration and configuration routes admit
        // only the agent claim.
        controller_->RegisterHandler(RestOperation::GET, "/healthcheck", AdminOnly,
                                     [](RestRequest) { return Reply("healthy"); });
        controller_->RegisterHandler(RestOperation::GET, "/registration/pre", TulvonOnly,
                                     [](RestRequest) { return Reply("pre"); });
        controller_->RegisterHandler(RestOperation::POST, "/registration/post", TulvonOnly,
                                     [](RestRequest) { return Reply("post"); });
        // The reply reports the received body size, so "configured 0" shows that a bodiless
        // request reached the handler.
        controller_->RegisterHandler(RestOperation::PUT, "/configuration", TulvonOnly,
                                     [](RestRequest r) { return Reply("configured " + std::to_string(r.body.size())); });
    }
};

struct RoadCase {
    const char* name;
    bool ready;
    std::string method;
    std::string target;
    std::optional<std::string> authorization;
    unsigned status;
    std::string body;
    // The token handed to the agent core; nullopt when none was verified.
    std::optional<std::string> verified;
};

void PrintTo(const RoadCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestRoad : public RoutedController, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(RequestRoad, Answers) {
    const RoadCase& c = GetParam();
    // Readiness is set before the exchange, because the controller consults it for each request.
    proxy_->ready = c.ready;
    const Response response = Exchange(RequestText(c.method, c.target, c.authorization));
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
    // Every answer in both suites, errors included, is plain text.
    EXPECT_EQ(response[http::field::content_type], "text/plain");
    const auto verified = proxy_->VerifiedTokens();
    if (c.verified) {
        EXPECT_EQ(verified, std::vector<std::string>{*c.verified});
    } else {
        EXPECT_TRUE(verified.empty());
    }
}

const std::string kBaseText = "/api/ynx-agent/v1";
const std::string kAdmin = "Bearer tok-admin";
const std::string kTulvon = "Bearer tok-tulvon";

INSTANTIATE_TEST_SUITE_P(
    NotReady, RequestRoad,
    ::testing::Values(
        RoadCase{"HealthcheckUnchecked", false, "GET", kBaseText + "/healthcheck", std::nullopt, 200, "healthy", std::nullopt},
        RoadCase{"HealthcheckWithoutBase", false, "GET", "/healthcheck", std::nullopt, 200, "healthy", std::nullopt},
        RoadCase{"HealthcheckWithQuery", false, "GET", kBaseText + "/healthcheck?x=1", kAdmin, 503,
                 "Service Unavailable", std::nullopt},
        RoadCase{"HealthcheckOtherCase", false, "GET", kBaseText + "/HEALTHCHECK", kAdmin, 503, "Service Unavailable",
                 std::nullopt},
        RoadCase{"Status", false, "GET", kBaseText + "/status", std::nullopt, 503, "Service Unavailable", std::nullopt},
        RoadCase{"RegistrationPre", false, "GET", kBaseText + "/registration/pre", kTulvon, 200, "pre", "tok-tulvon"},
        RoadCase{"RegistrationPreStillAuthorized", false, "GET", kBaseText + "/registration/pre", kAdmin, 401,
                 "Bad JWT", "tok-admin"},
        RoadCase{"RegistrationPost", false, "POST", kBaseText + "/registration/post", kTulvon, 200, "post",
                 "tok-tulvon"},
        RoadCase{"RegistrationPreWithQuery", false, "GET", kBaseText + "/registration/pre?x=1", kTulvon, 503,
                 "Service Unavailable", std::nullopt},
        RoadCase{"Configuration", false, "PUT", kBaseText + "/configuration", kTulvon, 503, "Service Unavailable",
                 std::nullopt},
        RoadCase{"UnknownPath", false, "GET", kBaseText + "/nothing", std::nullopt, 503, "Service Unavailable",
                 std::nullopt}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Ready, RequestRoad,
    ::testing::Values(
        RoadCase{"Status", true, "GET", kBaseText + "/status", std::nullopt, 200, "", std::nullopt},
        RoadCase{"StatusWithoutBase", true, "GET", "/status", std::nullopt, 200, "", std::nullopt},
        RoadCase{"StatusOtherMethod", true, "POST", kBaseText + "/status", std::nullopt, 400, "Unknown HTTP-method",
                 std::nullopt},
        RoadCase{"StatusWithQueryIsNoRoute", true, "GET", kBaseText + "/status?x=1", std::nullopt, 404,
                 "Handler for '/api/ynx-agent/v1/status?x=1' not found.", std::nullopt},
        RoadCase{"UnknownPathBeforeToken", true, "GET", kBaseText + "/nothing", std::nullopt, 404,
                 "Handler for '/api/ynx-agent/v1/nothing' not found.", std::nullopt},
        RoadCase{"OtherUnitNotStripped", true, "GET", "/api/other/v1/healthcheck", kAdmin, 404,
                 "Handler for '/api/other/v1/healthcheck' not found.", std::nullopt},
        RoadCase{"UnknownMethod", true, "PATCH", kBaseText + "/configuration", kTulvon, 400, "Unknown HTTP-method",
                 std::nullopt},
        RoadCase{"WrongOperation", true, "GET", kBaseText + "/configuration", kTulvon, 404,
                 "Handler for '/api/ynx-agent/v1/configuration' not found.", std::nullopt},
        RoadCase{"HealthcheckQueryNeedsToken", true, "GET", kBaseText + "/healthcheck?x=1", std::nullopt, 401,
                 "Bad JWT", ""},
        RoadCase{"HealthcheckQueryWithAdmin", true, "GET", kBaseText + "/healthcheck?x=1", kAdmin, 200, "healthy",
                 "tok-admin"},
        RoadCase{"HealthcheckCaseWrongRole", true, "GET", kBaseText + "/HealthCheck", kTulvon, 401, "Bad JWT",
                 "tok-tulvon"},
        RoadCase{"RoleRefused", true, "PUT", kBaseText + "/configuration", kAdmin, 401, "Bad JWT", "tok-admin"},
        RoadCase{"RoleAdmitted", true, "PUT", kBaseText + "/configuration", kTulvon, 200, "configured 0",
                 "tok-tulvon"},
        RoadCase{"UnknownToken", true, "PUT", kBaseText + "/configuration", "Bearer forged", 401, "Bad JWT", "forged"},
        RoadCase{"BearerWordOnly", true, "PUT", kBaseText + "/configuration", "Bearer", 401, "Bad JWT", ""},
        RoadCase{"LowerCaseBearer", true, "PUT", kBaseText + "/configuration", "bearer tok-tulvon", 200,
                 "configured 0", "tok-tulvon"},
        RoadCase{"BareToken", true, "PUT", kBaseText + "/configuration", "tok-tulvon", 200, "configured 0",
                 "tok-tulvon"},
        RoadCase{"AnySeparatorSkipped", true, "PUT", kBaseText + "/configuration", "Bearer:tok-tulvon", 200,
                 "configured 0", "tok-tulvon"},
        RoadCase{"UpperCaseWordIsToken", true, "PUT", kBaseText + "/configuration", "BEARER tok-tulvon", 401,
                 "Bad JWT", "BEARER tok-tulvon"},
        RoadCase{"NoSeparatorLosesAChar", true, "PUT", kBaseText + "/configuration", "Bearertok-tulvon", 401,
                 "Bad JWT", "ok-tulvon"}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

TEST_F(RoutedController, HandlerSeesParametersHeadersAndBody) {
    // The pattern names the parameter "id", yet the handler reads it as "ID". The expected text
    // shows both header spellings find their header too.
    controller_->RegisterHandler(RestOperation::POST, "/items/{id}", AdminOnly, [](RestRequest r) {
        return Reply("id=" + r.uriParameters["ID"] + ";q=" + Rest::RestHandlerParametersToStr(r.queryParameters) +
                     ";dup=" + r.headers["X-DUP"] + ";auth=" + r.headers["authorization"] + ";body=" + r.body);
    });
    const Response response = Exchange(RequestText("POST", kBaseText + "/items/Ab-1?a=1&A=2&b=x.y&c=%20", kAdmin,
                                                   "payload", "X-Dup: 1\r\nx-dup: 2\r\n"));
    EXPECT_EQ(response.result_int(), 200u);
    // In the query, "a=1&A=2" yields only 'a' = '2', so keys fold to one case and the later value
    // wins. "c=%20" shows no entry in the expected text. Of the duplicate X-Dup headers, the later
    // value "2" is kept.
    EXPECT_EQ(response.body(), "id=Ab-1;q= 'a' = '2' 'b' = 'x.y';dup=2;auth=Bearer tok-admin;body=payload");
    EXPECT_EQ(response[http::field::content_type], "text/plain");
    EXPECT_EQ(response[http::field::content_length], std::to_string(response.body().size()));
}

TEST_F(RoutedController, KeepAliveFollowsTheRequest) {
    struct Case {
        std::string request;
        bool keepAlive;
        unsigned version;
    };
    const Case cases[] = {
        {"GET /status HTTP/1.1\r\nHost: h\r\n\r\n", true, 11},
        {"GET /status HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, 11},
        {"GET /status HTTP/1.0\r\n\r\n", false, 10},
        {"GET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(controller_->GetPort());
        client.Send(c.request);
        Response response;
        ASSERT_FALSE(client.Read(response));
        EXPECT_EQ(response.version(), c.version);
        EXPECT_EQ(response.keep_alive(), c.keepAlive);
        // A kept-alive connection must serve a second request; a closed one must yield no further
        // bytes before EOF.
        if (c.keepAlive) {
            client.Send(c.request);
            Response again;
            EXPECT_FALSE(client.Read(again));
            EXPECT_EQ(again.result_int(), 200u);
        } else {
            std::string rest;
            client.ReadToEnd(rest);
            EXPECT_EQ(rest, "");
        }
    }
}

struct FailureCase {
    const char* name;
    std::function<RestResponse()> handler;
    unsigned status;
    std::string body;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class HandlerFailure : public RoutedController, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HandlerFailure, IsAnswered) {
    controller_->RegisterHandler(RestOperation::POST, "/fail", AdminOnly,
                                 [handler = GetParam().handler](RestRequest) { return handler(); });
    const Response response = Exchange(RequestText("POST", kBaseText + "/fail", kAdmin));
    EXPECT_EQ(response.result_int(), GetParam().status);
    EXPECT_EQ(response.body(), GetParam().body);
    EXPECT_EQ(response[http::field::content_type], "text/plain");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerFailure,
    ::testing::Values(
        FailureCase{"BadRequest", []() -> RestResponse { throw Rest::bad_request("no such setting"); }, 400,
                    "no such setting"},
        FailureCase{"Unauthorized", []() -> RestResponse { throw Rest::unauthorized("who"); }, 401, "who"},
        FailureCase{"NotFound", []() -> RestResponse { throw Rest::not_found("gone"); }, 404, "gone"},
        FailureCase{"InternalError", []() -> RestResponse { throw Rest::internal_error("broken"); }, 500, "broken"},
        FailureCase{"OtherCode", []() -> RestResponse { throw Rest::rest_error("busy", 409); }, 409, "busy"},
        FailureCase{"StandardException", []() -> RestResponse { throw std::out_of_range("index 7"); }, 500, "index 7"},
        // A code that no status line can carry still gets an answer.
        FailureCase{"CodeOutOfRange", []() -> RestResponse { throw Rest::rest_error("odd", 42); }, 500, "odd"},
        FailureCase{"ReturnedOtherCode", [] { return RestResponse{static_cast<Rest::ResponseCode>(503), "later"}; },
                    503, "later"},
        FailureCase{"ReturnedNotModified", [] { return RestResponse{Rest::ResponseCode::NOT_MODIFIED, ""}; }, 304,
                    ""},
        // These statuses carry no body on the wire: the text is dropped, the
        // status still answers.
        FailureCase{"NoContentThrown", []() -> RestResponse { throw Rest::rest_error("nothing to do", 204); }, 204,
                    ""},
        FailureCase{"NotModifiedThrown", []() -> RestResponse { throw Rest::rest_error("unchanged", 304); }, 304, ""},
        FailureCase{"NoContentReturnedWithText",
                    [] { return RestResponse{static_cast<Rest::ResponseCode>(204), "dropped"}; }, 204, ""},
        FailureCase{"NotModifiedReturnedWithText",
                    [] { return RestResponse{Rest::ResponseCode::NOT_MODIFIED, "dropped"}; }, 304, ""},
        // An interim status would leave the caller waiting for the final one.
        FailureCase{"InformationalThrown", []() -> RestResponse { throw Rest::rest_error("early", 103); }, 500,
                    "early"},
        FailureCase{"InformationalReturned", [] { return RestResponse{static_cast<Rest::ResponseCode>(100), ""}; },
                    500, ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(RoutedController, ReplyBodiesOverTwoHundredBytesGoToTrace) {
    controller_->RegisterHandler(RestOperation::GET, "/body/{n}", AdminOnly,
                                 [](RestRequest r) { return Reply(std::string(std::stoul(r.uriParameters["n"]), 'x')); });
    // The three sizes bracket the limit: 0 (empty), 200 (the largest inlined) and 201 (the
    // smallest moved to trace).
    for (const std::size_t size : {0, 200, 201}) {
        SCOPED_TRACE(size);
        LogCapture log;
        const std::string target = kBaseText + "/body/" + std::to_string(size);
        ASSERT_EQ(Exchange(RequestText("GET", target, kAdmin)).body().size(), size);
        // The debug reply line is "<method> <target> : <status> " followed, for short bodies, by a
        // newline and the body.
        const std::string head = "GET " + target + " : 200 OK ";
        const auto replyLines = log.Matching("HTTPController", head);
        ASSERT_EQ(replyLines.size(), 1u);
        EXPECT_EQ(replyLines[0].severity, debug);
        const std::string body(size, 'x');
        // For size 200 the one match is the debug line itself. For size 201 it is the separate
        // trace line, which ends "] " followed by a newline and the body.
        const auto traceLines = log.Matching("HTTPController", "\n" + body);
        if (size == 0) {
            EXPECT_TRUE(replyLines[0].message.ends_with(head)) << replyLines[0].message;
        } else if (size <= 200) {
            EXPECT_TRUE(replyLines[0].message.ends_with(head + "\n" + body));
            EXPECT_EQ(traceLines.size(), 1u);
        } else {
            EXPECT_TRUE(replyLines[0].message.ends_with(head)) << replyLines[0].message;
            ASSERT_EQ(traceLines.size(), 1u);
            EXPECT_EQ(traceLines[0].severity, trace);
            EXPECT_TRUE(traceLines[0].message.ends_with("] \n" + body));
        }
    }
}

TEST_F(RoutedController, RequestBodiesAndTokensStayOutOfTheLog) {
    LogCapture log;
    const std::string secret = "password=hunter2-very-secret";
    EXPECT_EQ(Exchange(RequestText("PUT", kBaseText + "/configuration", kTulvon, secret)).body(),
              "configured " + std::to_string(secret.size()));
    EXPECT_EQ(Exchange(RequestText("PUT", kBaseText + "/configuration", kAdmin, secret)).result_int(), 401u);
    // The handler's debug line gives the body as a byte count. It is logged once, so the refused
    // second request never produces it.
    EXPECT_EQ(log.Count("HTTPController", debug,
                        "REST handler. command: /configuration, operation: PUT, uriParameters:, queryParameters:, body: " +
                            std::to_string(secret.size()) + " bytes"),
              1u);
    // The refusal is logged at error level by reason only, and the final checks require that no
    // body text or token appears anywhere.
    EXPECT_EQ(log.Count("HTTPController", error, "Bad JWT"), 1u);
    EXPECT_EQ(log.AllText().find("hunter2"), std::string::npos);
    EXPECT_EQ(log.AllText().find("tok-"), std::string::npos);
}

TEST_F(RoutedController, HugeQueryAndHeaderLineCostNoCrash) {
    controller_->RegisterHandler(RestOperation::GET, "/items/{id}", AdminOnly,
                                 [](RestRequest r) { return Reply(std::to_string(r.queryParameters.size())); });
    // 64 KB of query: within the header limit, so it is served.
    std::string query = "?";
    int pairs = 0;
    // Each pair adds at least 7 bytes, so pairs ends somewhere above 9,000. The handler's reply
    // counts the parsed pairs and must equal it.
    while (query.size() < 64 * 1024) {
        query += "k" + std::to_string(pairs++) + "=v.1&";
    }
    const Response big = Exchange(RequestText("GET", kBaseText + "/items/x" + query, kAdmin));
    EXPECT_EQ(big.result_int(), 200u);
    EXPECT_EQ(big.body(), std::to_string(pairs));

    // A 1 MB header line is over the session's limit: no reply, connection closed.
    {
        Client client(controller_->GetPort());
        try {
            // Sending may itself fail once the server has closed the connection.
            client.Send(RequestText("GET", kBaseText + "/status", std::nullopt, {},
                                    "X-Big: " + std::string(1024 * 1024, 'a') + "\r\n"));
        } catch (const boost::system::system_error&) {
            // The server may close before it has taken every byte.
        }
        std::string rest;
        // Seeing EOF with no bytes shows the oversized request was dropped without a reply.
        client.ReadToEnd(rest);
        EXPECT_EQ(rest, "");
    }
    // A 64 KB path of slashes is a plain 404.
    std::string slashes;
    while (slashes.size() < 64 * 1024) {
        slashes += "/a";
    }
    EXPECT_EQ(Exchange(RequestText("GET", kBaseText + slashes, kAdmin)).result_int(), 404u);
    // A fresh request after the oversized one is still served, so the listener survived.
    EXPECT_EQ(Exchange(RequestText("GET", kBaseText + "/status")).result_int(), 200u);
}

TEST_F(RoutedController, EightHandlersRunAtOnce) {
    // Each handler waits up to ten seconds for all eight to arrive, so every reply is "met" only
    // if eight handlers run at the same time.
    Rendezvous meeting(8);
    controller_->RegisterHandler(RestOperation::GET, "/meet", AdminOnly, [&meeting](RestRequest) {
        return Reply(meeting.Arrive(std::chrono::seconds(10)) ? "met" : "alone");
    });
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 8; ++i) {
        replies.push_back(std::async(std::launch::async, [this] {
            return Exchange(RequestText("GET", kBaseText + "/meet", kAdmin)).body();
        }));
    }
    for (auto& reply : replies) {
        EXPECT_EQ(reply.get(), "met");
    }
    EXPECT_EQ(meeting.Peak(), 8);
}

// Blocks a handler until released; tells when it has been entered.
struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    // The future is shared so the handler can wait on it from its own thread while the test sets
    // the promise.
    std::shared_future<void> released{release.get_future().share()};
};

TEST_F(RoutedController, UnregisteringLetsRequestsInProgressFinish) {
    Gate gate;
    const InterfacePtr<HTTPControllerInterface> handle(ModulePtr(controller_), nullptr);
    // The route lives exactly as long as this RestHandler object, so resetting it unregisters
    // "/slow".
    auto route = std::make_unique<Rest::RestHandler>(
        handle, RestOperation::GET, "/slow",
        [&gate](RestRequest) {
            gate.entered.set_value();
            gate.released.wait();
            return Reply("finished");
        },
        AdminOnly);
    auto running = std::async(std::launch::async,
                              [this] { return Exchange(RequestText("GET", kBaseText + "/slow", kAdmin)); });
    // Waiting until the handler is entered ensures that the request is in progress when the route
    // is removed.
    gate.entered.get_future().wait();

    // After this, a new request to "/slow" is 404, while the request already inside the handler
    // still completes with 200.
    route.reset();
    EXPECT_EQ(Exchange(RequestText("GET", kBaseText + "/slow", kAdmin)).result_int(), 404u);
    gate.release.set_value();
    const Response response = running.get();
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "finished");
}

TEST_F(RoutedController, TeardownWaitsForRequestsInProgress) {
    LogLines log;
    Gate gate;
    std::atomic<bool> handlerDone{false};
    controller_->RegisterHandler(RestOperation::GET, "/slow", AdminOnly, [&](RestRequest) {
        gate.entered.set_value();
        gate.released.wait();
        // Long enough that a teardown not waiting for us would return first.
        std::this_thread::sleep_for(100ms);
        handlerDone = true;
        return Reply("finished");
    });
    Client client(controller_->GetPort());
    client.Send(RequestText("GET", kBaseText + "/slow", kAdmin));
    gate.entered.get_future().wait();

    // Destroy runs on another thread because it blocks until the held request finishes.
    auto teardown = std::async(std::launch::async, [this] { Destroy(); });
    // The log line proves teardown has begun before the handler is released, so handlerDone shows
    // that teardown waited for it.
    ASSERT_TRUE(log.WaitFor("HTTPController", "Stop accepting TCP connections", 1));
    gate.release.set_value();
    teardown.get();
    EXPECT_TRUE(handlerDone);
}

TEST_F(RoutedController, StopIsPromptWithIdleConnections) {
    std::vector<std::unique_ptr<Client>> clients;
    // Each of these connections is left idle and kept alive after one answered request.
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(controller_->GetPort()));
        clients.back()->Send(RequestText("GET", kBaseText + "/status"));
        Response response;
        ASSERT_FALSE(clients.back()->Read(response));
        ASSERT_TRUE(response.keep_alive());
    }
    // One more connection that has sent half a request.
    clients.push_back(std::make_unique<Client>(controller_->GetPort()));
    // A connection holding half a request must not delay stopping either.
    clients.back()->Send("GET /status HTTP/1.1\r\n");

    const auto start = std::chrono::steady_clock::now();
    Destroy();
    EXPECT_LT(std::chrono::steady_clock::now() - start, PromptWithin(1s));
}

class ControllerStart : public ControllerFixture {};

TEST_F(ControllerStart, ReportsTheAssignedPortToTheAgentCore) {
    LogCapture log;
    StartController();
    const std::uint16_t port = controller_->GetPort();
    ASSERT_NE(port, 0);
    // The fake link is told the listener's host and the port the system assigned, exactly once.
    EXPECT_EQ(proxy_->Notified(), (std::vector<std::pair<std::string, std::uint16_t>>{{"127.0.0.1", port}}));
    EXPECT_TRUE(log.Has("HTTPController", info, "Listening TCP at 127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(Exchange(RequestText("GET", "/api/ynx-agent/v1/status")).result_int(), 200u);
}

TEST_F(ControllerStart, UpdateControllerLeavesTheReportToTheHooks) {
    const std::string unit = UnitInfo::GetInstance().GetUnitName();
    UnitInfo::GetInstance().SetUnitName("update-controller");
    // The unit name is restored even when an expectation fails, so later tests see the original
    // unit.
    const Finally restore([&] { UnitInfo::GetInstance().SetUnitName(unit); });
    LogCapture log;
    StartController();
    EXPECT_TRUE(proxy_->Notified().empty());
    EXPECT_TRUE(log.Has("HTTPController", info, "Deferring tulvon NotifyReady to TulvonRegHooks"));
    // The base URI is built from the unit name, so routes move under the update-controller prefix.
    EXPECT_EQ(controller_->BaseURI(), "/api/update-controller/v1");
    EXPECT_EQ(Exchange(RequestText("GET", "/api/update-controller/v1/status")).result_int(), 200u);
}

TEST_F(ControllerStart, BusyPortFailsTheInitialization) {
    // The other server holds the port, so binding it in StartController must throw and report
    // nothing to the link.
    TestServer other([](Request request) { return EchoTarget(request); });
    EXPECT_THROW(StartController("listen:\n  http: 127.0.0.1:" + std::to_string(other.Port()) + "\n"),
                 boost::system::system_error);
    EXPECT_TRUE(proxy_->Notified().empty());
}

TEST_F(ControllerStart, MissingEventMachineFailsTheInitialization) {
    try {
        StartController("listen:\n  http: 127.0.0.1:0\n", false);
        FAIL() << "initialized without an event machine";
    } catch (const ModuleException& e) {
        const std::string text = e.what();
        // The refusal names the missing interface type in its message.
        EXPECT_TRUE(text.starts_with("Couldn't get interface for type ")) << text;
        EXPECT_NE(text.find("EventMachineInterface"), std::string::npos) << text;
    }
    EXPECT_TRUE(proxy_->Notified().empty());
}

// Events described in JSON, posted through the event machine that the agent
// registers before the controller.
class EventRequests : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        StartController();
        // The subscriber records every source/event pair it receives and releases first_ when the
        // first one arrives.
        subscription_ = eventMachine_->Subscribe(
            "test",
            [this](std::shared_ptr<const EventBuffer> event) {
                const Em::EventKeys keys = Em::ReadEventKeys(event->data());
                std::lock_guard lock(mutex_);
                seen_.push_back(std::string(Em::SrcTypeName(keys.srcType)) + "/" + Em::EventTypeName(keys.eventType));
                // The promise can be fulfilled only once, so only the first delivery sets it.
                if (seen_.size() == 1) {
                    first_.set_value();
                }
            },
            Em::kAnySrc, Em::kAnyEvent);
        ASSERT_NE(subscription_, 0u);
    }
    void TearDown() override {
        // The machine refuses to finalize with a subscriber left.
        EXPECT_EQ(eventMachine_->Unsubscribe(subscription_, 10'000), Em::kDone);
        ControllerFixture::TearDown();
    }

    // The request target is fixed at "/events" with HTTP/1.1. prepare_payload sets the length for
    // the body.
    static Net::StringRequest EventRequest(http::verb method, const std::string& body) {
        Net::StringRequest request(method, "/events", 11);
        request.body() = body;
        request.prepare_payload();
        return request;
    }
    // The events delivered so far, once the first one has arrived.
    std::vector<std::string> AwaitSeen() {
        // Returns the events seen so far, once the first one has arrived. Events delivered after
        // the copy is taken are not included.
        EXPECT_EQ(first_.get_future().wait_for(10s), std::future_status::ready);
        std::lock_guard lock(mutex_);
        return seen_;
    }

    static constexpr const char* kProgress =
        R"({"srcType":"AVManager","eventType":"AVScanProgress","payload_type":"AVScanProgressPayload",)"
        R"("payload":{"TaskId":"task-7"}})";

    std::uint32_t subscription_ = 0;
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::promise<void> first_;
};

TEST_F(EventRequests, AnEventInJsonReachesTheSubscribers) {
    controller_->HandleEventRequest(EventRequest(http::verb::post, kProgress));
    EXPECT_EQ(AwaitSeen(), std::vector<std::string>{"AVManager/AVScanProgress"});
}

TEST_F(EventRequests, RefusedRequestsPostNothing) {
    struct Refusal {
        const char* name;
        http::verb method;
        std::string body;
        // Empty: the converter's own text.
        std::string message;
    };
    const Refusal refusals[] = {
        {"another method", http::verb::put, kProgress, "Unknown HTTP-method"},
        {"not json", http::verb::post, "not json", ""},
        {"unknown source name", http::verb::post, R"({"srcType":"NoSuchSource"})", ""},
        {"payload without its fields", http::verb::post, R"({"payload_type":"AVScanProgressPayload","payload":{}})",
         ""},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        try {
            controller_->HandleEventRequest(EventRequest(refusal.method, refusal.body));
            ADD_FAILURE() << "accepted";
        } catch (const Rest::bad_request& e) {
            if (refusal.message.empty()) {
                EXPECT_STRNE(e.what(), "");
            } else {
                EXPECT_EQ(std::string(e.what()), refusal.message);
            }
        }
    }
    // The bus delivers in order: the first event seen is the one posted last.
    controller_->HandleEventRequest(EventRequest(
        http::verb::post, R"({"srcType":"AVManager","eventType":"AVScanProgress","timestamp":1})"));
    EXPECT_EQ(AwaitSeen(), std::vector<std::string>{"AVManager/AVScanProgress"});
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
