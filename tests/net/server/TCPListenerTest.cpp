/*
 * Tests TCPListener on loopback. It checks startup on an ephemeral port and the worker threads'
 * start and finish log lines across Stop and destruction. It covers the errors thrown for a host
 * name, GetPort before Start, a second Start and a port already in use. Eight slow handlers must
 * run at once through a Rendezvous, and handler or factory exceptions must cost only their
 * connection. A failing accept must be retried after a pause, which is forced by swapping the
 * listening descriptor for /dev/null.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "ServerTestSupport.h"
#include "net/HTTPSession.h"
#include "net/TCPListener.h"

namespace Zembrix::Kzp::Test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Each worker logs these lines, so counting them tracks how many workers started and finished.
constexpr const char* WorkerStarted = "TCPListener worker thread started.";
constexpr const char* WorkerFinished = "TCPListener worker thread finished.";

// Boost puts the failing operation's name at the start of what(), so tests check that prefix. Any
// other exception propagates.
std::string ThrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const boost::system::system_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Every one of the eight requests must be inside the handler at the same time.
void ExpectEightHandlersAtOnce(std::uint16_t port, Rendezvous& rendezvous) {
    // All eight send before any read. Each handler waits in Arrive, so none can answer "met"
    // unless all eight were in handlers at once.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->Send(GetRequest("/slow"));
    }
    for (auto& client : clients) {
        Response response;
        ASSERT_FALSE(client->Read(response));
        EXPECT_EQ(response.body(), "met");
    }
    EXPECT_EQ(rendezvous.Peak(), 8);
}

Response MeetOthers(Rendezvous& rendezvous, const Request& request) {
    Response response = EchoTarget(request);
    // "alone" if fewer than eight gathered within five seconds.
    response.body() = rendezvous.Arrive(5s) ? "met" : "alone";
    response.prepare_payload();
    return response;
}

class ListenerOnLoopback : public ::testing::TestWithParam<std::string> {};

TEST_P(ListenerOnLoopback, ServesOnAnEphemeralPortUntilStopped) {
    LogLines log;
    std::unique_ptr<TestServer> server;
    try {
        server = std::make_unique<TestServer>(EchoTarget, GetParam());
    } catch (const boost::system::system_error& e) {
        // Skips on hosts where the loopback address or its family, typically IPv6, is not
        // available; any other failure is rethrown.
        if (e.code() == boost::system::errc::address_not_available || e.code() == asio::error::address_family_not_supported) {
            GTEST_SKIP() << GetParam() << " is not configured here: " << e.what();
        }
        throw;
    }
    EXPECT_NE(server->Port(), 0);

    Client client(server->Port(), GetParam());
    client.Send(GetRequest("/first"));
    Response response;
    ASSERT_FALSE(client.Read(response));
    EXPECT_EQ(response.body(), "/first");
    // TestServer defaults to eight threads, hence eight start lines.
    EXPECT_TRUE(log.WaitFor("TCPListener", WorkerStarted, 8));

    server->Listener().Stop();
    // Stop has joined all eight workers by the time it returns.
    EXPECT_EQ(log.Count("TCPListener", WorkerFinished), 8u);
    // The acceptor is closed after Stop, so querying its endpoint throws.
    EXPECT_EQ(ThrownText([&] { server->Listener().GetPort(); }).rfind("local_endpoint", 0), 0u);
    server->Listener().Stop();
    server->Destroy();
    // A second Stop and the destruction start and finish no further workers.
    EXPECT_EQ(log.Count("TCPListener", WorkerFinished), 8u);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ListenerOnLoopback, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.param) == "::1" ? "IPv6" : "IPv4"; });

TEST(TCPListener, RefusesAHostNameInPlaceOfAnAddress) {
    try {
        // The constructor takes a literal address and does not resolve names, so "localhost" is
        // refused with invalid_argument.
        Net::TCPListener listener("localhost", 0, 8, {});
        FAIL() << "constructed";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::invalid_argument);
    }
}

TEST(TCPListener, GetPortBeforeStartFails) {
    Net::TCPListener listener("127.0.0.1", 0, 8, {});
    EXPECT_EQ(ThrownText([&] { listener.GetPort(); }).rfind("local_endpoint", 0), 0u);
}

TEST(TCPListener, SecondStartFailsAtOpenAndKeepsServing) {
    TestServer server(EchoTarget);
    // The acceptor is already open, so the second Start fails at "open", and the running listener
    // keeps its port and keeps serving.
    const auto text = ThrownText([&] { server.Listener().Start(); });
    EXPECT_EQ(text.rfind("open", 0), 0u) << text;
    EXPECT_EQ(server.Listener().GetPort(), server.Port());

    Client client(server.Port());
    client.Send(GetRequest("/still"));
    Response response;
    ASSERT_FALSE(client.Read(response));
    EXPECT_EQ(response.body(), "/still");
}

TEST(TCPListener, PortInUseFailsAtBindAndStartsNoWorker) {
    LogLines log;
    asio::io_context ioContext;
    // This acceptor holds the port, so the listener's bind must fail with address_in_use.
    tcp::acceptor occupant(ioContext, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = occupant.local_endpoint().port();

    Net::TCPListener listener("127.0.0.1", port, 8, {});
    try {
        listener.Start();
        FAIL() << "started on a port in use";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
        EXPECT_EQ(e.code(), asio::error::address_in_use);
    }
    // Stop after a failed Start must be accepted; the log shows no worker was ever started.
    listener.Stop();
    EXPECT_EQ(log.Count("TCPListener", WorkerStarted), 0u);
}

TEST(TCPListener, EightSlowHandlersRunAtOnce) {
    Rendezvous rendezvous(8);
    TestServer server([&](Request request) { return MeetOthers(rendezvous, request); });
    ExpectEightHandlersAtOnce(server.Port(), rendezvous);
}

TEST(TCPListener, HandlerExceptionIsLoggedAndTheWorkerServesOn) {
    LogLines log;
    Rendezvous rendezvous(8);
    TestServer server([&](Request request) {
        if (request.target() == "/throw") {
            throw std::runtime_error("handler broke");
        }
        return MeetOthers(rendezvous, request);
    });
    // More failures than workers: a pool that lost a worker per exception
    // would have none left.
    for (int i = 0; i < 9; ++i) {
        Client client(server.Port());
        client.Send(GetRequest("/throw"));
        std::string bytes;
        // Only the received bytes matter here; how the connection ended is not checked.
        client.ReadToEnd(bytes);
        EXPECT_EQ(bytes, "") << "no response for a failed handler";
    }
    EXPECT_TRUE(log.WaitFor("TCPListener", "io_context uncaught exception: handler broke", 9));
    // After nine exceptions, all eight workers still take part in handling requests at once.
    ExpectEightHandlersAtOnce(server.Port(), rendezvous);
}

TEST(TCPListener, FactoryExceptionLosesOnlyThatConnection) {
    LogLines log;
    std::atomic<int> calls{0};
    Net::TCPListener listener("127.0.0.1", 0, 2, [&](tcp::socket socket) -> std::shared_ptr<Net::Session> {
        // Only the first call throws; that connection is closed and never served.
        if (calls++ == 0) {
            throw std::runtime_error("no session");
        }
        return Net::HTTPSession::Create(std::move(socket), EchoTarget);
    });
    listener.Start();

    Client refused(listener.GetPort());
    std::string bytes;
    refused.ReadToEnd(bytes);
    EXPECT_EQ(bytes, "");
    EXPECT_TRUE(log.WaitFor("TCPListener", "io_context uncaught exception: no session", 1));

    Client served(listener.GetPort());
    served.Send(GetRequest("/after"));
    Response response;
    ASSERT_FALSE(served.Read(response));
    EXPECT_EQ(response.body(), "/after");
}

// The listening descriptor of the acceptor bound to `port`.
int ListeningDescriptor(std::uint16_t port) {
    // Scans descriptors 0 to 1023 for an IPv4 socket in the listening state on `port`, and returns
    // -1 if none is found. Only IPv4 is matched, which fits TestServer's default 127.0.0.1.
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t optionLength = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_INET &&
            ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) == 0 && listening) {
            return fd;
        }
    }
    return -1;
}

TEST(TCPListener, AcceptFailureIsRetriedAfterAPauseUntilItClears) {
    LogLines log;
    TestServer server(EchoTarget);
    const int listening = ListeningDescriptor(server.Port());
    ASSERT_GE(listening, 0);

    // Every accept fails for as long as the descriptor names a file that is
    // not a socket; the listening socket itself stays queued for later.
    const int saved = ::dup(listening);
    const int notSocket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_GE(notSocket, 0);
    // dup2 puts /dev/null under the listener's descriptor number, so every accept fails with
    // not_socket. `saved` keeps the real socket open so it can be put back, and connections stay
    // queued in its backlog meanwhile.
    ASSERT_EQ(::dup2(notSocket, listening), listening);
    Client client(server.Port());

    // Two failures show the accept is retried.
    EXPECT_TRUE(log.WaitFor("TCPListener", "Accept failed: ", 2));
    const auto before = log.Count("TCPListener", "Accept failed: ");
    std::this_thread::sleep_for(200ms);
    // About one attempt per 100 ms; a listener that re-armed at once would
    // have logged thousands of lines by now.
    EXPECT_LE(log.Count("TCPListener", "Accept failed: ") - before, 5u);
    const auto notSocketError = boost::system::error_code(asio::error::not_socket);
    // Expected text: the error's message, its "system" category and its numeric value, right after
    // the record's prefix.
    const std::string expected =
        "] Accept failed: " + notSocketError.message() + ":system:" + std::to_string(notSocketError.value());
    for (const auto& entry : log.Entries("TCPListener")) {
        if (entry.message.find("Accept failed: ") != std::string::npos) {
            EXPECT_NE(entry.message.find(expected), std::string::npos) << entry.message;
            EXPECT_EQ(entry.severity, error);
        }
    }

    // With the real socket back, the next retry accepts the connection that has waited in the
    // backlog, and the same client is served.
    ASSERT_EQ(::dup2(saved, listening), listening);
    ::close(saved);
    ::close(notSocket);
    client.Send(GetRequest("/recovered"));
    Response response;
    ASSERT_FALSE(client.Read(response));
    EXPECT_EQ(response.body(), "/recovered");
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
