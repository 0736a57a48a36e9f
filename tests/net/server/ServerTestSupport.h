#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "LogCapture.h"
#include "net/HTTPSession.h"
#include "net/TCPListener.h"

namespace Zembrix::Kzp::Test {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The shared log capture, with waiting for records written on other threads.
class LogLines {
public:
    std::vector<LogCapture::Entry> Entries(const std::string& channel) const { return capture_.ForChannel(channel); }
    std::vector<std::string> Messages(const std::string& channel) const;
    // Messages of the channel that contain `text`.
    std::size_t Count(const std::string& channel, const std::string& text) const;
    // Waits until Count reaches `n`; false after `timeout`.
    bool WaitFor(const std::string& channel, const std::string& text, std::size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    LogCapture capture_;
};

// A client with its own I/O context, each step bounded so that a failing test
// reports instead of hanging.
class Client {
public:
    static constexpr std::chrono::seconds StepLimit{5};

    explicit Client(std::uint16_t port, const std::string& address = "127.0.0.1");

    void Send(const std::string& bytes);
    // One response; an error (end of stream, reset, time-out) instead of one.
    boost::system::error_code Read(Response& response);
    // Everything until the server ends the connection; the error that ended it.
    boost::system::error_code ReadToEnd(std::string& bytes);
    // Closes with a reset instead of an orderly end.
    void Reset();
    boost::asio::ip::tcp::socket& Socket() { return socket_; }

private:
    void RunStep();

    boost::asio::io_context ioContext_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// "GET <target> HTTP/1.1" with a Host header and any extra header lines.
std::string GetRequest(const std::string& target, const std::string& extraHeaders = {});

// A 200 text response echoing the request's target, with the request's
// keep-alive choice and a Content-Length.
Response EchoTarget(const Request& request);

// A listener on a loopback address with eight workers whose sessions call
// `handler`; started on construction, destroyed with the fixture.
class TestServer {
public:
    explicit TestServer(Net::RequestHandler handler, const std::string& address = "127.0.0.1",
                        std::uint8_t threads = 8);
    std::uint16_t Port() const { return port_; }
    Net::TCPListener& Listener() { return *listener_; }
    void Destroy() { listener_.reset(); }

private:
    std::unique_ptr<Net::TCPListener> listener_;
    std::uint16_t port_ = 0;
};

// Lets callers wait until `n` of them are inside at the same time.
class Rendezvous {
public:
    explicit Rendezvous(int n) : n_(n) {}
    // True when all `n` met within `timeout`.
    bool Arrive(std::chrono::milliseconds timeout);
    int Peak() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int n_;
    int inside_ = 0;
    int peak_ = 0;
};

}  // namespace Zembrix::Kzp::Test
