#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "ClientTestUtil.h"
#include "HttpTestServer.h"
#include "net/HTTPHelpers.h"

namespace Zembrix::Kzp::Net {
namespace {

using namespace Test;
using Server = Kzp::Test::HttpTestServer;

TEST(MakeRequestTest, EmptyBodyAndTokenGiveOnlyHost) {
    const auto request = MakeRequest(http::verb::get, "core.local", "/a", "", "");
    EXPECT_EQ(request->version(), 11u);
    EXPECT_EQ((*request)[http::field::host], "core.local");
    EXPECT_EQ(request->count(http::field::content_type), 0u);
    EXPECT_EQ(request->count(http::field::authorization), 0u);
    EXPECT_EQ(request->count(http::field::content_length), 0u);
}

TEST(MakeRequestTest, PayloadFieldsFollowTheBody) {
    const auto emptyPost = MakeRequest(http::verb::post, "h", "/a", "", "");
    EXPECT_EQ((*emptyPost)[http::field::content_length], "0");
    EXPECT_EQ(emptyPost->count(http::field::content_type), 0u);

    const auto withBody = MakeRequest(http::verb::put, "h", "/a", R"({"k":"v"})", "tok");
    EXPECT_EQ((*withBody)[http::field::content_type], "application/json");
    EXPECT_EQ((*withBody)[http::field::content_length], "9");
    EXPECT_EQ((*withBody)[http::field::authorization], "Bearer tok");
}

TEST(MakeRequestTest, TargetIsUrlEncodedKeepingSeparators) {
    const auto request = MakeRequest(http::verb::get, "h", "/p a/x?q=a b&t=~%", "", "");
    EXPECT_EQ(request->target(), "/p%20a/x?q=a%20b&t=%7E%25");
}

TEST(MakeRequestTest, RefusedInputs) {
    try {
        MakeRequest(http::verb::unknown, "h", "/", "", "");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown method");
    }
    EXPECT_THROW(MakeRequest(http::verb::trace, "h", "/", "body", ""), std::invalid_argument);
    EXPECT_THROW(MakeRequest(http::verb::get, "h\r\nX-Evil: 1", "/", "", ""), std::invalid_argument);
    EXPECT_THROW(MakeRequest(http::verb::get, "h", "/", "", "tok\nX: y"), std::invalid_argument);
    EXPECT_THROW(MakeRequest(http::verb::get, "h", "/", "", std::string("t\0k", 3)), std::invalid_argument);
    // Each forbidden character on its own.
    EXPECT_THROW(MakeRequest(http::verb::get, "h\rX-Evil: 1", "/", "", ""), std::invalid_argument);
    EXPECT_THROW(MakeRequest(http::verb::get, std::string("h\0x", 3), "/", "", ""), std::invalid_argument);
    EXPECT_THROW(MakeRequest(http::verb::get, "h", "/", "", "tok\rX: y"), std::invalid_argument);
}

TEST(CheckConnectionTest, TrueOnlyWhereSomethingListens) {
    Server server;
    EXPECT_TRUE(CheckConnection("127.0.0.1", server.Port()));
    EXPECT_TRUE(CheckConnection("localhost", server.Port()));
    EXPECT_TRUE(server.WaitForConnections(2));
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(CheckConnection("127.0.0.1", RefusedPort()));
    EXPECT_FALSE(CheckConnection(UnresolvableHost(), 80));
}

TEST(SendSyncTest, VerbFormSendsHostTokenAndBody) {
    Server server;
    server.SetReply({500, "Internal Server Error", {}, "bad"});
    const auto response = SendSync(http::verb::post, "127.0.0.1", server.Port(), "/v", "TOKEN", R"({"b":1})");
    EXPECT_EQ(response.result_int(), 500u);
    EXPECT_EQ(response.body(), "bad");
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1");
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer TOKEN");
    EXPECT_EQ(seen[0].body, R"({"b":1})");
}

TEST(SendSyncTest, NumericAddressesOnly) {
    Server server4;
    Server server6("::1");
    EXPECT_EQ(SendSync(http::verb::get, "::1", server6.Port(), "/", "", "").result_int(), 200u);
    EXPECT_EQ(SendSync(http::verb::get, "127.0.0.1", server4.Port(), "/", "", "").result_int(), 200u);
    try {
        SendSync(http::verb::get, "localhost", server4.Port(), "/", "", "");
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::invalid_argument);
    }
    EXPECT_THROW(SendSync(http::verb::get, "127.0.0.1", RefusedPort(), "/", "", ""), boost::system::system_error);
}

TEST(SendSyncTest, LineBreaksInABuiltRequestAreRefusedBeforeConnecting) {
    Server server;
    for (const std::string& value : {std::string("a\rX: 1"), std::string("a\nX: 1"), std::string("a\0b", 3)}) {
        auto request = MakeRequest(http::verb::get, "127.0.0.1", "/", "", "");
        request->set("X-A", value);
        EXPECT_THROW(SendSync(*request, "127.0.0.1", server.Port()), std::invalid_argument);
    }
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST(SendSyncTest, ParserLimitsFailTheExchange) {
    Server server;
    server.SetMode(Server::Mode::OversizedHeader);
    EXPECT_THROW(SendSync(http::verb::get, "127.0.0.1", server.Port(), "/", "", ""), boost::system::system_error);

    Server bigBody;
    bigBody.SetReply({200, "OK", {}, std::string(8 * 1024 * 1024 + 1, 'x')});
    try {
        SendSync(http::verb::get, "127.0.0.1", bigBody.Port(), "/", "", "");
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), http::error::body_limit);
    }
}

}  // namespace
}  // namespace Zembrix::Kzp::Net
