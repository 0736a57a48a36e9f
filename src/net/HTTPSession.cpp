#include "net/HTTPSession.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include "logger/Log.h"

namespace Zembrix::Kzp::Net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kChannel = "HTTPSession";
constexpr std::uint32_t kHeaderLimit = 81920;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Strand = asio::strand<asio::any_io_executor>;

// Completion of a step of the session's read-write chain, run on its strand.
// It declares itself a continuation of the handler that started the step: an
// operation that completes at once (a small response written in one go) is
// then finished by the same worker instead of waking another one, which
// saves a thread hand-off per request.
template <class Function>
class ChainStep {
public:
    using executor_type = Strand;

    ChainStep(Strand strand, Function function) : strand_(std::move(strand)), function_(std::move(function)) {}

    executor_type get_executor() const noexcept { return strand_; }

    void operator()(const boost::system::error_code& ec, std::size_t bytes) { function_(ec, bytes); }

    friend bool asio_handler_is_continuation(ChainStep*) { return true; }

private:
    Strand strand_;
    Function function_;
};

// Beast's field container holds names and values of just under 64 KiB each
// and throws beyond that. Thrown inside the asynchronous read, the exception would
// leave the session and end an I/O worker; such a field is an oversize head
// like any other, and ends the read with the head-limit error.
class RequestParser final : public http::request_parser<http::string_body> {
    void on_field_impl(http::field name, boost::beast::string_view nameString, boost::beast::string_view value,
                       boost::system::error_code& ec) override {
        try {
            get().insert(name, nameString, value);
        } catch (const std::length_error&) {
            ec = http::error::header_limit;
        }
    }
};

}  // namespace

class HTTPSession::Impl final : public HTTPSession, public std::enable_shared_from_this<HTTPSession::Impl> {
public:
    Impl(tcp::socket&& socket, RequestHandler handler)
        : HTTPSession(std::move(socket)), strand_(asio::make_strand(socket_.get_executor())), handler_(std::move(handler)) {}

    ~Impl() override { DoClose(); }

    void Run() noexcept override {
        try {
            DoRead();
        } catch (const boost::system::system_error& e) {
            KZP_LOG(kChannel, error) << "Session run failed: " << e.what();
        }
    }

private:
    void DoRead() {
        // A fresh parser per request: its limits and state never carry over,
        // while bytes already read past the last request stay in the buffer.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        http::async_read(socket_, buffer_, *parser_,
                         ChainStep(strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                        std::size_t bytes) { self->OnRead(ec, bytes); }));
    }

    void OnRead(const boost::system::error_code& ec, std::size_t /*bytes*/) {
        if (ec == http::error::end_of_stream) {
            DoClose();
            return;
        }
        if (ec) {
            KZP_LOG(kChannel, error) << "Error reading from socket: " << ec.message() << ":" << ec;
            return;
        }
        response_ = std::make_shared<Response>(handler_(parser_->release()));
        http::async_write(socket_, *response_,
                          ChainStep(strand_, [self = shared_from_this(), response = response_](
                                                 const boost::system::error_code& writeEc, std::size_t bytes) {
                              self->OnWrite(writeEc, bytes, response->need_eof());
                          }));
    }

    void OnWrite(const boost::system::error_code& ec, std::size_t /*bytes*/, bool close) {
        if (ec) {
            KZP_LOG(kChannel, error) << "Error writing to socket: " << ec.message() << ":" << ec;
            return;
        }
        if (close) {
            DoClose();
            return;
        }
        response_.reset();
        DoRead();
    }

    void DoClose() {
        if (!socket_.is_open()) {
            return;
        }
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            // Left for the base to close, after the destructor has tried again.
            KZP_LOG(kChannel, error) << "Shutting down the socket: " << ec.message() << ":" << ec;
            return;
        }
        socket_.close(ec);
        if (ec) {
            KZP_LOG(kChannel, error) << "Close the socket: " << ec.message() << ":" << ec;
        }
    }

    Strand strand_;
    boost::beast::flat_buffer buffer_;
    std::shared_ptr<Response> response_;
    RequestHandler handler_;
    std::optional<RequestParser> parser_;
};

std::shared_ptr<HTTPSession> HTTPSession::Create(tcp::socket&& socket, RequestHandler handler) {
    return std::make_shared<Impl>(std::move(socket), std::move(handler));
}

}  // namespace Zembrix::Kzp::Net
