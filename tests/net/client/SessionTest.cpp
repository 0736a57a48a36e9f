/*
 * Exercises HTTPClientSession directly against HttpTestServer: a single request is sent exactly as
 * the caller built it, and an error status comes back as a response. Each Send opens its own
 * connection, so leftover bytes never carry over. TestConfig sets the read deadline for a test,
 * and SetBodyLimit or the default limit refuses oversized bodies as an IOError. Silent or failed
 * reads end at the deadline as InternalTimeout. Cancel aborts a blocked exchange from another
 * thread. The buffer and dynamic body variants are checked as well.
 */
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "ClientTestUtil.h"
#include "HttpTestServer.h"
#include "net/Error.h"
#include "net/HTTPClientSession.h"

namespace Zembrix::Kzp::Net {
namespace {

using namespace Test;
using Server = Kzp::Test::HttpTestServer;

// Config text that sets a one-second read deadline, so deadline tests finish quickly.
const char* const kOneSecondRead = "network:\n  read_timeout: 1\n";

// A 500 status is returned as a response with its headers and body, not thrown.
TEST(ClientSessionTest, ReturnsErrorStatusAndSendsRequestAsBuilt) {
    Server server;
    server.SetReply({500, "Internal Server Error", {{"X-A", "1"}}, "broken"});
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    auto request = PostJson("/api/x?y=1", R"({"a":1})");
    const auto response = session.Send(request);
    EXPECT_EQ(response.result_int(), 500u);
    EXPECT_EQ(response.body(), "broken");
    EXPECT_EQ(response["X-A"], "1");

    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/x?y=1");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    // Nothing is added to what the caller built.
    EXPECT_FALSE(seen[0].HasHeader("Host"));
    EXPECT_FALSE(seen[0].HasHeader("Connection"));
}

// Two sends on one session give two server connections, so no connection is reused.
TEST(ClientSessionTest, EverySendOpensItsOwnConnection) {
    Server server;
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    EXPECT_EQ(session.Send(Get()).result_int(), 200u);
    EXPECT_EQ(session.Send(Get()).result_int(), 200u);
    EXPECT_EQ(server.ConnectionCount(), 2u);
}

// Covers an IPv6 literal and a host name that needs resolving.
TEST(ClientSessionTest, IPv6LoopbackAndLocalhostName) {
    Server server6("::1");
    HTTPClientSession session6("::1", server6.Port(), Protocol::Http, "");
    EXPECT_EQ(session6.Send(Get()).result_int(), 200u);

    Server server4;
    HTTPClientSession byName("localhost", server4.Port(), Protocol::Http, "");
    EXPECT_EQ(byName.Send(Get()).result_int(), 200u);
}

// A 12 MiB body is within the default limit.
TEST(ClientSessionTest, LargeBodyIsAccepted) {
    Server server;
    const std::string big(12 * 1024 * 1024, 'z');
    server.SetReply({200, "OK", {}, big});
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    const auto response = session.Send(Get());
    EXPECT_EQ(response.body().size(), big.size());
}

// A 64 KiB body over a 1024-byte limit fails as a body_limit IO error instead of waiting for the
// read deadline.
TEST(ClientSessionTest, BodyOverTheLimitFailsTheExchange) {
    Server server;
    server.SetReply({200, "OK", {}, std::string(64 * 1024, 'z')});
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    session.SetBodyLimit(1024);
    const auto start = std::chrono::steady_clock::now();
    try {
        // The default read deadline is 240 s: only ending at once passes this.
        EndsWithin(std::chrono::seconds(5), [&] { return session.Send(Get()); });
        FAIL() << "a body over the limit was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.GetType(), Error::IOError);
        EXPECT_EQ(e.ErrorCode(), boost::beast::http::error::body_limit);
    }
    // The default read deadline is 240 s: only ending at once passes this.
    EXPECT_LT(SecondsSince(start), 5.0);
    // A limit equal to the body size, 65536 bytes, accepts it, so the limit is inclusive.
    session.SetBodyLimit(64 * 1024);
    EXPECT_EQ(session.Send(Get()).body().size(), 64u * 1024u);
}

// Raw response text; each case's framing announces a body one byte over the default limit.
struct DefaultLimitCase {
    const char* name;
    std::string reply;
};

// Prints only the case name, so gtest does not dump the raw reply.
void PrintTo(const DefaultLimitCase& c, std::ostream* out) { *out << c.name; }

class DefaultBodyLimitTest : public ::testing::TestWithParam<DefaultLimitCase> {};

// Without a limit of the caller's, a body announced one byte over the default
// fails the exchange as soon as its size is known.
TEST_P(DefaultBodyLimitTest, BodyJustOverTheDefaultFailsTheExchange) {
    // A body that is not refused ends at this deadline, not the default 240 s.
    const TestConfig config("network:\n  read_timeout: 5\n");
    // Only four body bytes follow the announced size, so a refusal within the deadline must come
    // from the size alone.
    Server server;
    server.SetRawReply(GetParam().reply);
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    const auto start = std::chrono::steady_clock::now();
    try {
        EndsWithin(std::chrono::seconds(30), [&] { return session.Send(Get()); });
        FAIL() << "a body over the default limit was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.GetType(), Error::IOError);
        EXPECT_EQ(e.ErrorCode(), boost::beast::http::error::body_limit);
    }
    // Under the five-second deadline, which shows the refusal came from the announced size rather
    // than the timeout.
    EXPECT_LT(SecondsSince(start), 5.0);
}

// Chunked framing gives chunk sizes in hexadecimal: for example, 255 becomes "ff".
std::string HexSize(std::uint64_t size) {
    std::ostringstream text;
    text << std::hex << size;
    return text.str();
}

// One case announces the size through Content-Length and the other through a chunk header.
INSTANTIATE_TEST_SUITE_P(
    Framings, DefaultBodyLimitTest,
    ::testing::Values(DefaultLimitCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                            std::to_string(kDefaultResponseBodyLimit + 1) +
                                                            "\r\n\r\nsome"},
                      DefaultLimitCase{"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                      HexSize(kDefaultResponseBodyLimit + 1) + "\r\nsome"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply that arrives in pieces with 1 ms pauses is still read completely.
TEST(ClientSessionTest, SlowlyDribbledResponseIsReadWhole) {
    Server server;
    server.SetMode(Server::Mode::Dribble);
    server.SetDribbleDelay(std::chrono::milliseconds(1));
    server.SetReply({202, "Accepted", {}, "slow body"});
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    const auto response = session.Send(Get());
    EXPECT_EQ(response.result_int(), 202u);
    EXPECT_EQ(response.body(), "slow body");
}

TEST(ClientSessionTest, LeftoverBytesOfEarlierExchangeNeverReachTheNext) {
    Server server;
    // The first answer carries a second, unrequested response behind it.
    server.SetRawReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                       "HTTP/1.1 404 Stale\r\nContent-Length: 5\r\n\r\nstale");
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    // Only the first response is returned; its trailing bytes belong to a connection that the next
    // Send does not reuse.
    EXPECT_EQ(session.Send(Get()).body(), "ok");
    server.SetRawReply("HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nfresh");
    const auto second = session.Send(Get());
    // The second Send gets the fresh reply, not the stale 404 left behind earlier.
    EXPECT_EQ(second.result_int(), 201u);
    EXPECT_EQ(second.body(), "fresh");
}

// A refused connection is a ConnectError carrying ECONNREFUSED, and the session can still be
// destroyed afterwards.
TEST(ClientSessionTest, RefusedConnectionThenDestroy) {
    auto session = std::make_unique<HTTPClientSession>("127.0.0.1", RefusedPort(), Protocol::Http, "");
    try {
        session->Send(Get());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.GetType(), Error::ConnectError);
        EXPECT_EQ(e.Code(), ECONNREFUSED);
    }
    session.reset();
}

TEST(ClientSessionTest, UnresolvableHostIsResolveError) {
    HTTPClientSession session(UnresolvableHost(), 80, Protocol::Http, "");
    try {
        session.Send(Get());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.GetType(), Error::ResolveError);
    }
}

struct ReadFailureCase {
    const char* name;
    Server::Mode mode;
};

// Each server mode makes the read fail or go silent.
class ReadDeadlineTest : public ::testing::TestWithParam<ReadFailureCase> {};

// A failed or silent read ends at the read deadline, never at once and never
// as a response.
TEST_P(ReadDeadlineTest, EndsWithInternalTimeoutAtTheReadDeadline) {
    // A one-second deadline keeps these cases short; the bounds below allow for timer slack on
    // either side.
    const TestConfig config(kOneSecondRead);
    Server server;
    server.SetMode(GetParam().mode);
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    const auto start = std::chrono::steady_clock::now();
    try {
        EndsWithin(std::chrono::seconds(10), [&] { return session.Send(Get()); });
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.GetType(), Error::InternalTimeout);
        // The timeout carries ETIMEDOUT as its code.
        EXPECT_EQ(e.Code(), ETIMEDOUT);
    }
    const double elapsed = SecondsSince(start);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadDeadlineTest,
                         ::testing::Values(ReadFailureCase{"NeverAnswers", Server::Mode::NeverAnswer},
                                           ReadFailureCase{"ClosesWithoutAnswer", Server::Mode::CloseWithoutAnswer},
                                           ReadFailureCase{"Resets", Server::Mode::Reset},
                                           ReadFailureCase{"OversizedHeader", Server::Mode::OversizedHeader}),
                         [](const auto& info) { return std::string(info.param.name); });

