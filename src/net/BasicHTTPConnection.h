#pragma once
// Internal to the transport: the exchange shared by the plain and the TLS
// connection. Only the transport's .cpp files include it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "configuration/Configuration.h"
#include "net/ConnectionInterface.h"
#include "net/ConnectionProxifier.h"
#include "net/Error.h"
#include "net/HTTPClientSession.h"
#include "net/NetworkSettings.h"

namespace Zembrix::Kzp::Net::Detail {

inline constexpr std::chrono::seconds kConnectTimeout{60};
inline constexpr std::chrono::seconds kPrepareTimeout{60};
inline constexpr std::chrono::seconds kWriteTimeout{10};

// The exchange over a stream whose lowest layer is a TCP socket. Every phase
// runs on the caller's thread on the connection's own I/O context, each under
// its own deadline. Completion handlers hold the connection; every Send
// drains its context before it returns, so no handler is left queued to hold
// the connection after the exchange.
template <class RequestBody, class ResponseBody, class Stream>
class BasicHTTPConnection : public ConnectionInterface<RequestBody, ResponseBody>,
                            public std::enable_shared_from_this<BasicHTTPConnection<RequestBody, ResponseBody, Stream>> {
public:
    using Request = HttpRequest<RequestBody>;
    using Response = HttpResponse<ResponseBody>;

    BasicHTTPConnection(std::string host, std::uint16_t port, Protocol protocol)
        : host_(std::move(host)),
          port_(port),
          protocol_(protocol),
          timer_(io_),
          proxifier_(ProxySettings{}, kConnectTimeout) {}

    ~BasicHTTPConnection() override = default;

    // Called by the owner right after construction.
    void Init() { stream_ = CreateStream(); }

    Response Send(Request request) override {
        timedOut_ = false;
        finished_ = false;
        request_ = std::move(request);
        parser_.emplace();
        parser_->body_limit(bodyLimit_);
        buffer_.consume(buffer_.size());
        error_ = {};

        std::unique_lock lock(mutex_);
        ThrowIfCancelled();
        io_.restart();
        try {
            proxifier_.Connect(Socket(), host_, port_, protocol_);

            timer_.expires_after(kPrepareTimeout);
            OnTimer({});
            PrepareStream(*stream_);
            timer_.cancel_one();
            if (timedOut_) {
                throw InternalTimeout(make_error_code(boost::system::errc::timed_out));
            }
            if (error_) {
                throw HandshakeError(error_);
            }

            // Let a Cancel that waited through the connect in.
            lock.unlock();
            lock.lock();
            ThrowIfCancelled();

            timer_.expires_after(kWriteTimeout);
            OnTimer({});
            boost::beast::http::async_write(
                *stream_, request_,
                [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                    self->OnWrite(ec);
                });
            running_ = true;
            lock.unlock();
            io_.run();
            lock.lock();
            running_ = false;
            ThrowIfCancelled();
            io_.restart();
        } catch (...) {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            running_ = false;
            DrainAfterFailure();
            throw;
        }
        if (timedOut_) {
            DrainAfterFailure();
            throw InternalTimeout(make_error_code(boost::system::errc::timed_out));
        }
        if (error_ && error_ != boost::asio::error::operation_aborted) {
            DrainAfterFailure();
            throw Error(error_, Error::IOError);
        }
        return parser_->release();
    }

    void Cancel() override {
        std::lock_guard lock(mutex_);
        if (finished_ || cancelled_) {
            return;
        }
        cancelled_ = true;
        if (running_) {
            // The sending thread is inside the I/O context: the socket is
            // touched only from there.
            boost::asio::post(io_, [weak = this->weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->CloseForCancel();
                }
            });
        } else {
            // Send is not inside the context and waits for the mutex before
            // it touches the socket again.
            CloseForCancel();
        }
    }

    void SetBodyLimit(std::uint64_t limit) override { bodyLimit_ = limit; }

