/*
 * Runs HTTPClientSession through a real tinyproxy process acting as a forward proxy, and skips
 * each test when the binary is not installed. Through points the session's HTTP proxy at the
 * proxy's loopback port, with an optional "user:password@" prefix. The first test checks that a
 * request and its reply pass through unchanged. The second checks that matching credentials are
 * let through, and that wrong ones fail with a typed Error before anything reaches the target.
 */
#include <gtest/gtest.h>

#include "ClientTestUtil.h"
#include "HttpTestServer.h"
#include "TinyProxy.h"
#include "net/Error.h"
#include "net/HTTPClientSession.h"

namespace Zembrix::Kzp::Net {
namespace {

using namespace Test;
using Server = Kzp::Test::HttpTestServer;
using Kzp::Test::TinyProxy;

ProxySettings Through(const TinyProxy& proxy, const std::string& credentials) {
    ProxySettings settings;
    settings.http = ProxySettings::Components(credentials + "127.0.0.1:" + std::to_string(proxy.Port()));
    return settings;
}

#define REQUIRE_TINYPROXY()                                                            \
    if (!TinyProxy::Available()) {                                                     \
        GTEST_SKIP() << TinyProxy::kBinary << " is not installed; interop test skipped"; \
    }

TEST(TinyProxyInteropTest, ExchangeThroughARealTunnel) {
    REQUIRE_TINYPROXY();
    Server target;
    target.SetReply({200, "OK", {}, "via tinyproxy"});
    TinyProxy proxy;
    HTTPClientSession session("127.0.0.1", target.Port(), Protocol::Http, "");
    session.SetProxySettings(Through(proxy, ""));
    const auto response = session.Send(Get("/through"));
    // The proxy's log is streamed only on failure, to show what it saw.
    EXPECT_EQ(response.body(), "via tinyproxy") << proxy.LogText();
    ASSERT_EQ(target.Requests().size(), 1u);
    EXPECT_EQ(target.Requests()[0].target, "/through");
}

TEST(TinyProxyInteropTest, BasicCredentialsAcceptedOrRefused) {
    REQUIRE_TINYPROXY();
    Server target;
    // The proxy is started requiring this user and password, so each session below either matches
    // them or does not.
    TinyProxy proxy("agent", "s3cret");
    {
        HTTPClientSession session("127.0.0.1", target.Port(), Protocol::Http, "");
        session.SetProxySettings(Through(proxy, "agent:s3cret@"));
        EXPECT_EQ(session.Send(Get()).result_int(), 200u) << proxy.LogText();
    }
    {
        HTTPClientSession session("127.0.0.1", target.Port(), Protocol::Http, "");
        session.SetProxySettings(Through(proxy, "agent:wrong@"));
        try {
            session.Send(Get());
            FAIL() << "the proxy let wrong credentials through";
        } catch (const Error& e) {
            // A refusal by the proxy shows up as a proxy connect error carrying EPERM, not as an
            // HTTP status.
            EXPECT_EQ(e.GetType(), Error::ProxyEndpointConnectError);
            EXPECT_EQ(e.Code(), EPERM);
        }
    }
    // Only the accepted request opened a connection to the target, since the refused one stopped
    // at the proxy.
    EXPECT_EQ(target.ConnectionCount(), 1u);
}

}  // namespace
}  // namespace Zembrix::Kzp::Net