// A zero read deadline ends the exchange right after the write, well under the 0.9 s lower bound
// used above.
TEST(ClientSessionTest, ZeroReadTimeoutFailsRightAfterTheWrite) {
    const TestConfig config("network:\n  read_timeout: 0\n");
    Server server;
    server.SetMode(Server::Mode::NeverAnswer);
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(EndsWithin(std::chrono::seconds(5), [&] { return session.Send(Get()); }), InternalTimeout);
    EXPECT_LT(SecondsSince(start), 0.9);
}

// Asserts that the call fails as an aborted IO error rather than returning or failing in some
// other way.
void ExpectAborted(const std::function<void()>& send) {
    try {
        send();
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.GetType(), Error::IOError);
        EXPECT_EQ(e.ErrorCode(), boost::asio::error::operation_aborted);
    }
}

TEST(ClientSessionCancelTest, CancelDuringReadEndsSendAtOnce) {
    Server server;  // default read deadline of 240 s: only the cancel can end this
    server.SetMode(Server::Mode::NeverAnswer);
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    auto result = std::async(std::launch::async, [&] { ExpectAborted([&] { session.Send(Get()); }); });
    // The request has reached the server, so the cancel interrupts the read.
    ASSERT_TRUE(server.WaitForRequests(1));
    const auto start = std::chrono::steady_clock::now();
    session.Cancel();
    AwaitEnd(result, std::chrono::seconds(5), "the cancelled exchange");
    result.get();
    EXPECT_LT(SecondsSince(start), 2.0);
}

