#pragma once
// Helpers shared by the client tests of this directory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ConfigText.h"
#include "HttpTestServerSocket.h"

namespace Zembrix::Kzp::Net::Test {

namespace http = boost::beast::http;

inline http::request<http::string_body> Get(const std::string& target = "/ping") {
    return http::request<http::string_body>{http::verb::get, target, 11};
}

inline http::request<http::string_body> PostJson(const std::string& target, const std::string& body) {
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    return request;
}

// A configuration for one test: loads `yaml`, and the empty document at the
// end. The document a ConfigText loads outlives it, and the later tests of
// the binary would otherwise inherit its deadlines.
class TestConfig {
public:
    explicit TestConfig(const std::string& yaml) : text_(yaml) {}
    TestConfig(const TestConfig&) = delete;
    TestConfig& operator=(const TestConfig&) = delete;
    ~TestConfig() { const ::Zembrix::Kzp::Test::ConfigText defaults(""); }

private:
    ::Zembrix::Kzp::Test::ConfigText text_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline std::uint16_t RefusedPort() {
    std::uint16_t port = 0;
    ::Zembrix::Kzp::Test::SocketUtil::CloseFd(::Zembrix::Kzp::Test::SocketUtil::Listen("127.0.0.1", port, 1));
    return port;
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fails the test with a message when `future` is not ready within `limit`,
// and then ends the test process at once: the thread still inside the
// exchange cannot be stopped, and waiting for it would leave the failure to
// the ctest time-out without saying what hung. Every test runs in its own
// process, so nothing else is lost.
template <class T>
void AwaitEnd(std::future<T>& future, std::chrono::seconds limit, const char* what = "the exchange") {
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not end within " << limit.count() << " s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

// Runs `exchange` on a thread of its own and returns (or throws) what it
// returns (or throws), failing as AwaitEnd does when it has not ended within `limit`.
template <class F>
auto EndsWithin(std::chrono::seconds limit, F exchange) {
    auto future = std::async(std::launch::async, std::move(exchange));
    AwaitEnd(future, limit);
    return future.get();
}

// A host name that the resolver refuses without asking any name server:
// a single label longer than DNS allows.
inline std::string UnresolvableHost() { return std::string(300, 'a'); }

}  // namespace Zembrix::Kzp::Net::Test
