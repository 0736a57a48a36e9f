/*
 * Drives HTTPSession over real loopback connections, using TestServer and Client from the test
 * support. It covers keep-alive, pipelining, responses that end the connection, unreadable or
 * oversized requests, heads and bodies at the size limits, a peer reset during a write, and
 * stopping with idle connections. Each test writes raw bytes through Client and checks three
 * things: the bytes that come back, the records logged on the "HTTPSession" channel, and what the
 * handler was called with. Handlers run on the listener's worker threads, so any state they share
 * with the test thread is locked or atomic.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "ServerTestSupport.h"
#include "net/HTTPSession.h"
#include "net/TCPListener.h"

namespace Zembrix::Kzp::Test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Remembers the targets it was called with, in order.
struct RecordingHandler {
    // The list sits behind shared_ptr because TestServer copies the handler into every session,
    // and every copy must append to the one list the test reads. The lock is needed because
    // sessions call in from worker threads.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> targets = std::make_shared<std::vector<std::string>>();

    Response operator()(Request request) const {
        std::lock_guard lock(*mutex);
        targets->emplace_back(request.target());
        return EchoTarget(request);
    }
    // Returns a copy taken under the lock, so the caller never reads while a worker appends.
    std::vector<std::string> Targets() const {
        std::lock_guard lock(*mutex);
        return *targets;
    }
};

// An orderly close shows up as eof, and an abortive one as connection_reset. A server that closes
// with request bytes still unread may produce the latter, so tests accept either.
bool EndedByPeer(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST(HTTPSession, KeepAliveServesTwoRequestsOnOneConnection) {
    RecordingHandler handler;
    TestServer server(handler);
    Client client(server.Port());

    // One Client, so both requests share one TCP connection; keep_alive on each reply shows the
    // session did not mark it for closing.
    for (const std::string target : {"/one", "/two"}) {
        client.Send(GetRequest(target));
        Response response;
        ASSERT_FALSE(client.Read(response));
        EXPECT_EQ(response.body(), target);
        EXPECT_TRUE(response.keep_alive());
    }
    EXPECT_EQ(handler.Targets(), (std::vector<std::string>{"/one", "/two"}));
}

TEST(HTTPSession, PipelinedRequestsAreAnsweredInOrder) {
    RecordingHandler handler;
    TestServer server(handler);
    Client client(server.Port());

    // All four requests go out in one write before any reply is read. The session must split them
    // from its buffer, using Content-Length: 4 to find the end of the POST body, and answer them
    // in order.
    client.Send(GetRequest("/1") + GetRequest("/2") + "POST /3 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody" +
                GetRequest("/4"));
    for (const std::string target : {"/1", "/2", "/3", "/4"}) {
        Response response;
        ASSERT_FALSE(client.Read(response));
        EXPECT_EQ(response.body(), target);
    }
    EXPECT_EQ(handler.Targets(), (std::vector<std::string>{"/1", "/2", "/3", "/4"}));
}

// expectedStart must be a prefix of everything received before the close, and expectedEnd must be
// its suffix.
struct ClosingCase {
    const char* name;
    std::string request;
    Net::RequestHandler handler;
    std::string expectedStart;
    std::string expectedEnd;
};

// gtest prints parameters through PrintTo, so failures show the case name instead of a dump of its
// bytes.
void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.name; }

class ResponseThatEndsTheConnection : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(ResponseThatEndsTheConnection, IsWrittenThenTheConnectionIsClosed) {
    LogLines log;
    TestServer server(GetParam().handler);
    Client client(server.Port());
    client.Send(GetParam().request);

    std::string bytes;
    // eof, not a reset or a time-out, shows the server closed in order after writing the whole
    // response.
    EXPECT_EQ(client.ReadToEnd(bytes), asio::error::eof);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(bytes.rfind(GetParam().expectedStart, 0), 0u) << bytes;
    ASSERT_GE(bytes.size(), GetParam().expectedEnd.size());
    EXPECT_EQ(bytes.substr(bytes.size() - GetParam().expectedEnd.size()), GetParam().expectedEnd) << bytes;
    // Closing after these responses is normal, so the session must log nothing.
    EXPECT_EQ(log.Messages("HTTPSession"), std::vector<std::string>{});
}

// No prepare_payload, so no Content-Length. Despite keep_alive(true), the NoContentLength case
// expects the session to mark the end of this body by closing the connection.
Response Unframed(Request request) {
    Response response{http::status::ok, request.version()};
    response.keep_alive(true);
    response.body() = "no length";
    return response;
}

// ConnectionClose asks to close explicitly. Http10 sends an HTTP/1.0 request with no Connection
// header, and expects an HTTP/1.0 reply followed by a close. NoContentLength uses the unframed
// handler above.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseThatEndsTheConnection,
    ::testing::Values(
        ClosingCase{"ConnectionClose", GetRequest("/bye", "Connection: close\r\n"), EchoTarget, "HTTP/1.1 200 OK\r\n",
                    "Connection: close\r\nContent-Length: 4\r\n\r\n/bye"},
        ClosingCase{"Http10", "GET /old HTTP/1.0\r\n\r\n", EchoTarget, "HTTP/1.0 200 OK\r\n", "\r\n\r\n/old"},
        ClosingCase{"NoContentLength", GetRequest("/x"), Unframed, "HTTP/1.1 200 OK\r\n", "\r\n\r\nno length"}),
    [](const auto& info) { return info.param.name; });

struct UnreadableCase {
    const char* name;
    std::string bytes;
    // When set, the client shuts its send side after the bytes, so the parser meets end of stream
    // in the middle of a message.
    bool clientEndsSending;
    http::error expected;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }

class UnreadableRequest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableRequest, IsLoggedAndClosedWithoutResponse) {
    LogLines log;
    RecordingHandler handler;
    TestServer server(handler);
    Client client(server.Port());
    client.Send(GetParam().bytes);
    if (GetParam().clientEndsSending) {
        client.Socket().shutdown(tcp::socket::shutdown_send);
    }

    std::string bytes;
    // The server must close without writing a single byte.
    EXPECT_TRUE(EndedByPeer(client.ReadToEnd(bytes)));
    EXPECT_EQ(bytes, "");
    // The record is written on a worker thread, possibly after the client has already seen the
    // close, so the test waits for it.
    ASSERT_TRUE(log.WaitFor("HTTPSession", "Error reading from socket: ", 1));
    const auto ec = http::make_error_code(GetParam().expected);
    // The log line carries the error's message, its category name and its numeric value joined by
    // ":". Searching for "] " plus this text pins it right after the record's prefix.
    const std::string expected = "Error reading from socket: " + ec.message() + ":beast.http:" +
                                 std::to_string(static_cast<int>(GetParam().expected));
    const auto entries = log.Entries("HTTPSession");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].message.find("] " + expected), std::string::npos) << entries[0].message;
    EXPECT_EQ(entries[0].severity, error);
    // The handler was never reached.
    EXPECT_EQ(handler.Targets(), std::vector<std::string>{});
}

// Chunk sizes are hexadecimal, so "100001" means 1048577 bytes, one over the 1048576 that
// BodyOfExactlyTheLimitIsHandled accepts. BodyOverLimit fails on its Content-Length alone, without
// sending any body. "GET/" lacks the space between method and target, so it fails as a bad method.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableRequest,
    ::testing::Values(
        UnreadableCase{"HeaderOverLimit",
                       "GET / HTTP/1.1\r\nHost: h\r\nX-Filler: " + std::string(81920, 'a') + "\r\n\r\n", false,
                       http::error::header_limit},
        UnreadableCase{"BodyOverLimit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n", false,
                       http::error::body_limit},
        UnreadableCase{"ChunkOverLimit",
                       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", false,
                       http::error::body_limit},
        // Beast keeps one field's name or value to 65533 bytes; the heads
        // below stay well under the 80 KiB limit of the whole head.
        UnreadableCase{"OneFieldValueOverTheFieldMaximum",
                       "GET / HTTP/1.1\r\nHost: h\r\nX-Filler: " + std::string(65534, 'a') + "\r\n\r\n", false,
                       http::error::header_limit},
        UnreadableCase{"OneFieldNameOverTheFieldMaximum",
                       "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(65534, 'N') + ": v\r\n\r\n", false,
                       http::error::header_limit},
        UnreadableCase{"MalformedRequestLine", "GET/ HTTP/1.1\r\n\r\n", false, http::error::bad_method},
        UnreadableCase{"EndsMidRequest", "GET /cut HTTP/1.1\r\nHost:", true, http::error::partial_message}),
    [](const auto& info) { return info.param.name; });

struct LargeHeadCase {
    const char* name;
    std::size_t fields;
    // Every one of the `fields` header fields carries a value of exactly this many bytes.
    std::size_t valueSize;
};

void PrintTo(const LargeHeadCase& c, std::ostream* out) { *out << c.name; }

class HeadUnderTheLimit : public ::testing::TestWithParam<LargeHeadCase> {};

// Heads far beyond the parser's 8 KiB default and under the server's own
// limit are served whole.
TEST_P(HeadUnderTheLimit, IsServedWithEveryField) {
    std::mutex mutex;
    std::vector<std::size_t> valueSizes;
    // Records the value size of each X-Big- field the session passed on. The mutex is needed
    // because this runs on a worker while the test reads the vector afterwards.
    TestServer server([&](Request request) {
        std::lock_guard lock(mutex);
        for (const auto& field : request) {
            if (field.name_string().starts_with("X-Big-")) {
                valueSizes.push_back(field.value().size());
            }
        }
        return EchoTarget(request);
    });
    std::string extra;
    for (std::size_t i = 0; i < GetParam().fields; ++i) {
        extra += "X-Big-" + std::to_string(i) + ": " + std::string(GetParam().valueSize, 'v') + "\r\n";
    }
    const std::string head = GetRequest("/large-head", extra);
    // Guards the case table: each head must exceed 16 KiB and stay under 80 KiB.
    ASSERT_GT(head.size(), 16u * 1024u);
    ASSERT_LT(head.size(), 80u * 1024u);

    Client client(server.Port());
    client.Send(head);
    Response response;
    ASSERT_FALSE(client.Read(response));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "/large-head");
    std::lock_guard lock(mutex);
    // One entry per field, each of full size, shows no field was dropped or cut short.
    EXPECT_EQ(valueSizes, std::vector<std::size_t>(GetParam().fields, GetParam().valueSize));
}

// ManyFieldsOf78KiB: each line is "X-Big-i: " plus 16000 bytes plus CRLF, which is 16011. Five of
// them make 80055, and the request line with Host brings the head to about 80100, still under
// 81920.
INSTANTIATE_TEST_SUITE_P(Cases, HeadUnderTheLimit,
                         ::testing::Values(LargeHeadCase{"ManyFieldsOf40KiB", 8, 5000},
                                           LargeHeadCase{"ManyFieldsOf78KiB", 5, 16000},
                                           LargeHeadCase{"OneFieldAtTheFieldMaximum", 1, 65533}),
                         [](const auto& info) { return info.param.name; });

TEST(HTTPSession, BodyOfExactlyTheLimitIsHandled) {
    std::atomic<std::size_t> received{0};
    TestServer server([&](Request request) {
        // Atomic because the worker writes it and the test thread reads it.
        received = request.body().size();
        return EchoTarget(request);
    });
    Client client(server.Port());
    client.Send("PUT /big HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'b'));
    Response response;
    ASSERT_FALSE(client.Read(response));
    EXPECT_EQ(response.body(), "/big");
    // A body of exactly 1048576 bytes is taken whole, while one byte more fails in BodyOverLimit.
    EXPECT_EQ(received, 1048576u);
}

TEST(HTTPSession, ClientLeavingWithoutRequestIsClosedQuietly) {
    LogLines log;
    TestServer server(EchoTarget);
    Client client(server.Port());
    // Ends sending before any request, so the session meets end of stream at the very start and
    // must close without logging.
    client.Socket().shutdown(tcp::socket::shutdown_send);
    std::string bytes;
    EXPECT_EQ(client.ReadToEnd(bytes), asio::error::eof);
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(log.Messages("HTTPSession"), std::vector<std::string>{});
}

TEST(HTTPSession, PeerResetDuringWriteIsLoggedAndEndsTheSession) {
    LogLines log;
    // Larger than what the loopback socket buffers take, so the write is
    // still going on when the peer resets.
    const std::string bigBody(16 * 1024 * 1024, 'z');
    std::atomic<bool> handled{false};
    // Each copy of the factory lambda and of the handler lambda holds this token. While a session
    // keeps its handler alive, use_count stays above 1.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    Net::TCPListener listener("127.0.0.1", 0, 2, [&, alive](tcp::socket socket) {
        return Net::HTTPSession::Create(std::move(socket), [&, alive](Request request) {
            Response response = EchoTarget(request);
            response.body() = bigBody;
            response.prepare_payload();
            handled = true;
            return response;
        });
    });
    listener.Start();
    // Drops the test's own reference, so only the captured copies are counted from here on.
    alive.reset();

    Client client(listener.GetPort());
    client.Send(GetRequest("/big"));
    // Waits until the response is built, so the reset arrives while the large write is in progress
    // rather than before the request is read.
    while (!handled) {
        std::this_thread::sleep_for(1ms);
    }
    client.Reset();

    EXPECT_TRUE(log.WaitFor("HTTPSession", "Error writing to socket: ", 1));
    // The write error alone ends the session; it must not also report a failed read.
    EXPECT_EQ(log.Count("HTTPSession", "Error reading from socket: "), 0u);
    // Only the listener's factory still holds the token once the session is gone.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Teardown runs on a worker, so the test polls for up to five seconds.
    while (watch.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(watch.use_count(), 1);
}

TEST(HTTPSession, StopWithIdleConnectionsReturnsPromptlyAndDestructionClosesThem) {
    TestServer server(EchoTarget);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(server.Port()));
    }
    // Client 0 finishes one exchange and sits idle, client 1 leaves a head unfinished, and clients
    // 2 and 3 send nothing.
    clients[0]->Send(GetRequest("/idle-after"));
    Response response;
    ASSERT_FALSE(clients[0]->Read(response));
    clients[1]->Send("GET /half HTTP/1.1\r\n");

    const auto start = std::chrono::steady_clock::now();
    // Stop must return without waiting for these sessions to end.
    server.Listener().Stop();
    // An idle session has no deadline of its own: without the stop it would
    // wait for ever. The bound leaves room for slow (sanitized) builds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Destroying the listener must close every connection from the server side without sending
    // anything.
    server.Destroy();
    for (auto& client : clients) {
        std::string bytes;
        EXPECT_TRUE(EndedByPeer(client->ReadToEnd(bytes)));
        EXPECT_EQ(bytes, "");
    }
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
