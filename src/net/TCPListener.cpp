/*
 * Runs a TCP acceptor on a pool of threads that share one io_context. Start opens and binds the
 * acceptor, arms one accept into a spare socket and launches the workers. Each completed accept
 * moves the socket into a session from the factory and re-arms, so one accept is pending at a
 * time. A failed accept waits on a timer before re-arming. Stop halts the context, joins the
 * workers and closes the acceptor; sockets still open are closed by Session's destructor.
 */
#include "net/TCPListener.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "net/ChildSafety.h"

namespace Zembrix::Kzp::Net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* Channel = "TCPListener";
constexpr int Backlog = 128;
// A failing accept (typically out of descriptors) fails again at once; the
// pause keeps it from spinning a worker and flooding the log until it clears.
constexpr std::chrono::milliseconds AcceptRetryPause{100};

}  // namespace

Session::Session(tcp::socket&& socket) noexcept : socket_(std::move(socket)) {}

Session::~Session() {
    if (socket_.is_open()) {
        // Nothing can be reported from here; the descriptor is released either way.
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
}

class TCPListener::Impl {
public:
    // The thread count is also the context's concurrency hint; with 0, Start launches no worker
    // and no handler ever runs.
    Impl(const std::string& address, std::uint16_t port, std::uint8_t threads, SessionFactory factory)
        : ioContext_(threads),
          acceptor_(ioContext_),
          spare_(ioContext_),
          endpoint_(asio::ip::make_address(address), port),
          threadCount_(threads),
          factory_(std::move(factory)),
          retryTimer_(ioContext_) {}

    void Start() {
        acceptor_.open(endpoint_.protocol());
        KeepFromChildren(acceptor_.native_handle());
        // Lets a restarted listener bind the port while earlier connections on it are still in
        // TIME_WAIT.
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint_);
        acceptor_.listen(Backlog);
        // Arming before the workers exist only queues the accept; it completes once a worker calls
        // run.
        ArmAccept();
        workers_.reserve(workers_.size() + threadCount_);
        for (unsigned i = 0; i < threadCount_; ++i) {
            workers_.emplace_back([this] { Work(); });
        }
    }

    void Stop() {
        // stop makes every worker's run() return, so Work exits; handlers still queued are not
        // run.
        ioContext_.stop();
        for (auto& worker : workers_) {
            if (worker.joinable()) {
                worker.join();
            }
        }
        // The acceptor is closed only after the joins, so no accept handler can touch it at the
        // same time.
        if (acceptor_.is_open()) {
            acceptor_.close();
        }
    }

    std::uint16_t GetPort() const { return acceptor_.local_endpoint().port(); }

private:
    void Work() {
        ScopeTracer tracer(info, "TCPListener worker thread", Channel);
        for (;;) {
            try {
                // run returns normally when the context is stopped or runs out of work, and that
                // ends the worker.
                ioContext_.run();
                return;
            } catch (const std::exception& e) {
                // The context may be run again after a handler threw; going back
                // to it keeps the pool at full strength.
                KZP_LOG(Channel, error) << "io_context uncaught exception: " << e.what();
            }
        }
    }

    void ArmAccept() {
        // The accept is re-armed only from OnAccept or the retry timer, which keeps exactly one
        // accept in flight.
        acceptor_.async_accept(spare_, [this](const boost::system::error_code& ec) { OnAccept(ec); });
    }

    void OnAccept(const boost::system::error_code& ec) {
        if (!ec) {
            // The moved-from spare_ is left closed on the same executor, ready to receive the next
            // accept.
            tcp::socket socket(std::move(spare_));
            KeepFromChildren(socket.native_handle());
            try {
                // A null session just drops the connection; the socket was handed to the factory
                // by value.
                if (auto session = factory_(std::move(socket))) {
                    session->Run();
                }
            } catch (...) {
                // The exception goes on to the worker's log line; only this one
                // connection is lost, the listener keeps accepting.
                ArmAccept();
                // Rethrown after re-arming, the exception is logged by Work's catch, which then
                // runs the context again.
                throw;
            }
            ArmAccept();
            return;
        }
        // operation_aborted comes from cancelling or closing the acceptor; only an acceptor that
        // is still open is re-armed.
        if (ec == asio::error::operation_aborted) {
            if (acceptor_.is_open()) {
                ArmAccept();
            }
            return;
        }
        KZP_LOG(Channel, error) << "Accept failed: " << ec.message() << ":" << ec;
        // Only one accept is pending, so the timer is never re-armed while it waits; a cancelled
        // wait re-arms nothing.
        retryTimer_.expires_after(AcceptRetryPause);
        retryTimer_.async_wait([this](const boost::system::error_code& waitEc) {
            if (!waitEc) {
                ArmAccept();
            }
        });
    }

    asio::io_context ioContext_;
    tcp::acceptor acceptor_;
    tcp::socket spare_;
    tcp::endpoint endpoint_;
    std::vector<std::thread> workers_;
    // A uint8_t, so the pool holds at most 255 workers.
    std::uint8_t threadCount_;
    SessionFactory factory_;
    asio::steady_timer retryTimer_;
};

TCPListener::TCPListener(const std::string& address, std::uint16_t port, std::uint8_t threads,
                         SessionFactory factory)
    : impl_(std::make_unique<Impl>(address, port, threads, std::move(factory))) {}

// A destructor must not throw, so a failing Stop is logged; after an earlier Stop, the joins and
// the close find nothing left to do.
TCPListener::~TCPListener() {
    try {
        impl_->Stop();
    } catch (const std::exception& e) {
        KZP_LOG(Channel, error) << "Stopping the listener failed: " << e.what();
    }
}

void TCPListener::Start() { impl_->Start(); }

void TCPListener::Stop() { impl_->Stop(); }

std::uint16_t TCPListener::GetPort() const { return impl_->GetPort(); }

}  // namespace Zembrix::Kzp::Net
