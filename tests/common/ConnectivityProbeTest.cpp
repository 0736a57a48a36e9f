/*
 * Tests IsInternetAvailable against loopback addresses. A listening acceptor stands in for a
 * reachable host, and the port freed by ClosedPort stands in for one that refuses. Each test fills
 * ConnectivityProbeOptions and calls the probe while a LogCapture lives. It then checks the
 * boolean result, the elapsed time and the debug lines logged on the Utils channel.
 */
#include "common/ConnectivityProbe.h"

#include <chrono>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"

using namespace Zembrix::Kzp;
namespace KzpTest = Zembrix::Kzp::Test;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace {

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t ClosedPort() {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes as it goes out of scope on
    // return, leaving that port with no listener.
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

TEST(ConnectivityProbe, OpenLoopbackPortAnswersTrueAtOnce) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ConnectivityProbeOptions options;
    options.candidates = {"127.0.0.1"};
    options.port = acceptor.local_endpoint().port();
    options.timeLimit = 30s;  // never reached

    KzpTest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(IsInternetAvailable(options));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(log.Has("Utils", debug, "Checking if the internet is available.")) << log.AllText();
    // The host list is logged with ", " after every host, the last one included, hence the
    // separator before the closing bracket.
    EXPECT_TRUE(log.Has("Utils", debug, "Check internet connectivity using hosts: [127.0.0.1, ]")) << log.AllText();
    EXPECT_FALSE(log.Contains("Connection timeout expired")) << log.AllText();
}

TEST(ConnectivityProbe, RefusedEverywhereAnswersFalseOnlyAtTheLimit) {
    ConnectivityProbeOptions options;
    options.candidates = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    options.port = ClosedPort();
    options.timeLimit = 300ms;

    KzpTest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(IsInternetAvailable(options));
    // A refusal alone does not end the probe. With every endpoint refusing, false comes only once
    // the 300 ms limit has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(log.Has("Utils", debug, "Endpoint: 0.0.0.0:0 Error code: 111. Message: Connection refused"))
        << log.AllText();
    EXPECT_TRUE(log.Has("Utils", debug, "Connection timeout expired")) << log.AllText();
}

TEST(ConnectivityProbe, ChoosesThreeDistinctCandidates) {
    ConnectivityProbeOptions options;
    options.candidates.clear();
    for (int i = 1; i <= 10; ++i) {
        options.candidates.push_back("127.0.0." + std::to_string(i));
    }
    options.port = ClosedPort();
    options.timeLimit = 50ms;
    for (int round = 0; round < 5; ++round) {
        KzpTest::LogCapture log;
        EXPECT_FALSE(IsInternetAvailable(options));
        std::string hosts;
        for (const auto& line : log.Entries()) {
            const auto at = line.message.find("using hosts: [");
            if (at != std::string::npos) {
                // 14 is the length of "using hosts: [", so hosts starts at the first drawn
                // address.
                hosts = line.message.substr(at + 14);
            }
        }
        std::set<std::string> seen;
        std::size_t count = 0;
        for (std::size_t pos = 0; (pos = hosts.find("127.0.0.", pos)) != std::string::npos; ++count) {
            const auto end = hosts.find(", ", pos);
            seen.insert(hosts.substr(pos, end - pos));
            pos = end;
        }
        // A count of 3 together with 3 distinct entries means no address was drawn twice. Five
        // rounds repeat the random draw from ten candidates.
        EXPECT_EQ(count, 3u) << hosts;
        EXPECT_EQ(seen.size(), 3u) << hosts;
    }
}

TEST(ConnectivityProbe, MovesOnToTheNextEndpointAfterARefusal) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ConnectivityProbeOptions options;
    // Only 127.0.0.1 listens on the port; whichever order the three are
    // drawn in, the connect reaches it.
    options.candidates = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    options.port = acceptor.local_endpoint().port();
    options.timeLimit = 30s;
    EXPECT_TRUE(IsInternetAvailable(options));
}

TEST(ConnectivityProbe, DefaultsAreTenDistinctPublicAddressesOnPort443) {
    const ConnectivityProbeOptions options;
    EXPECT_EQ(options.candidates.size(), 10u);
    EXPECT_EQ(std::set<std::string>(options.candidates.begin(), options.candidates.end()).size(), 10u);
    EXPECT_EQ(options.port, 443);
    // timeLimit holds a steady_clock duration, so 10s is converted to that type before comparing.
    EXPECT_EQ(options.timeLimit, std::chrono::steady_clock::duration(10s));
    EXPECT_EQ(options.addressesPerProbe, 3u);
}

}  // namespace
