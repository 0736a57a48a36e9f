/*
 * Tests internet reachability. IsInternetAvailable first asks the platform-specific check and,
 * only when that says no, tries TCP connections to a few randomly drawn candidate addresses within
 * a time limit. That fallback runs its own io_context on the calling thread, racing an
 * asynchronous connect against a timer, and stops at whichever finishes first. CanConnectTcp is a
 * separate blocking resolve-and-connect to a named host.
 */
#include "common/ConnectivityProbe.h"

#include <algorithm>
#include <random>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/UnixUtils.h"
#include "logger/Log.h"

namespace Zembrix::Kzp {
namespace {

constexpr const char* channel = "Utils";

std::vector<std::string> ChooseAddresses(const ConnectivityProbeOptions& options) {
    const auto seedSource = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The clock's nanosecond count, reduced and with 0 mapped to 1, seeds the generator, so
    // successive probes draw different addresses.
    std::uint64_t seed = seedSource % 2147483647u;
    if (seed == 0) {
        seed = 1;
    }
    std::minstd_rand0 generator(static_cast<std::minstd_rand0::result_type>(seed));

    // Duplicates count once here, so `wanted` never exceeds the number of distinct addresses and
    // the draw loop below can finish.
    std::vector<std::string> distinct;
    for (const auto& candidate : options.candidates) {
        if (std::find(distinct.begin(), distinct.end(), candidate) == distinct.end()) {
            distinct.push_back(candidate);
        }
    }
    // Drawing until enough distinct addresses are found must end even with a
    // short candidate list.
    const std::size_t wanted = std::min(options.addressesPerProbe, distinct.size());
    std::vector<std::string> chosen;
    // This return also guards the distribution below, whose upper bound size() - 1 needs a
    // non-empty list.
    if (wanted == 0) {
        return chosen;
    }
    // Indexes are drawn from the full list, duplicates included, and an address already chosen is
    // skipped. For example, the ten defaults with addressesPerProbe 3 give three distinct
    // addresses in draw order.
    std::uniform_int_distribution<std::size_t> distribution(0, options.candidates.size() - 1);
    do {
        const auto& candidate = options.candidates[distribution(generator)];
        if (std::find(chosen.begin(), chosen.end(), candidate) == chosen.end()) {
            chosen.push_back(candidate);
        }
    } while (chosen.size() < wanted);
    return chosen;
}

bool IsInternetAvailablePlatformIndependent(const ConnectivityProbeOptions& options) {
    using boost::asio::ip::tcp;

    const auto chosen = ChooseAddresses(options);
    {
        std::ostringstream hosts;
        for (const auto& address : chosen) {
            hosts << address << ", ";
        }
        KZP_LOG(channel, debug) << "Check internet connectivity using hosts: [" << hosts.str() << "]";
    }

    std::vector<tcp::endpoint> endpoints;
    endpoints.reserve(chosen.size());
    for (const auto& address : chosen) {
        // make_address throws on text that is not an IP literal, so a host name among the
        // candidates ends the probe with an exception.
        endpoints.emplace_back(boost::asio::ip::make_address(address), options.port);
    }

    boost::asio::io_context ioContext;
    boost::asio::steady_timer timer(ioContext);
    tcp::socket socket(ioContext);
    bool connected = false;
    bool timedOut = false;

    timer.expires_after(options.timeLimit);
    // Any completion of the timer, even one with an error, ends the wait loop as a timeout.
    timer.async_wait([&](const boost::system::error_code& ec) {
        if (ec) {
            KZP_LOG(channel, error) << "Wait failed. Error code: " << ec.value() << ". Message: " << ec.message();
        }
        timedOut = true;
    });

    // The endpoints are tried in order, and the handler runs once with the final result; only
    // success sets `connected`.
    boost::asio::async_connect(socket, endpoints,
                               [&](const boost::system::error_code& ec, const tcp::endpoint& endpoint) {
                                   if (!ec) {
                                       connected = true;
                                       return;
                                   }
                                   KZP_LOG(channel, debug) << "Endpoint: " << endpoint << " Error code: " << ec.value()
                                                           << ". Message: " << ec.message();
                               });

    // run_one handles one completion per pass. If every endpoint fails before the limit, the loop
    // keeps waiting for the timer, so a failed probe always takes the full time limit.
    while (!connected && !timedOut) {
        ioContext.run_one();
    }
    if (timedOut) {
        KZP_LOG(channel, debug) << "Connection timeout expired";
    }
    // Close errors are ignored; the result depends only on whether the connect handler reported
    // success.
    boost::system::error_code ignored;
    socket.close(ignored);
    return connected;
}

}  // namespace

std::vector<std::string> ConnectivityProbeOptions::DefaultCandidates() {
    // Two addresses of each of five public resolver services.
    return {"8.8.8.8",        "8.8.4.4",        "1.1.1.1",      "1.0.0.1",     "9.9.9.9",
            "149.112.112.112", "208.67.222.222", "208.67.220.220", "94.140.14.14", "94.140.15.15"};
}

bool IsInternetAvailable() { return IsInternetAvailable(ConnectivityProbeOptions{}); }

bool IsInternetAvailable(const ConnectivityProbeOptions& options) {
    KZP_LOG(channel, debug) << "Checking if the internet is available.";
    // A true from the platform check is final; a false only triggers the fallback.
    if (IsInternetAvailablePlatformSpecific()) {
        return true;
    }
    KZP_LOG(channel, debug)
        << "IsInternetAvailablePlatformSpecific() returned false. Fallback to platform independent algorithm";
    return IsInternetAvailablePlatformIndependent(options);
}

// Any resolve or connect error yields false. Errors from shutdown and close are ignored, since the
// connection has already shown the host is reachable.
bool CanConnectTcp(const std::string& host, std::uint16_t port) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec) {
        return false;
    }
    asio::connect(socket, endpoints, ec);
    if (ec) {
        return false;
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
    return true;
}

}  // namespace Zembrix::Kzp
