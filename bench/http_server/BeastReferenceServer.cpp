// Reference: a minimal asynchronous Boost.Beast server in the library's own
// example style (one I/O context run by N threads, a strand per connection),
// without time-outs, answering like BenchServer.
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "BenchOptions.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Set once in main before any worker thread starts, then only read by the handlers.
std::chrono::microseconds g_delay{0};

// The sleep blocks the worker thread that runs the handler, so at most as many delayed requests as
// there are threads are in progress at once. Keep-alive mirrors the request, and prepare_payload
// sets Content-Length from the body.
http::response<http::string_body> Handle(http::request<http::string_body>&& request) {
    if (g_delay.count() > 0) {
        std::this_thread::sleep_for(g_delay);
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(request.keep_alive());
    response.body() = BenchServer::Body;
    response.prepare_payload();
    return response;
}

// Each pending handler holds a shared_from_this reference; when the read/write chain stops, on an
// error or on close, the last reference drops and the socket closes.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket&& socket) : stream_(std::move(socket)) {}

    void Run() {
        // Dispatching onto the stream's executor runs the first read on the per-connection strand
        // that DoAccept gave the socket.
        net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::DoRead, shared_from_this()));
    }

private:
    void DoRead() {
        // The request is reset so each parse starts empty, while buffer_ is kept because it may
        // already hold bytes of the next pipelined request.
        request_ = {};
        http::async_read(stream_, buffer_, request_, beast::bind_front_handler(&Session::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code ec, std::size_t) {
        // end_of_stream means the client closed between requests; any other error simply ends the
        // session.
        if (ec == http::error::end_of_stream) {
            return DoClose();
        }
        if (ec) {
            return;
        }
        auto response = std::make_shared<http::response<http::string_body>>(Handle(std::move(request_)));
        // Storing the response keeps it alive until async_write, which only refers to it,
        // completes. need_eof decides whether to close afterwards.
        response_ = response;
        http::async_write(stream_, *response,
                          beast::bind_front_handler(&Session::OnWrite, shared_from_this(), response->need_eof()));
    }

    void OnWrite(bool close, beast::error_code ec, std::size_t) {
        if (ec) {
            return;
        }
        if (close) {
            return DoClose();
        }
        response_ = nullptr;
        DoRead();
    }

    void DoClose() {
        beast::error_code ec;
        // Half-closes the send side; the socket itself closes when the session is destroyed.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::shared_ptr<void> response_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& ioContext, const tcp::endpoint& endpoint)
        : ioContext_(ioContext), acceptor_(net::make_strand(ioContext)) {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        // A backlog of max_listen_connections keeps bursts of connects from being refused.
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    unsigned Port() const { return acceptor_.local_endpoint().port(); }

    void Run() { DoAccept(); }

private:
    void DoAccept() {
        // Every accepted socket gets its own strand, so sessions run in parallel across the worker
        // threads while each session's handlers run one at a time.
        acceptor_.async_accept(net::make_strand(ioContext_),
                               beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
    }

    void OnAccept(beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            std::make_shared<Session>(std::move(socket))->Run();
        }
        // Accepting continues even after a failed accept, so one error does not stop the listener.
        DoAccept();
    }

    net::io_context& ioContext_;
    tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = BenchServer::ParseOptions(argc, argv);
    g_delay = options.delay;
    // Blocked before the workers exist, so the threads inherit the mask and only sigwait in main
    // receives the signals.
    const auto stopSignals = BenchServer::BlockStopSignals();

    net::io_context ioContext{options.threads};
    auto listener =
        std::make_shared<Listener>(ioContext, tcp::endpoint{net::ip::make_address(options.address), options.port});
    listener->Run();
    // With port 0 the system picks a free port, so the real one is read back from the acceptor and
    // printed.
    BenchServer::AnnouncePort(listener->Port());

    std::vector<std::thread> workers;
    for (int i = 0; i < options.threads; ++i) {
        workers.emplace_back([&ioContext] { ioContext.run(); });
    }
    BenchServer::WaitForStopSignal(stopSignals);
    // stop makes run() return in every worker even while an accept is still pending; the threads
    // are then joined.
    ioContext.stop();
    for (auto& worker : workers) {
        worker.join();
    }
    return 0;
}
