/*
 * Drives `TulvonProxy` against the scripted loopback server from `ProxyFixture.h` and checks what
 * goes out on the wire. That covers request headers and bodies, the resource header on
 * playbook-call targets, the single token renewal after a 401, and the synthetic 504 after
 * `Finish`. It also covers the retry schedules in virtual time, reconnects after connect failures,
 * byte bodies resent whole, the exchange log's unit settings, and that tokens stay out of the log.
 * Each test counts the server's recorded requests and connections, the fake library's calls and
 * `clock_->Elapsed()`, because these show how many sends, renewals and waits happened.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include "ConfigText.h"
#include "ProxyFixture.h"
#include "net/Error.h"

namespace Zembrix::Kzp::Test {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// The log channel the proxy writes its own warnings and errors to.
const char* const kChannel = "TulvonProxy";

class RelayTest : public ProxyTest {
protected:
    // Most tests need an initialized proxy; `ExchangeLogTest` overrides this to initialize under
    // its own settings.
    void SetUp() override { InitializeOrFail(); }

    HttpTestServer::Request OnlyRequest() {
        const auto requests = server_.Requests();
        EXPECT_EQ(requests.size(), 1u);
        // An empty default request keeps the checks that follow running after a failed count,
        // instead of indexing an empty list.
        return requests.empty() ? HttpTestServer::Request{} : requests.front();
    }

    static Net::RetrySettings NoRetry() {
        Net::RetrySettings settings;
        // Refusing every failure limits a send to one try, with no wait and no reconnect.
        settings.callback = [](const Net::Error&, std::size_t) { return false; };
        return settings;
    }
};

// ------------------------------------------------------------ request shape

struct ShapeCase {
    const char* name;
    // `send` is the call under test. The remaining fields describe the request the server must
    // receive from it.
    std::function<TulvonProxyInterface::Response(TulvonProxyInterface&)> send;
    std::string method;
    std::optional<std::string> contentType;  // nullopt: no such field
    bool hasLength;  // a Content-Length field matching `body`
    bool chunked;
    std::string body;
};

// The zero byte in the middle shows that raw bodies are sent by length, not cut at the first zero.
const unsigned char kBytes[] = {'a', 'b', 0, 'c'};

const ShapeCase kShapeCases[] = {
    {"EmptyBodyHasNoContentType",
     [](TulvonProxyInterface& p) { return p.SendRequest(Verb::post, "/t", std::string()); }, "POST", std::nullopt,
     true, false, ""},
    {"JsonBody",
     [](TulvonProxyInterface& p) { return p.SendRequest(Verb::put, "/t", std::string(R"({"a":1})")); }, "PUT",
     "application/json", true, false, R"({"a":1})"},
    {"CallerContentTypeWins",
     [](TulvonProxyInterface& p) {
         // The caller's Content-Type replaces the one the proxy would pick, and the extra header
         // passes through.
         return p.SendRequest(Verb::post, "/t", {{"Content-Type", "text/plain"}, {"X-Extra", "1"}}, std::string("x"),
                              Net::RetrySettings{});
     },
     "POST", "text/plain", true, false, "x"},
    {"FormIsEncodedInKeyOrderAndCannotAddFields",
     [](TulvonProxyInterface& p) {
         // Fields go out sorted by key, so "a" comes before "b". Reserved characters in values are
         // percent-encoded, so "&c=3" stays inside the value of a instead of adding a field c.
         return p.SendRequest(Verb::post, "/t", TulvonProxyInterface::Form{{"b", "2"}, {"a", "x y&c=3?/."}},
                              Net::RetrySettings{});
     },
     "POST", "application/x-www-form-urlencoded", true, false, "a=x%20y%26c%3D3%3F%2F.&b=2"},
    {"EmptyFormHasNoContentType",
     [](TulvonProxyInterface& p) {
         // An empty form behaves like an empty string body: Content-Length 0 and no Content-Type.
         return p.SendRequest(Verb::post, "/t", TulvonProxyInterface::Form{}, Net::RetrySettings{});
     },
     "POST", std::nullopt, true, false, ""},
    {"BytesGoOutChunked",
     [](TulvonProxyInterface& p) { return p.SendRequest(Verb::post, "/t", kBytes, sizeof kBytes, {}); }, "POST",
     "application/octet-stream", false, true, ""},
};

class RequestShapeTest : public RelayTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(RequestShapeTest, RequestCarriesTheAgentCoreHostTheTokenAndItsBodyFields) {
    const ShapeCase& c = GetParam();
    // Every case expects 200 from the server.
    EXPECT_EQ(c.send(*proxy_).result_int(), 200u);

    const auto request = OnlyRequest();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.version, "HTTP/1.1");
    // Host carries the address only, without the port.
    EXPECT_EQ(request.Header("Host"), "127.0.0.1");
    // The bearer token is the one the fake library hands out.
    EXPECT_EQ(request.Header("Authorization"), "Bearer token-one");
    EXPECT_EQ(request.HasHeader("Content-Type"), c.contentType.has_value());
    if (c.contentType) {
        EXPECT_EQ(request.Header("Content-Type"), *c.contentType);
    }
    EXPECT_EQ(request.HasHeader("Content-Length"), c.hasLength);
    if (c.hasLength) {
        EXPECT_EQ(request.Header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(request.body, c.body);
    }
    EXPECT_EQ(request.Header("Transfer-Encoding") == "chunked", c.chunked);
    // No case here targets a playbook call, so no resource header is added.
    EXPECT_FALSE(request.HasHeader("X-Resource-Id"));
}

INSTANTIATE_TEST_SUITE_P(Shapes, RequestShapeTest, ::testing::ValuesIn(kShapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTest, CallerBuiltRequestGetsHostAndTokenReplacedAndTheDefaultPolicy) {
    server_.QueueReply(Json(503, "busy"));
    server_.QueueReply(Json(200, "done"));
    // 11 is HTTP/1.1 in Beast's version numbering.
    Net::StringRequest request{Verb::get, "/own", 11};
    request.set(http::field::host, "elsewhere");
    request.set(http::field::authorization, "Bearer forged");

    // Empty send parameters get the default retry policy. The 503 is retried once after the
    // schedule's first wait of 1 s, which the elapsed-time check shows.
    const auto response = proxy_->Send(request, Net::SendRequestParams{});

    EXPECT_EQ(response.result_int(), 200u);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Both forged fields are overwritten rather than kept.
    EXPECT_EQ(requests[0].Header("Host"), "127.0.0.1");
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer token-one");
    EXPECT_EQ(clock_->Elapsed(), 1s);
}

struct ResourceHeaderCase {
    const char* name;
    const char* target;
    bool carriesResourceId;
};

// The resource header is added only under the prefix ".../playbook/call/", trailing slash
// included. The bare path and "calls" do not match.
const ResourceHeaderCase kResourceHeaderCases[] = {
    {"PlaybookCall", "/api/monitoring/v1/playbook/call/run", true},
    {"PlaybookCallRoot", "/api/monitoring/v1/playbook/call/", true},
    {"WithoutTrailingSlash", "/api/monitoring/v1/playbook/call", false},
    {"LongerWord", "/api/monitoring/v1/playbook/calls/run", false},
    {"OtherTarget", "/api/task_manager/v2/tasks", false},
};

class ResourceHeaderTest : public RelayTest, public ::testing::WithParamInterface<ResourceHeaderCase> {};

TEST_P(ResourceHeaderTest, OnlyPlaybookCallTargetsCarryTheResourceId) {
    server_.QueueReply(Json(200, R"({"data":[{"id":"resource-9"}]})"));
    // `GetResourceId(true)` fetches the id from the server, which is the first recorded request,
    // and returns data[0].id.
    ASSERT_EQ(proxy_->GetResourceId(true), "resource-9");

    proxy_->SendRequest(Verb::post, GetParam().target, std::string("{}"));

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].HasHeader("X-Resource-Id"), GetParam().carriesResourceId);
    if (GetParam().carriesResourceId) {
        EXPECT_EQ(requests[1].Header("X-Resource-Id"), "resource-9");
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, ResourceHeaderTest, ::testing::ValuesIn(kResourceHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- 401 rule

struct UnauthorizedCase {
    const char* name;
    // Statuses the server answers with in order. `sends` is how many requests it must see in all.
    std::vector<unsigned> replies;
    unsigned finalStatus;
    std::size_t sends;
};

const UnauthorizedCase kUnauthorizedCases[] = {
    {"TwiceGivesTheSecond401", {401, 401}, 401, 2},
    {"OnceIsRenewedAndResent", {401, 200}, 200, 2},
    {"NotAtAllSendsOnce", {200}, 200, 1},
};

class UnauthorizedTest : public RelayTest, public ::testing::WithParamInterface<UnauthorizedCase> {};

TEST_P(UnauthorizedTest, A401RenewsTheTokenOnceAndResendsOnce) {
    for (const unsigned status : GetParam().replies) {
        server_.QueueReply(Json(status, "{}"));
    }
    // The fallback reply is used only after the queue runs dry; an extra send would get it and
    // fail the status check.
    server_.SetReply(Json(500, "not expected"));
    // This reads and holds token-one, one library call. The fake then switches to token-two, so a
    // renewal can be seen in the second request's header.
    ASSERT_EQ(proxy_->GetAuthorizationToken(false), "token-one");
    WithState([](auto& state) { state.authToken = "token-two"; });

    // With retries refused, any second send can come only from the 401 renewal.
    const auto response = proxy_->SendRequest(Verb::get, "/t", std::string(), NoRetry());

    EXPECT_EQ(response.result_int(), GetParam().finalStatus);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), GetParam().sends);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer token-one");
    if (GetParam().sends == 2) {
        EXPECT_EQ(requests[1].Header("Authorization"), "Bearer token-two");
    }
    // Library calls equal sends: one for the held token, plus one when a 401 made the proxy renew
    // it. A second 401 brings no further renewal.
    EXPECT_EQ(Calls("qmb_client_get_auth_token"), GetParam().sends);
}

INSTANTIATE_TEST_SUITE_P(Replies, UnauthorizedTest, ::testing::ValuesIn(kUnauthorizedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTest, MissingTokenIsSentAsABareBearer) {
    // Every token fetch fails, so no token is ever known.
    WithState([](auto& state) { state.failAlways["qmb_client_get_auth_token"] = 7; });
    server_.SetReply(Json(401, "{}"));

    proxy_->SendRequest(Verb::get, "/t", std::string(), NoRetry());

    const auto requests = server_.Requests();
    // The 401 still causes one renewal and resend even though the token is still missing, and the
    // proxy stops after that.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer");
}

// ------------------------------------------------------------- after Finish

TEST_F(RelayTest, AfterFinishEveryRequestGetsTheSynthetic504WithoutTraffic) {
    proxy_->Finish();

    const auto response = proxy_->SendRequest(Verb::post, "/api/x", std::string("{}"));

    // The proxy answers itself after `Finish`: 504 with this reason, no header fields and no body,
    // and never opens a connection.
    EXPECT_EQ(response.result_int(), 504u);
    EXPECT_EQ(response.reason(), "Request received after STOP signal");
    EXPECT_EQ(response.begin(), response.end());
    EXPECT_TRUE(response.body().empty());
    EXPECT_EQ(server_.ConnectionCount(), 0u);
    EXPECT_TRUE(log_.Has(kChannel, warning, "Skipping request received after STOP signal: POST /api/x"));
    // The byte-body overload is cut off in the same way.
    EXPECT_EQ(proxy_->SendRequest(Verb::post, "/t", kBytes, sizeof kBytes, {}).result_int(), 504u);
    EXPECT_EQ(server_.ConnectionCount(), 0u);
}

// ----------------------------------------------------------- retry policies

TEST_F(RelayTest, TransientStatusIsTriedElevenTimesOverTheDefaultSchedule) {
    server_.SetReply(Json(503, "busy"));

    const auto response = proxy_->SendRequest(Verb::get, "/t", std::string());

    EXPECT_EQ(response.result_int(), 503u);
    // 11 tries mean 10 waits of 1+2+4+8+16+32+64+64+64+64 = 319 s. The last 503 is returned to the
    // caller rather than raised.
    EXPECT_EQ(server_.Requests().size(), 11u);
    EXPECT_EQ(clock_->Elapsed(), 319s);
}

TEST_F(RelayTest, ConnectFailureWithEmptySettingsIsRetriedAtTheAgentCoreNewLocation) {
    // The agent core moved: the first connect fails, the reconnect learns the
    // new location and the next try reaches it.
    server_.SetReply(Json(200, "moved"));
    // A fresh proxy has not initialized yet, so it learns its agent core location from the state
    // set below.
    proxy_.reset(new TulvonProxy());
    const std::string live = state_->serverLocation;
    // The proxy is initialized with a port nobody listens on. Afterwards the fake points back to
    // the live server, so only a reconnect can find it.
    state_->serverLocation = "127.0.0.1:" + std::to_string(RefusedPort());
    InitializeOrFail();
    WithState([&live](auto& state) { state.serverLocation = live; });

    // Empty settings get the default policy: the failed connect leads to one reconnect and a 1 s
    // wait, and the second try reaches the live server.
    const auto response = proxy_->SendRequest(Verb::get, "/t", std::string(), Net::RetrySettings{});

    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "moved");
    EXPECT_EQ(state_->reconnectCount, 1);
    EXPECT_EQ(clock_->Elapsed(), 1s);
    // The reconnect also updated the port the proxy reports.
    EXPECT_EQ(proxy_->GetServicePort(false), server_.Port());
}

TEST_F(RelayTest, RefusingCallbackMakesASingleTryAndRaisesTheTransportError) {
    proxy_.reset(new TulvonProxy());
    state_->serverLocation = "127.0.0.1:" + std::to_string(RefusedPort());
    InitializeOrFail();

    try {
        proxy_->SendRequest(Verb::get, "/t", std::string(), NoRetry());
        ADD_FAILURE() << "no error";
    } catch (const Net::Error& e) {
        // The connect failure reaches the caller as the transport error itself, with no reconnect
        // and no wait.
        EXPECT_EQ(e.GetType(), Net::Error::ConnectError);
    }
    EXPECT_EQ(state_->reconnectCount, 0);
    EXPECT_EQ(clock_->Elapsed(), 0s);
}

TEST_F(RelayTest, FailedReconnectInsideARetryIsLoggedAndTheCallerGetsTheTransportError) {
    proxy_.reset(new TulvonProxy());
    state_->serverLocation = "127.0.0.1:" + std::to_string(RefusedPort());
    InitializeOrFail();
    // Every reconnect fails with library code 5 while the address stays refused.
    WithState([](auto& state) { state.failAlways["qmb_client_reconnect"] = 5; });
    Net::RetrySettings twoRetries;
    // Attempts 0 and 1 are retried and attempt 2 is refused: three tries and two reconnects.
    twoRetries.callback = [](const Net::Error&, std::size_t attempt) { return attempt < 2; };

    try {
        proxy_->SendRequest(Verb::get, "/t", std::string(), twoRetries);
        ADD_FAILURE() << "no error";
    } catch (const Net::Error& e) {
        // The reconnect failures are only logged; the caller still gets the connect error, not the
        // library's error.
        EXPECT_EQ(e.GetType(), Net::Error::ConnectError);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not the transport error: " << e.what();
    }
    EXPECT_EQ(Calls("qmb_client_reconnect"), 2u);
    EXPECT_EQ(log_.Count(kChannel, error, "reconnect failed with ["), 2u) << log_.AllText();
}

// ------------------------------------------------------------- byte bodies

TEST_F(RelayTest, ByteBodyArrivesWholeThroughATokenRenewalAndARetry) {
    // Every byte value, a chunk terminator look-alike, and more than one read.
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < 20000; ++i) {
        // Since 7 is odd, i * 7 taken modulo 256 covers all 256 byte values in every run of 256.
        // 20000 bytes need more than one read on the server side.
        bytes.push_back(static_cast<unsigned char>(i * 7));
    }
    const std::string lookAlike = "\r\n0\r\n\r\n";
    // A copy of a chunked body's final chunk at offset 100 shows the body is not parsed for the
    // terminator on the way out.
    std::copy(lookAlike.begin(), lookAlike.end(), bytes.begin() + 100);
    const std::string expected(bytes.begin(), bytes.end());
    // The 401 renews the token and resends without waiting. The 503 is retried after the default 1
    // s wait, and the 200 ends it after three sends.
    server_.QueueReply(Json(401, "{}"));
    server_.QueueReply(Json(503, "busy"));
    server_.QueueReply(Json(200, "stored"));

    const auto response =
        proxy_->SendRequest(Verb::put, "/upload", {{"X-Kind", "blob"}}, bytes.data(), bytes.size(), {});

    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "stored");
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.Header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(request.Header("X-Kind"), "blob");
        // Each resend must carry the full body again, so the bytes cannot have been used up by the
        // first send.
        EXPECT_TRUE(request.body == expected) << "a body of " << request.body.size() << " bytes differs";
    }
    EXPECT_EQ(clock_->Elapsed(), 1s);
}

// ------------------------------------------------------------ exchange log

struct LoggingCase {
    const char* name;
    std::string yaml;
    std::string target;
    // The expected texts hold for a request body of {"ask":"request-body-7"} and a response body
    // of "reply-body-that-is-long".
    std::string requestBodyLogged;   // empty: the request body stays out of the sender's log
    std::string responseBodyLogged;  // empty: the response body stays out
};

// A limit of 9 cuts the response body to "reply-bod". A target under /api/quiet/ logs neither
// body. Without a limit no response body is logged. Without the section nothing is excluded and
// only the request body is logged.
const LoggingCase kLoggingCases[] = {
    {"LimitCutsTheResponseBody",
     "http_logging:\n  exclude_log_uri: [/api/quiet/]\n  response_log_limit: 9\n", "/api/loud/call",
     R"({"ask":"request-body-7"})", "reply-bod"},
    {"ExcludedTargetLogsNoBodies",
     "http_logging:\n  exclude_log_uri: [/api/quiet/]\n  response_log_limit: 9\n", "/api/quiet/call", "", ""},
    {"WithoutALimitNoResponseBody", "http_logging:\n  exclude_log_uri: []\n", "/api/loud/call",
     R"({"ask":"request-body-7"})", ""},
    {"WithoutTheSectionNoResponseBody", "qmb: {}\n", "/api/quiet/call", R"({"ask":"request-body-7"})", ""},
};

// Lets gtest print a case by its name instead of dumping its fields.
void PrintTo(const LoggingCase& c, std::ostream* os) { *os << c.name; }

class ExchangeLogTest : public RelayTest, public ::testing::WithParamInterface<LoggingCase> {
protected:
    // The settings are read when the module initializes.
    void SetUp() override {}
    // Later tests of the binary see no logging settings of this one.
    ~ExchangeLogTest() override { ConfigText reset("{}\n"); }
};

// The settings in `c.yaml` are applied only while `config` exists, and the proxy is initialized
// inside that scope so it reads them.
TEST_P(ExchangeLogTest, UnitSettingsReachTheSender) {
    const LoggingCase& c = GetParam();
    {
        ConfigText config(c.yaml);
        InitializeOrFail();
    }
    server_.SetReply(Json(200, "reply-body-that-is-long"));

    proxy_->SendRequest(Verb::post, c.target, std::string(R"({"ask":"request-body-7"})"), NoRetry());

    const std::string all = log_.AllText();
    // Each exchange writes two sender entries naming the method and target: one for the request
    // and one for the response.
    ASSERT_EQ(log_.Count("HTTPSender", "POST " + c.target), 2u) << all;
    EXPECT_EQ(all.find("request-body-7") != std::string::npos, !c.requestBodyLogged.empty()) << all;
    if (!c.requestBodyLogged.empty()) {
        EXPECT_EQ(log_.Count("HTTPSender", "POST " + c.target + "\n" + c.requestBodyLogged), 1u) << all;
    }
    EXPECT_EQ(all.find("reply-bod") != std::string::npos, !c.responseBodyLogged.empty()) << all;
    // "reply-body" is ten characters long, so it never shows up: a logged response body is at most
    // the 9-character cut.
    EXPECT_EQ(all.find("reply-body"), std::string::npos) << all;
    if (!c.responseBodyLogged.empty()) {
        EXPECT_EQ(log_.Count("HTTPSender", ": 200\n" + c.responseBodyLogged), 1u) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, ExchangeLogTest, ::testing::ValuesIn(kLoggingCases),
                         [](const auto& info) { return std::string(info.param.name); });

Net::StringResponse Status(unsigned status) {
    // 11 is HTTP/1.1 in Beast's version numbering.
    Net::StringResponse response{static_cast<http::status>(status), 11};
    return response;
}

struct ScheduleCase {
    const char* name;
    std::function<TulvonProxy::RetryCallback(const TulvonProxy&)> policy;
    // The wait expected for each attempt index while the policy still retries; the next index must
    // be refused.
    std::vector<std::chrono::seconds> waits;  // per attempt, while retrying
};

std::vector<std::chrono::seconds> Repeat(std::chrono::seconds wait, std::size_t count) {
    return std::vector<std::chrono::seconds>(count, wait);
}

// The default schedule doubles from 1 s up to 64 s and allows 10 retries. The resource policy
// waits 10 s each time for 32 retries.
const ScheduleCase kScheduleCases[] = {
    {"Default", [](const TulvonProxy& p) { return p.GetDefaultRetryCallback(); },
     {1s, 2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s, 64s}},
    {"Resources", [](const TulvonProxy& p) { return p.GetPqsRetryCallback(); }, Repeat(10s, 32)},
};

class RetryScheduleTest : public RelayTest, public ::testing::WithParamInterface<ScheduleCase> {};

// Each wait is measured around a single call, so the callback itself does the waiting in virtual
// time.
TEST_P(RetryScheduleTest, EachAttemptWaitsItsTimeThenTheLimitRefusesAtOnce) {
    const auto callback = GetParam().policy(*proxy_);
    const Net::HTTPError busy(Status(503));
    const auto& waits = GetParam().waits;
    for (std::size_t attempt = 0; attempt < waits.size(); ++attempt) {
        const auto before = clock_->Elapsed();
        EXPECT_TRUE(callback(busy, attempt)) << attempt;
        EXPECT_EQ(clock_->Elapsed() - before, waits[attempt]) << attempt;
    }
    const auto before = clock_->Elapsed();
    // The attempt index just past the schedule is refused at once, with no wait.
    EXPECT_FALSE(callback(busy, waits.size()));
    EXPECT_EQ(clock_->Elapsed(), before);
}

TEST_P(RetryScheduleTest, TransportErrorsAndTransientStatusesAreRetriedOthersNot) {
    const auto callback = GetParam().policy(*proxy_);
    EXPECT_TRUE(callback(Net::ConnectError(make_error_code(boost::system::errc::connection_refused)), 0));
    // The statuses that are retried: conflict, too many requests and the transient 5xx codes. 501
    // is not among them.
    for (const unsigned status : {409u, 429u, 500u, 502u, 503u, 504u}) {
        EXPECT_TRUE(callback(Net::HTTPError(Status(status)), 0)) << status;
    }
    // The time mark is taken after the retried cases, which do wait, so only the refusals are
    // measured.
    const auto before = clock_->Elapsed();
    for (const unsigned status : {200u, 400u, 401u, 404u, 501u}) {
        EXPECT_FALSE(callback(Net::HTTPError(Status(status)), 0)) << status;
    }
    EXPECT_EQ(clock_->Elapsed(), before);
}

TEST_P(RetryScheduleTest, AfterFinishTheCallbackRefusesWithoutWaiting) {
    const auto callback = GetParam().policy(*proxy_);
    // The callback was taken before `Finish`, so it checks the finished state at the time it is
    // called.
    proxy_->Finish();
    EXPECT_FALSE(callback(Net::HTTPError(Status(503)), 0));
    EXPECT_EQ(clock_->Elapsed(), 0s);
}

INSTANTIATE_TEST_SUITE_P(Policies, RetryScheduleTest, ::testing::ValuesIn(kScheduleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- secrecy

TEST_F(RelayTest, TokensNeverReachTheLog) {
    const std::string upstream = "upstream-secret-value";
    // The upstream token and a verifiable presented token are set up, so every kind of token
    // passes through the proxy once.
    WithState([&upstream](auto& state) {
        state.globalTokens["scope"] = upstream;
        state.tokens["presented-secret-token"] = {{"iss", "ynx_agent", "aud", "admin"}};
    });
    // The 401 makes the proxy fetch token-one again and resend, and the 500 is not retried because
    // of `NoRetry`.
    server_.QueueReply(Json(401, "{}"));
    server_.QueueReply(Json(500, "{}"));

    proxy_->SendRequest(Verb::post, "/t", std::string("{}"), NoRetry());
    EXPECT_EQ(proxy_->GetUpstreamToken("scope"), upstream);
    EXPECT_TRUE(proxy_->VerifyAuthorizationToken("presented-secret-token", Role::AgentAdminAuthorizeCb));
    EXPECT_FALSE(proxy_->VerifyAuthorizationToken("unknown-secret-token", Role::AgentAdminAuthorizeCb));

    const std::string all = log_.AllText();
    EXPECT_EQ(all.find("token-one"), std::string::npos);
    EXPECT_EQ(all.find(upstream), std::string::npos);
    // "secret-token" is part of both presented tokens, the known one and the unknown one, so this
    // one check covers both.
    EXPECT_EQ(all.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
