#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ClientTestUtil.h"
#include "ConnectProxy.h"
#include "HttpTestServer.h"
#include "net/ConnectionProxifier.h"
#include "net/Error.h"
#include "net/HTTPClientSession.h"

namespace Zembrix::Kzp::Net {
namespace {

using namespace Test;
using Kzp::Test::ConnectProxy;
using Server = Kzp::Test::HttpTestServer;
namespace asio = boost::asio;
using namespace std::chrono_literals;

ProxySettings HttpProxy(std::uint16_t port, const std::string& credentials = "") {
    ProxySettings settings;
    settings.http = ProxySettings::Components(credentials + "127.0.0.1:" + std::to_string(port));
    return settings;
}

struct Fixture {
    asio::io_context io;
    asio::ip::tcp::socket socket{io};
};

Error::Type KindOf(const std::function<void()>& action, int& code) {
    try {
        action();
    } catch (const Error& e) {
        code = e.Code();
        return e.GetType();
    }
    ADD_FAILURE() << "no error";
    return Error::IOError;
}

struct TunnelCase {
    const char* name;
    ConnectProxy::Reply reply;
    std::string raw;
    bool opens;
    Error::Type kind;
    int code;
};

class TunnelReplyTest : public ::testing::TestWithParam<TunnelCase> {};

TEST_P(TunnelReplyTest, ReplyDecidesTheTunnel) {
    const auto& c = GetParam();
    Server target;
    target.SetReply({200, "OK", {}, "through"});
    ConnectProxy proxy;
    if (c.reply == ConnectProxy::Reply::Raw) {
        proxy.SetRawReply(c.raw);
    } else {
        proxy.SetReply(c.reply);
    }
    HTTPClientSession session("127.0.0.1", target.Port(), Protocol::Http, "");
    session.SetProxySettings(HttpProxy(proxy.Port()));
    if (c.opens) {
        EXPECT_EQ(session.Send(Get()).body(), "through");
        EXPECT_EQ(target.ConnectionCount(), 1u);
    } else {
        int code = 0;
        EXPECT_EQ(KindOf([&] { session.Send(Get()); }, code), c.kind);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(target.ConnectionCount(), 0u);
    }
    ASSERT_EQ(proxy.RequestLines().size(), 1u);
    EXPECT_EQ(proxy.RequestLines()[0], "CONNECT 127.0.0.1:" + std::to_string(target.Port()) + " HTTP/1.1");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TunnelReplyTest,
    ::testing::Values(
        TunnelCase{"CrLfCrLf", ConnectProxy::Reply::Established, "", true, Error::IOError, 0},
        TunnelCase{"LfLf", ConnectProxy::Reply::EstablishedLfLf, "", true, Error::IOError, 0},
        TunnelCase{"MoreHeaderLines", ConnectProxy::Reply::EstablishedHeaders, "", true, Error::IOError, 0},
        TunnelCase{"TerminatorOnlyIsNotEnough", ConnectProxy::Reply::Raw, "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true,
                   Error::IOError, 0},
        TunnelCase{"Status407", ConnectProxy::Reply::AuthRequired, "", false, Error::ProxyEndpointConnectError, EPERM},
        TunnelCase{"NoBlank", ConnectProxy::Reply::NoBlank, "", false, Error::ProxyEndpointConnectError, EOPNOTSUPP},
        TunnelCase{"ClosedBeforeReply", ConnectProxy::Reply::CloseWithoutReply, "", false,
                   Error::ProxyEndpointConnectError, asio::error::eof}),
    [](const auto& info) { return std::string(info.param.name); });

struct AuthCase {
    const char* name;
    const char* credentials;
    std::optional<std::string> header;
};

class TunnelAuthorizationTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(TunnelAuthorizationTest, BasicCredentialsOnlyWhenGiven) {
    ConnectProxy proxy;
    Server target;
    Fixture f;
    ConnectionProxifier proxifier(HttpProxy(proxy.Port(), GetParam().credentials), 5s);
    proxifier.Connect(f.socket, "127.0.0.1", target.Port(), Protocol::Http);
    ASSERT_EQ(proxy.Authorizations().size(), 1u);
    EXPECT_EQ(proxy.Authorizations()[0], GetParam().header);
}

INSTANTIATE_TEST_SUITE_P(Credentials, TunnelAuthorizationTest,
                         ::testing::Values(AuthCase{"None", "", std::nullopt},
                                           AuthCase{"Both", "bob:pw@", "Basic Ym9iOnB3"},
                                           AuthCase{"EmptyPassword", "bob:@", "Basic Ym9iOg=="},
                                           AuthCase{"EmptyUser", ":pw@", "Basic OnB3"},
                                           AuthCase{"BothEmpty", ":@", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProxifierTest, RequestCarriesTargetInLineAndHostOnly) {
    ConnectProxy proxy;
    Fixture f;
    ConnectionProxifier proxifier(HttpProxy(proxy.Port()), 5s);
    proxifier.Connect(f.socket, "127.0.0.1", 443, Protocol::Https);
    const auto raw = proxy.RawRequests();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0], "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n");
}

TEST(ProxifierTest, BytesAfterTheReplyStayInTheSocket) {
    ConnectProxy proxy;
    proxy.SetTrailingBytes("TAIL");
    Fixture f;
    ConnectionProxifier proxifier(HttpProxy(proxy.Port()), 5s);
    proxifier.Connect(f.socket, "127.0.0.1", RefusedPort(), Protocol::Http);
    std::string tail(4, '\0');
    asio::read(f.socket, asio::buffer(tail));
    EXPECT_EQ(tail, "TAIL");
}

TEST(ProxifierTest, SilentProxyEndsAtTheDeadline) {
    ConnectProxy proxy;
    proxy.SetReply(ConnectProxy::Reply::NeverAnswer);
    Fixture f;
    ConnectionProxifier proxifier(HttpProxy(proxy.Port()), 300ms);
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    EXPECT_EQ(EndsWithin(10s,
                         [&] {
                             return KindOf([&] { proxifier.Connect(f.socket, "127.0.0.1", 80, Protocol::Http); },
                                           code);
                         }),
              Error::ProxyEndpointConnectError);
    EXPECT_EQ(code, ETIMEDOUT);
    EXPECT_GE(SecondsSince(start), 0.25);
    EXPECT_FALSE(f.socket.is_open());
}

// A listener whose accept queue is full drops further handshakes, so the
// connect never completes.
TEST(ProxifierTest, HandshakeThatNeverCompletesEndsAtTheDeadline) {
    std::uint16_t port = 0;
    const int listener = Kzp::Test::SocketUtil::Listen("127.0.0.1", port, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
    Fixture f;
    ConnectionProxifier proxifier(ProxySettings{}, 300ms);
    int code = 0;
    EXPECT_EQ(KindOf([&] { proxifier.Connect(f.socket, "127.0.0.1", port, Protocol::Http); }, code),
              Error::ConnectError);
    EXPECT_EQ(code, ETIMEDOUT);
    for (const int fd : fillers) {
        Kzp::Test::SocketUtil::CloseFd(fd);
    }
    Kzp::Test::SocketUtil::CloseFd(listener);
}

struct RouteCase {
    const char* name;
    bool httpProxy;
    bool httpsProxy;
    const char* noProxy;
    Protocol protocol;
    bool tunnelled;
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, ChoosesProxyOrDirect) {
    const auto& c = GetParam();
    ConnectProxy proxy;
    Server target;
    ProxySettings settings;
    const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
    if (c.httpProxy) {
        settings.http = ProxySettings::Components(proxyText);
    }
    if (c.httpsProxy) {
        settings.https = ProxySettings::Components(proxyText);
    }
    settings.SetNoProxySettings(c.noProxy);
    Fixture f;
    ConnectionProxifier proxifier(settings, 5s);
    proxifier.Connect(f.socket, "127.0.0.1", target.Port(), c.protocol);
    EXPECT_EQ(proxy.RequestLines().size(), c.tunnelled ? 1u : 0u);
    EXPECT_TRUE(target.WaitForConnections(1));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTest,
    ::testing::Values(RouteCase{"NoSettingsDirect", false, false, "", Protocol::Http, false},
                      RouteCase{"TlsFallsBackToHttpProxy", true, false, "", Protocol::Https, true},
                      RouteCase{"PlainIgnoresHttpsProxy", false, true, "", Protocol::Http, false},
                      RouteCase{"TlsUsesHttpsProxy", false, true, "", Protocol::Https, true},
                      RouteCase{"StarExcludesAll", true, true, "*", Protocol::Http, false},
                      RouteCase{"ExactHostExcluded", true, false, "localhost,127.0.0.1", Protocol::Http, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxifierTest, FailureKindsOfTheSteps) {
    int code = 0;
    {
        // No-proxy target refused: a direct failure.
        Fixture f;
        ProxySettings settings = HttpProxy(RefusedPort());
        settings.SetNoProxySettings("127.0.0.1");
        ConnectionProxifier proxifier(settings, 5s);
        EXPECT_EQ(KindOf([&] { proxifier.Connect(f.socket, "127.0.0.1", RefusedPort(), Protocol::Http); }, code),
                  Error::ConnectError);
    }
    {
        Fixture f;
        ConnectionProxifier proxifier(HttpProxy(RefusedPort()), 5s);
        EXPECT_EQ(KindOf([&] { proxifier.Connect(f.socket, "127.0.0.1", 80, Protocol::Http); }, code),
                  Error::ProxyServerConnectError);
        EXPECT_EQ(code, ECONNREFUSED);
    }
    {
        Fixture f;
        ProxySettings settings;
        settings.http.host = UnresolvableHost();
        ConnectionProxifier proxifier(settings, 5s);
        EXPECT_EQ(KindOf([&] { proxifier.Connect(f.socket, "127.0.0.1", 80, Protocol::Http); }, code),
                  Error::ResolveError);
    }
}

TEST(ProxifierTest, LineBreaksInTunnelTextsAreRefused) {
    ConnectProxy proxy;
    Fixture f;
    ConnectionProxifier proxifier(HttpProxy(proxy.Port()), 5s);
    EXPECT_THROW(proxifier.Connect(f.socket, "127.0.0.1\r\nX-Evil: 1", 80, Protocol::Http), std::invalid_argument);
    ProxySettings settings = HttpProxy(proxy.Port());
    settings.http.password = std::string("pw\n", 3);
    ConnectionProxifier withBadPassword(settings, 5s);
    EXPECT_THROW(withBadPassword.Connect(f.socket, "127.0.0.1", 80, Protocol::Http), std::invalid_argument);
    // Each forbidden character on its own.
    EXPECT_THROW(proxifier.Connect(f.socket, "127.0.0.1\rX-Evil: 1", 80, Protocol::Http), std::invalid_argument);
    EXPECT_THROW(proxifier.Connect(f.socket, std::string("127.0.0.1\0x", 11), 80, Protocol::Http),
                 std::invalid_argument);
    for (const std::string& user : {std::string("bob\r"), std::string("bob\0", 4)}) {
        ProxySettings withUser = HttpProxy(proxy.Port());
        withUser.http.user = user;
        ConnectionProxifier badUser(withUser, 5s);
        EXPECT_THROW(badUser.Connect(f.socket, "127.0.0.1", 80, Protocol::Http), std::invalid_argument);
    }
    EXPECT_EQ(proxy.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace Zembrix::Kzp::Net
