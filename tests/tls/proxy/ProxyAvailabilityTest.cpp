/*
 * Checks how ProxySettings::IsAvailable probes the configured proxies. A reachable HTTPS entry is
 * the only one contacted. An unreachable one is logged and the HTTP entry is tried next. An empty
 * configuration probes nothing and logs nothing. Each HttpTestServer counts the connections it
 * accepts, and RefusedPort supplies a local port on which nothing listens.
 */
#include <gtest/gtest.h>

#include "HttpTestServer.h"
#include "HttpTestServerSocket.h"
#include "LogCapture.h"
#include "tls/ProxySettings.h"

namespace Zembrix::Kzp {
namespace {

using Test::HttpTestServer;
using Test::LogCapture;

// Listen is handed port 0 and writes back the port it bound; closing the socket at once leaves
// that port with no listener, so a connection to it is refused.
std::uint16_t RefusedPort() {
    std::uint16_t port = 0;
    Test::SocketUtil::CloseFd(Test::SocketUtil::Listen("127.0.0.1", port, 1));
    return port;
}

// Builds an entry for the loopback address with no credentials, so only host and port are set.
ProxySettings::Components At(std::uint16_t port) { return ProxySettings::Components("127.0.0.1:" + std::to_string(port)); }

TEST(ProxyAvailabilityTest, NothingConfiguredProbesNothing) {
    LogCapture log;
    EXPECT_FALSE(ProxySettings{}.IsAvailable());
    EXPECT_FALSE(log.Contains("not available"));
}

TEST(ProxyAvailabilityTest, ReachableHttpsProxyIsProbedAlone) {
    HttpTestServer https;
    HttpTestServer http;
    ProxySettings settings;
    settings.https = At(https.Port());
    settings.http = At(http.Port());
    EXPECT_TRUE(settings.IsAvailable());
    EXPECT_TRUE(https.WaitForConnections(1));
    EXPECT_EQ(http.ConnectionCount(), 0u);
}

TEST(ProxyAvailabilityTest, UnreachableHttpsFallsToHttp) {
    LogCapture log;
    HttpTestServer http;
    ProxySettings settings;
    settings.https = At(RefusedPort());
    settings.http = At(http.Port());
    EXPECT_TRUE(settings.IsAvailable());
    EXPECT_TRUE(log.Contains("https proxy not available"));
    EXPECT_FALSE(log.Contains("http proxy not available"));
}

// With only the HTTP entry set, the HTTPS probe still runs on it because GetSettings(true) falls
// back to the HTTP entry, so the same refused port is tried and logged twice.
TEST(ProxyAvailabilityTest, OnlyUnreachableHttpIsProbedTwice) {
    LogCapture log;
    ProxySettings settings;
    settings.http = At(RefusedPort());
    EXPECT_FALSE(settings.IsAvailable());
    EXPECT_TRUE(log.Contains("https proxy not available"));
    EXPECT_TRUE(log.Contains("http proxy not available"));
}

}  // namespace
}  // namespace Zembrix::Kzp
