/*
 * Exercises HTTPSender against a local HttpTestServer, or a refused or unresolvable address, and
 * checks its retries, logging, location and proxy providers, cancel scopes, refusal of unsafe
 * request heads, and buffer bodies. Each test builds a sender on a loopback location and
 * optionally installs a fallback retry policy or passes a per-request policy in SendRequestParams.
 * LogCapture records log entries, which the tests filter by the sender's channel and compare after
 * stripping the call-site prefix. AnswerYes builds a policy whose callback says yes a fixed number
 * of times, so the number of server connections shows how many attempts were made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include "ClientTestUtil.h"
#include "HttpTestServer.h"
#include "LogCapture.h"
#include "net/CancelSignal.h"
#include "net/HTTPSender.h"

namespace Zembrix::Kzp::Net {
namespace {

using namespace Test;
using Server = Kzp::Test::HttpTestServer;
using Kzp::Test::LogCapture;

// Log channel the sender writes to; the tests filter captured entries by it so that entries from
// other channels do not change the counts.
const char* const kChannel = "HTTPSender";

// Builds a policy whose callback answers yes `times` times and no after that, and optionally
// counts every time it is asked.
RetrySettings AnswerYes(int times, std::atomic<int>* calls = nullptr) {
    RetrySettings settings;
    // The counter is held through a shared_ptr, so every copy of the returned settings draws on
    // the same budget.
    auto left = std::make_shared<std::atomic<int>>(times);
    settings.callback = [left, calls](const Error&, std::size_t) {
        if (calls != nullptr) {
            // This counts every consultation, including the final no, so a count of zero proves
            // the policy was never asked.
            ++*calls;
        }
        // fetch_sub returns the value before the decrement, so times=2 yields 2>0 true, then 1>0
        // true, then 0>0 false, which allows two retries and three attempts in all.
        return left->fetch_sub(1) > 0;
    };
    return settings;
}

// Plain-HTTP location on the IPv4 loopback, used with either a live test server's port or a
// refused one.
HTTPServerLocation Loopback(std::uint16_t port) { return HTTPServerLocation("127.0.0.1", port, Protocol::Http); }

// "<function>()[<line>] text" -> "text"
std::string Text(const LogCapture::Entry& entry) {
    const auto pos = entry.message.find("] ");
    // A message without "] " is returned whole rather than failing.
    return pos == std::string::npos ? entry.message : entry.message.substr(pos + 2);
}

// With no policy set, a refused connection is tried once and the ConnectError reaches the caller,
// with a debug entry for the request and an error entry for the failure.
TEST(HTTPSenderTest, FallbackPolicySendsOnceAndRethrowsConnectError) {
    LogCapture log;
    HTTPSender sender(Loopback(RefusedPort()));
    EXPECT_THROW(sender.Send(Get("/x"), {}), ConnectError);
    const auto entries = log.ForChannel(kChannel);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].severity, debug);
    EXPECT_EQ(Text(entries[0]), "GET /x");
    EXPECT_EQ(entries[1].severity, error);
    // rfind with position 0 matches only at the start, so this is a prefix check on the failure
    // text.
    EXPECT_EQ(Text(entries[1]).rfind("Request GET /x failed: ", 0), 0u) << Text(entries[1]);
}

// An error status comes back as a response rather than an exception, its body is logged with the
// status, and the single connection shows it is not retried by default.
TEST(HTTPSenderTest, ErrorStatusIsReturnedAndLoggedAsFailure) {
    LogCapture log;
    Server server;
    server.SetReply({503, "Service Unavailable", {}, "busy"});
    HTTPSender sender(Loopback(server.Port()));
    EXPECT_EQ(sender.Send(Get("/x"), {}).result_int(), 503u);
    const auto entries = log.ForChannel(kChannel);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].severity, error);
    EXPECT_EQ(Text(entries[1]), "Request failed GET /x: 503\nbusy");
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

// AnswerYes(2) allows two retries: the failures before the last are warnings, each retry is
// traced, and only the last failure is an error.
TEST(HTTPSenderTest, ThreeAttemptsLogInOrder) {
    LogCapture log;
    HTTPSender sender(Loopback(RefusedPort()));
    sender.SetFallbackRetrySettings(AnswerYes(2));
    EXPECT_THROW(sender.Send(Get("/r"), {}), ConnectError);
    std::vector<std::pair<SeverityLevel, std::string>> seen;
    for (const auto& entry : log.ForChannel(kChannel)) {
        // Texts are cut to 22 characters because the rest holds the error text; the attempt
        // numbers are checked separately below.
        seen.emplace_back(entry.severity, Text(entry).substr(0, 22));
    }
    const std::vector<std::pair<SeverityLevel, std::string>> expected{
        {debug, "GET /r"},
        {warning, "Request GET /r failed:"},
        {trace, "Retrying GET /r (attem"},
        {warning, "Request GET /r failed:"},
        {trace, "Retrying GET /r (attem"},
        {error, "Request GET /r failed:"}};
    EXPECT_EQ(seen, expected);
    // Attempt numbers in the retry trace start at 0.
    EXPECT_TRUE(log.Contains("Retrying GET /r (attempt 0)"));
    EXPECT_TRUE(log.Contains("Retrying GET /r (attempt 1)"));
}

// The policy retries only connect errors; after one, the sender asks the location provider for a
// new address and sends there.
TEST(HTTPSenderTest, RetriedConnectErrorFollowsTheNewLocation) {
    Server server;
    HTTPSender sender(Loopback(RefusedPort()));
    int provided = 0;
    RetrySettings onConnectError;
    onConnectError.callback = [](const Error& e, std::size_t) { return e.GetType() == Error::ConnectError; };
    sender.SetFallbackRetrySettings(onConnectError).SetLocationProvider([&] {
        ++provided;
        return Loopback(server.Port());
    });
    EXPECT_EQ(sender.Send(Get(), {}).result_int(), 200u);
    // The provider is asked once, on the first failure.
    EXPECT_EQ(provided, 1);
    // The new location stays for later calls.
    EXPECT_EQ(sender.Send(Get(), {}).result_int(), 200u);
    EXPECT_EQ(provided, 1);
    // Two connections reach the server, one per successful Send.
    EXPECT_EQ(server.ConnectionCount(), 2u);
}

// A zero read timeout against a server that never answers gives an InternalTimeout; the retry
// reuses the same location, so the provider is never asked.
TEST(HTTPSenderTest, RetriedTimeoutKeepsLocationAndSession) {
    const TestConfig config("network:\n  read_timeout: 0\n");
    Server server;
    server.SetMode(Server::Mode::NeverAnswer);
    HTTPSender sender(Loopback(server.Port()));
    int provided = 0;
    sender.SetFallbackRetrySettings(AnswerYes(1)).SetLocationProvider([&] {
        ++provided;
        return Loopback(RefusedPort());
    });
    // EndsWithin stops the test from hanging if the timeout does not fire.
    EXPECT_THROW(EndsWithin(std::chrono::seconds(10), [&] { return sender.Send(Get(), {}); }), InternalTimeout);
    EXPECT_EQ(provided, 0);
    // The second connection to the same server shows the retry went to the original location.
    EXPECT_TRUE(server.WaitForConnections(2));
}

// A resolve error is thrown without consulting the policy, even though it would say yes five
// times.
TEST(HTTPSenderTest, ResolveErrorIsNotRetried) {
    std::atomic<int> calls{0};
    HTTPSender sender(HTTPServerLocation(UnresolvableHost(), 80, Protocol::Http));
    sender.SetFallbackRetrySettings(AnswerYes(5, &calls));
    EXPECT_THROW(sender.Send(Get(), {}), ResolveError);
    EXPECT_EQ(calls.load(), 0);
}

// The policy is asked even after a 200, so yes twice gives three sends; a policy that refuses 200
// logs success at debug level.
TEST(HTTPSenderTest, StatusRetryAndSuccessLog) {
    LogCapture log;
    Server server;
    HTTPSender sender(Loopback(server.Port()));
    // Yes for 200 twice: three sends in all.
    sender.SetFallbackRetrySettings(AnswerYes(2));
    EXPECT_EQ(sender.Send(Get("/s"), {}).result_int(), 200u);
    EXPECT_EQ(server.ConnectionCount(), 3u);
    EXPECT_TRUE(log.Contains("Request requires retry: GET /s: 200"));

    log.Clear();
    RetrySettings only503;
    only503.callback = [](const Error& e, std::size_t) { return e.Code() == 503; };
    sender.SetFallbackRetrySettings(only503);
    EXPECT_EQ(sender.Send(Get("/s"), {}).result_int(), 200u);
    // The count rises from 3 to 4 because only503 says no to a 200, so no retry is made.
    EXPECT_EQ(server.ConnectionCount(), 4u);
    const auto entries = log.ForChannel(kChannel);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].severity, debug);
    EXPECT_EQ(Text(entries[1]), "Request succeeded GET /s: 200");
}

// A per-request policy is used instead of the fallback, whose callback is never asked.
TEST(HTTPSenderTest, PerRequestPolicyReplacesTheFallback) {
    Server server;
    server.SetReply({503, "Service Unavailable", {}, ""});
    HTTPSender sender(Loopback(server.Port()));
    std::atomic<int> fallbackCalls{0};
    sender.SetFallbackRetrySettings(AnswerYes(5, &fallbackCalls));

    SendRequestParams params;
    params.retrySettings = AnswerYes(5);
    // With HTTPError removed from the retryable set, the 503 is returned at once and the
    // yes-answering callback is not reached.
    params.retrySettings->retryable.erase(Error::HTTPError);
    EXPECT_EQ(sender.Send(Get(), params).result_int(), 503u);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_EQ(fallbackCalls.load(), 0);

    // With the default retryable set, AnswerYes(1) gives one retry: two more connections, bringing
    // the total from 1 to 3.
    params.retrySettings = AnswerYes(1);
    EXPECT_EQ(sender.Send(Get(), params).result_int(), 503u);
    EXPECT_EQ(server.ConnectionCount(), 3u);
    EXPECT_EQ(fallbackCalls.load(), 0);
}

// Runs once with proxy updates disallowed and once with them allowed; the provider always names a
// proxy that refuses connections.
TEST(HTTPSenderTest, ProxyProviderConsultedPerSessionAndOnProxyFailure) {
    for (const bool allowUpdate : {false, true}) {
        LogCapture log;
        Server server;
        HTTPSender sender(Loopback(server.Port()));
        std::vector<bool> asked;
        const std::uint16_t deadProxy = RefusedPort();
        sender.SetFallbackRetrySettings(AnswerYes(1));
        sender.SetProxySettingsProvider({[&](bool update) {
                                             asked.push_back(update);
                                             ProxySettings settings;
                                             settings.http = ProxySettings::Components("127.0.0.1:" +
                                                                                       std::to_string(deadProxy));
                                             return settings;
                                         },
                                         allowUpdate});
        // The failed proxy connection surfaces as ProxyServerConnectError even with one retry
        // allowed.
        EXPECT_THROW(sender.Send(Get(), {}), ProxyServerConnectError);
        // The first query asks for settings without an update; only when updates are allowed is
        // the provider asked again with update=true after the proxy fails.
        EXPECT_EQ(asked, (allowUpdate ? std::vector<bool>{false, true} : std::vector<bool>{false}));
        EXPECT_EQ(log.Contains("Updating proxy settings"), allowUpdate);
    }
}

// Eight threads share one sender; distinct targets let the server's record show that each request
// arrived exactly once.
TEST(HTTPSenderTest, EightConcurrentSends) {
    Server server;
    HTTPSender sender(Loopback(server.Port()));
    std::vector<std::future<unsigned>> results;
    for (int i = 0; i < 8; ++i) {
        results.push_back(std::async(std::launch::async, [&sender, i] {
            return sender.Send(PostJson("/c/" + std::to_string(i), "{}"), {}).result_int();
        }));
    }
    for (auto& result : results) {
        EXPECT_EQ(result.get(), 200u);
    }
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 8u);
    std::set<std::string> targets;
    for (const auto& request : seen) {
        targets.insert(request.target);
    }
    // Eight distinct targets among eight requests means none was lost or duplicated.
    EXPECT_EQ(targets.size(), 8u);
}

// An exchange sent under a cancel scope ends as soon as its signal fires,
// without the retries its policy would allow, and the signal refuses later
// exchanges without connecting. Exchanges outside the scope are not touched.
TEST(HTTPSenderTest, CancelSignalEndsTheExchangesOfItsScope) {
    // The held server never answers, so the exchange is still waiting on the read when the signal
    // fires; the free server answers normally.
    Server held;
    held.SetMode(Server::Mode::NeverAnswer);
    Server free;
    HTTPSender sender(Loopback(held.Port()));
    std::atomic<int> retries{0};
    SendRequestParams params;
    params.retrySettings = AnswerYes(5, &retries);
    const auto signal = std::make_shared<CancelSignal>();
    // Returns true only if the send ended as an aborted IO error; a response or any other error
    // yields false.
    const auto sendInScope = [&](const std::string& target) {
        const CancelScope scope(signal);
        try {
            sender.Send(Get(target), params);
        } catch (const Error& e) {
            return e.GetType() == Error::IOError && e.ErrorCode() == boost::asio::error::operation_aborted;
        }
        return false;
    };
    auto poll = std::async(std::launch::async, sendInScope, "/poll");
    // Waiting until the server has the request makes the cancel land during the read rather than
    // the connect.
    ASSERT_TRUE(held.WaitForRequests(1));

    const auto cancelledAt = std::chrono::steady_clock::now();
    signal->Cancel();
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Under one second, well before any read deadline, so the cancel itself ended the exchange.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(1));
    EXPECT_TRUE(poll.get()) << "ends as an aborted operation";
    // The policy was never asked, so cancellation is not treated as a retryable failure.
    EXPECT_EQ(retries, 0);

    // The already-fired signal aborts a new send in its scope, and the connection count staying at
    // 1 shows no connection was made.
    EXPECT_TRUE(sendInScope("/later"));
    EXPECT_EQ(held.ConnectionCount(), 1u);
    EXPECT_EQ(retries, 0);
    // A sender used outside any scope, with the same params, is unaffected by the fired signal.
    EXPECT_EQ(HTTPSender(Loopback(free.Port())).Send(Get("/elsewhere"), params).result_int(), 200u);
}

// The request password, the response token and the proxy password must be kept out of every log
// line, while ordinary fields such as the user name are still logged.
TEST(HTTPSenderTest, SecretsNeverReachTheLog) {
    LogCapture log;
    Server server;
    server.SetReply({200, "OK", {}, R"({"access_token":"RESP-SECRET","proxy":{"http":"u:PROXY-PW@p:1"}})"});
    HTTPSender sender(Loopback(server.Port()));
    sender.Send(PostJson("/login", R"({"user":"bob","password":"REQ-SECRET"})"), {});
    const std::string all = log.AllText();
    EXPECT_EQ(all.find("REQ-SECRET"), std::string::npos) << all;
    EXPECT_EQ(all.find("RESP-SECRET"), std::string::npos) << all;
    EXPECT_EQ(all.find("PROXY-PW"), std::string::npos) << all;
    EXPECT_NE(all.find("\"user\":\"bob\""), std::string::npos) << all;
}

// A CR, LF or NUL anywhere in the request head would let the caller's text
// add header lines of its own; the request is refused before any connection
// and the policy is never asked about it.
struct InjectionCase {
    // Case name; the instantiation below uses it as the test name.
    const char* name;
    std::string target;
    std::string fieldName;
    std::string fieldValue;
};

// Runs RefusedBeforeAnyConnection once for each injection case.
class HeaderInjectionTest : public ::testing::TestWithParam<InjectionCase> {};

TEST_P(HeaderInjectionTest, RefusedBeforeAnyConnection) {
    const InjectionCase& c = GetParam();
    Server server;
    HTTPSender sender(Loopback(server.Port()));
    auto request = Get(c.target);
    request.insert(c.fieldName, c.fieldValue);
    std::atomic<int> asked{0};
    SendRequestParams params;
    params.retrySettings = AnswerYes(5, &asked);
    // IO and connect errors are made retryable, so if the refusal surfaced as either of them, the
    // counter would rise.
    params.retrySettings->retryable.insert(Error::IOError);
    params.retrySettings->retryable.insert(Error::ConnectError);
    // The refusal is a std::invalid_argument rather than a network Error.
    EXPECT_THROW(sender.Send(request, params), std::invalid_argument);
    EXPECT_EQ(asked.load(), 0);
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

// Covers CR, LF and NUL in the target, a field value and a field name; the NUL cases pass explicit
// lengths so the byte is kept in the string.
INSTANTIATE_TEST_SUITE_P(
    Texts, HeaderInjectionTest,
    ::testing::Values(InjectionCase{"TargetLf", "/x\nX-Smuggled: yes", "X-A", "1"},
                      InjectionCase{"TargetCrOnly", "/x\rX-Smuggled: yes", "X-A", "1"},
                      InjectionCase{"TargetNulOnly", std::string("/x\0y", 4), "X-A", "1"},
                      InjectionCase{"ValueCrLf", "/x", "X-A", "1\r\nX-Smuggled: yes"},
                      InjectionCase{"ValueCrOnly", "/x", "X-A", "1\rX-Smuggled: yes"},
                      InjectionCase{"ValueLfOnly", "/x", "X-A", "1\nX-Smuggled: yes"},
                      InjectionCase{"ValueNulOnly", "/x", "X-A", std::string("1\0y", 3)},
                      InjectionCase{"NameCrLf", "/x", "X-A\r\nX-Smuggled", "yes"},
                      InjectionCase{"NameCrOnly", "/x", "X-A\rX-Smuggled", "yes"},
                      InjectionCase{"NameNulOnly", "/x", std::string("X-A\0B", 5), "yes"}),
    [](const ::testing::TestParamInfo<InjectionCase>& info) { return std::string(info.param.name); });

// Checks that a buffer_body request, whose body points at caller memory, is sent whole through the
// same Send.
TEST(HTTPSenderTest, BufferRequestsAreSent) {
    Server server;
    HTTPSender sender(Loopback(server.Port()));
    char payload[] = "chunk";
    // Version 11 is HTTP/1.1 in Beast's numbering.
    http::request<http::buffer_body> request{http::verb::put, "/upload", 11};
    request.body().data = payload;
    // Five bytes excludes the array's terminating NUL; more=false marks this buffer as the whole
    // body.
    request.body().size = 5;
    request.body().more = false;
    request.content_length(5);
    EXPECT_EQ(sender.Send(request, {}).result_int(), 200u);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ(server.Requests()[0].body, "chunk");
}

}  // namespace
}  // namespace Zembrix::Kzp::Net