    void SetProxySettings(ProxySettings settings) override {
        proxifier_ = ConnectionProxifier(std::move(settings), kConnectTimeout);
    }

protected:
    virtual std::unique_ptr<Stream> CreateStream() = 0;
    // Runs after the connect under its own deadline; leaves its outcome in error_.
    virtual void PrepareStream(Stream&) {}

    boost::asio::ip::tcp::socket& Socket() { return boost::beast::get_lowest_layer(*stream_); }

    // Written by the handlers on the sending thread only.
    boost::system::error_code error_;
    boost::asio::io_context io_;
    std::mutex mutex_;
    std::string host_;
    std::uint16_t port_;
    Protocol protocol_;
    std::unique_ptr<Stream> stream_;
    boost::asio::steady_timer timer_;

private:
    void ThrowIfCancelled() {
        if (cancelled_) {
            throw Error(boost::asio::error::operation_aborted, Error::IOError);
        }
    }

    void CloseForCancel() {
        finished_ = true;
        boost::system::error_code ignored;
        Socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        Socket().close(ignored);
        timer_.cancel();
    }

    // Completes whatever is still pending so that no queued handler keeps the
    // connection alive, and leaves the context ready for another run.
    void DrainAfterFailure() {
        finished_ = true;
        boost::system::error_code ignored;
        Socket().close(ignored);
        timer_.cancel();
        io_.restart();
        io_.run();
        io_.restart();
    }

    void OnTimer(const boost::system::error_code& ec) {
        if (ec) {
            if (ec != boost::asio::error::operation_aborted) {
                boost::system::error_code ignored;
                Socket().cancel(ignored);
                error_ = ec;
            } else if (!error_ || error_ == boost::asio::error::operation_aborted) {
                // A cancelled watch must not hide the failure that ended the phase.
                error_ = ec;
            }
            return;
        }
        if (timer_.expiry() <= std::chrono::steady_clock::now()) {
            boost::system::error_code ignored;
            Socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            Socket().close(ignored);
            timedOut_ = true;
            return;
        }
        if (!finished_) {
            timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& e) { self->OnTimer(e); });
        }
    }

    void OnWrite(const boost::system::error_code& ec) {
        if (ec) {
            // The write deadline stays armed and ends the exchange.
            error_ = ec;
            return;
        }
        const auto settings = Configuration::Get().GetSetting<ConfigurationTypes::NetworkSettings>();
        timer_.cancel_one();
        // A count of seconds beyond what the clock can hold means no deadline.
        constexpr std::uint64_t maxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 / 2;
        if (settings.read_timeout > maxSeconds) {
            timer_.expires_at(boost::asio::steady_timer::time_point::max());
        } else {
            timer_.expires_after(std::chrono::seconds(static_cast<std::int64_t>(settings.read_timeout)));
        }
        OnTimer({});
        boost::beast::http::async_read(
            *stream_, buffer_, *parser_,
            [self = this->shared_from_this()](const boost::system::error_code& e, std::size_t) { self->OnRead(e); });
    }

    void OnRead(boost::system::error_code ec) {
        if (ec && ec != boost::beast::http::error::need_buffer) {
            error_ = ec;
            if (ec == boost::beast::http::error::body_limit) {
                // Our own limit, not a peer's failure: end the exchange now
                // rather than keep the caller waiting for the read deadline.
                timer_.cancel();
            }
            // Otherwise the read deadline stays armed and ends the exchange
            // as a time-out, which the callers' retry policies count on.
            return;
        }
        Socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        if (ec && ec != boost::asio::error::not_connected) {
            error_ = ec;
            return;
        }
        finished_ = true;
        timer_.cancel_one();
    }

    std::atomic<bool> finished_{false};
    std::atomic<bool> timedOut_{false};
    // Guarded by mutex_.
    bool cancelled_ = false;
    bool running_ = false;
    boost::beast::flat_buffer buffer_;
    Request request_;
    std::optional<boost::beast::http::response_parser<ResponseBody>> parser_;
    std::uint64_t bodyLimit_ = kDefaultResponseBodyLimit;
    ConnectionProxifier proxifier_;
};

}  // namespace Zembrix::Kzp::Net::Detail