// A cancel before any send makes the next send fail as aborted without opening a connection.
TEST(ClientSessionCancelTest, CancelledSessionServesNoFurtherSend) {
    Server server;
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    session.Cancel();
    ExpectAborted([&] { session.Send(Get()); });
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

// A cancel after a completed exchange leaves the earlier response intact, and a later send still
// succeeds.
TEST(ClientSessionCancelTest, CancelAfterCompleteResponseChangesNothing) {
    Server server;
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    const auto response = session.Send(Get());
    session.Cancel();
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(session.Send(Get()).result_int(), 200u);
}

// Twenty rounds cancel after 0, 5, … 95 ms, hitting different phases of a slow exchange; either a
// full 200 or an abort is accepted, and the session is destroyed each round.
TEST(ClientSessionCancelTest, ManyCancelsRacingExchangesNeitherHangNorLeak) {
    Server server;
    server.SetMode(Server::Mode::Dribble);
    server.SetDribbleDelay(std::chrono::milliseconds(1));
    server.SetReply({200, "OK", {}, std::string(200, 'b')});
    for (int i = 0; i < 20; ++i) {
        auto session = std::make_unique<HTTPClientSession>("127.0.0.1", server.Port(), Protocol::Http, "");
        auto result = std::async(std::launch::async, [&] {
            try {
                return session->Send(Get()).result_int() == 200u;
            } catch (const Error& e) {
                return e.GetType() == Error::IOError && e.ErrorCode() == boost::asio::error::operation_aborted;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 5));
        session->Cancel();
        AwaitEnd(result, std::chrono::seconds(5), "the cancelled exchange");
        EXPECT_TRUE(result.get());
        session.reset();
    }
}

// The buffer-body session sends caller memory, and the dynamic-body session returns the body as a
// buffer sequence.
TEST(ClientSessionTest, BufferAndDynamicBodySessions) {
    Server server;
    server.SetReply({200, "OK", {}, "multi"});
    {
        HTTPBufferClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
        char payload[] = "raw-bytes";
        http::request<http::buffer_body> request{http::verb::put, "/upload", 11};
        request.body().data = payload;
        // sizeof payload minus one excludes the terminating NUL, so nine bytes are sent.
        request.body().size = sizeof payload - 1;
        request.body().more = false;
        request.content_length(sizeof payload - 1);
        EXPECT_EQ(session.Send(std::move(request)).body(), "multi");
    }
    {
        HTTPDynamicClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
        const auto response = session.Send(Get("/crl"));
        EXPECT_EQ(boost::beast::buffers_to_string(response.body().data()), "multi");
    }
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    // The PUT is the first recorded request because the two blocks run in order.
    EXPECT_EQ(seen[0].body, "raw-bytes");
}

}  // namespace
}  // namespace Zembrix::Kzp::Net
