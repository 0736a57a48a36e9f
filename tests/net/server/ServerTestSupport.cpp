/*
 * Implements the shared test helpers. LogLines polls the log capture for records written on other
 * threads. Client runs its own io_context one bounded step per call, so a stuck operation turns
 * into an error instead of a hang. GetRequest and EchoTarget build the usual request and reply,
 * and TestServer wires a TCPListener to HTTPSession on an ephemeral loopback port. Rendezvous
 * records how many callers were inside at once.
 */
#include "ServerTestSupport.h"

#include <algorithm>
#include <array>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace Zembrix::Kzp::Test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::vector<std::string> LogLines::Messages(const std::string& channel) const {
    std::vector<std::string> result;
    for (auto& entry : capture_.ForChannel(channel)) {
        result.push_back(std::move(entry.message));
    }
    return result;
}

std::size_t LogLines::Count(const std::string& channel, const std::string& text) const {
    return capture_.Count(channel, text);
}

bool LogLines::WaitFor(const std::string& channel, const std::string& text, std::size_t n,
                       std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every millisecond. The count is checked before the deadline, so a count that is
    // already reached returns true even after the time is up.
    while (Count(channel, text) < n) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Client::Client(std::uint16_t port, const std::string& address) : socket_(ioContext_) {
    // Connects synchronously in the constructor, so a refused connection throws here.
    socket_.connect({asio::ip::make_address(address), port});
}

void Client::RunStep() {
    // restart is required because the previous run_for left the context stopped.
    ioContext_.restart();
    ioContext_.run_for(StepLimit);
    // If StepLimit ran out with work still pending, the operation is cancelled and the context run
    // to completion. That lets the completion handler, which holds the caller's locals by
    // reference, finish before those locals go away.
    if (!ioContext_.stopped()) {
        socket_.cancel();
        ioContext_.restart();
        ioContext_.run();
    }
}

void Client::Send(const std::string& bytes) {
    // would_block is nonzero and stays in place only if the handler never ran, so the caller sees
    // a failure.
    boost::system::error_code result = asio::error::would_block;
    asio::async_write(socket_, asio::buffer(bytes),
                      [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    RunStep();
    if (result) {
        throw boost::system::system_error(result, "send");
    }
}

boost::system::error_code Client::Read(Response& response) {
    boost::system::error_code result = asio::error::would_block;
    http::async_read(socket_, buffer_, response, [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    RunStep();
    return result;
}

boost::system::error_code Client::ReadToEnd(std::string& bytes) {
    boost::system::error_code result = asio::error::would_block;
    // Bytes that an earlier Read pulled in past the end of its response come first.
    bytes.assign(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    auto chunk = std::make_shared<std::array<char, 65536>>();
    std::function<void(const boost::system::error_code&, std::size_t)> onRead;
    // Re-arms itself after every chunk until an error ends the stream. The n bytes that arrive
    // with the error are still appended, and eof normally brings 0.
    onRead = [&](const boost::system::error_code& ec, std::size_t n) {
        bytes.append(chunk->data(), n);
        if (ec) {
            result = ec;
            return;
        }
        socket_.async_read_some(asio::buffer(*chunk), onRead);
    };
    socket_.async_read_some(asio::buffer(*chunk), onRead);
    RunStep();
    return result;
}

void Client::Reset() {
    // A zero-second linger makes close send a reset instead of a FIN.
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
}

std::string GetRequest(const std::string& target, const std::string& extraHeaders) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

Response EchoTarget(const Request& request) {
    Response response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(request.keep_alive());
    response.body() = std::string(request.target());
    response.prepare_payload();
    return response;
}

TestServer::TestServer(Net::RequestHandler handler, const std::string& address, std::uint8_t threads) {
    listener_ = std::make_unique<Net::TCPListener>(
        address, 0, threads, [handler = std::move(handler)](asio::ip::tcp::socket socket) {
            // Each accepted socket gets a session holding a copy of the handler.
            return Net::HTTPSession::Create(std::move(socket), handler);
        });
    listener_->Start();
    // Read after Start, because the ephemeral port exists only once the acceptor is bound.
    port_ = listener_->GetPort();
}

bool Rendezvous::Arrive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ++inside_;
    // peak_ keeps the highest number of callers inside at once. Once it reaches n_ it never falls,
    // so later arrivals pass straight through.
    peak_ = std::max(peak_, inside_);
    // Wakes earlier callers so they re-check the peak this arrival may have raised.
    cv_.notify_all();
    const bool met = cv_.wait_for(lock, timeout, [this] { return peak_ >= n_; });
    --inside_;
    return met;
}

int Rendezvous::Peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace Zembrix::Kzp::Test
