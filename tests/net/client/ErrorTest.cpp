#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/Error.h"
#include "net/RetrySettings.h"

namespace Zembrix::Kzp::Net {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

const error_code kTimedOut = make_error_code(boost::system::errc::timed_out);
const error_code kRefused = make_error_code(boost::system::errc::connection_refused);

StringResponse Response(unsigned status, const std::string& reason = "") {
    StringResponse response;
    response.result(status);
    if (!reason.empty()) {
        response.reason(reason);
    }
    return response;
}

TEST(RetrySettingsTest, DefaultPolicyNeverRetries) {
    const RetrySettings settings;
    EXPECT_FALSE(settings.IsRetryAllowed(ConnectError(kRefused), 0));
    EXPECT_FALSE(settings.IsRetryAllowed(HTTPError(Response(503)), 0));
}

struct RetryCase {
    const char* name;
    Error::Type kind;
    bool retried;
};

class RetryDecisionTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryDecisionTest, DefaultSetDecidesBeforeTheCallback) {
    const auto& c = GetParam();
    int calls = 0;
    RetrySettings settings;
    settings.callback = [&](const Error&, std::size_t) {
        ++calls;
        return true;
    };
    const StringResponse response = Response(503);
    const HTTPError httpError(response);
    const Error plain(kRefused, c.kind);
    const Error& error = c.kind == Error::HTTPError ? static_cast<const Error&>(httpError) : plain;
    EXPECT_EQ(settings.IsRetryAllowed(error, 0), c.retried);
    EXPECT_EQ(calls, c.retried ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RetryDecisionTest,
                         ::testing::Values(RetryCase{"IOError", Error::IOError, false},
                                           RetryCase{"Resolve", Error::ResolveError, false},
                                           RetryCase{"Connect", Error::ConnectError, true},
                                           RetryCase{"ProxyServer", Error::ProxyServerConnectError, true},
                                           RetryCase{"ProxyEndpoint", Error::ProxyEndpointConnectError, true},
                                           RetryCase{"Handshake", Error::HandshakeError, false},
                                           RetryCase{"Timeout", Error::InternalTimeout, true},
                                           RetryCase{"Http", Error::HTTPError, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RetrySettingsTest, CallbackSeesErrorAndZeroBasedAttempt) {
    std::vector<std::pair<int, std::size_t>> seen;
    RetrySettings settings;
    settings.callback = [&](const Error& e, std::size_t attempt) {
        seen.emplace_back(e.Code(), attempt);
        return attempt < 1;
    };
    EXPECT_TRUE(settings.IsRetryAllowed(InternalTimeout(kTimedOut), 0));
    EXPECT_FALSE(settings.IsRetryAllowed(HTTPError(Response(429)), 1));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(110, std::size_t{0}));
    EXPECT_EQ(seen[1], std::make_pair(429, std::size_t{1}));
}

TEST(RetrySettingsTest, CallbackExceptionReachesTheCaller) {
    RetrySettings settings;
    settings.callback = [](const Error&, std::size_t) -> bool { throw std::runtime_error("stop"); };
    EXPECT_THROW(settings.IsRetryAllowed(ConnectError(kRefused), 0), std::runtime_error);
}

struct HttpErrorCase {
    const char* name;
    unsigned status;
    const char* reason;
    const char* text;
};

class HTTPErrorTextTest : public ::testing::TestWithParam<HttpErrorCase> {};

TEST_P(HTTPErrorTextTest, TextIsReasonPhraseOrStandardOne) {
    const auto& c = GetParam();
    const HTTPError error(Response(c.status, c.reason));
    EXPECT_STREQ(error.what(), c.text);
    EXPECT_EQ(error.Code(), static_cast<int>(c.status));
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.GetType(), Error::HTTPError);
    EXPECT_FALSE(error.ErrorCode());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HTTPErrorTextTest,
    ::testing::Values(HttpErrorCase{"StandardReason", 503, "", "Service Unavailable"},
                      HttpErrorCase{"OwnReasonWins", 503, "Try Later", "Try Later"},
                      HttpErrorCase{"OwnReasonOnSuccess", 200, "Fine", "Fine"},
                      HttpErrorCase{"UnknownStatus", 799, "", "<unknown-status>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HTTPErrorTest, CopiesBodyAndKeepsLastValuePerExactName) {
    StringResponse response = Response(409);
    response.body() = "{\"x\":1}";
    response.insert("Set-Cookie", "a=1");
    response.insert("Set-Cookie", "b=2");
    response.insert("x-trace", "lower");
    response.insert("X-Trace", "upper");
    const HTTPError error(response);
    const HTTPError copy = error;
    EXPECT_EQ(copy.body, "{\"x\":1}");
    EXPECT_EQ(copy.headers.size(), 3u);
    EXPECT_EQ(copy.headers.at("Set-Cookie"), "b=2");
    EXPECT_EQ(copy.headers.at("x-trace"), "lower");
    EXPECT_EQ(copy.headers.at("X-Trace"), "upper");
}

TEST(ErrorTest, KindsCarryTheirCodeAndMessage) {
    const InternalTimeout timeout(kTimedOut);
    EXPECT_EQ(timeout.Code(), 110);
    EXPECT_EQ(timeout.GetType(), Error::InternalTimeout);
    EXPECT_EQ(std::string(timeout.what()), kTimedOut.message());

    try {
        throw ProxyEndpointConnectError(make_error_code(boost::system::errc::operation_not_permitted));
    } catch (const Error& e) {
        EXPECT_EQ(e.GetType(), Error::ProxyEndpointConnectError);
        EXPECT_EQ(e.Code(), 1);
    }
}

TEST(DefaultRetryableHttpCodesTest, OneSharedSetOfTransientStatuses) {
    const auto& first = DefaultRetryableHttpCodes();
    EXPECT_EQ(&first, &DefaultRetryableHttpCodes());
    EXPECT_EQ(first, (std::unordered_set<int>{409, 429, 500, 502, 503, 504}));
    EXPECT_EQ(first.count(501), 0u);
}

}  // namespace
}  // namespace Zembrix::Kzp::Net
