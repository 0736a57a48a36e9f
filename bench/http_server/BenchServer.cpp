// The agent's HTTP server (listener and sessions) with a trivial handler.
#include <thread>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "BenchOptions.h"
#include "logger/Logger.h"
#include "net/HTTPSession.h"
#include "net/TCPListener.h"

namespace http = boost::beast::http;
using namespace Zembrix::Kzp;

int main(int argc, char** argv) {
    const auto options = BenchServer::ParseOptions(argc, argv);
    // Blocked before the listener starts its threads, so they inherit the mask and the signal
    // reaches only sigwait.
    const auto stopSignals = BenchServer::BlockStopSignals();
    // Only failures would be worth seeing during a load run.
    Logger::Get().SetSeverityLevel(warning);

    const auto delay = options.delay;
    // The delay is captured by value, and the sleep runs on whichever listener thread calls the
    // handler.
    Net::RequestHandler handler = [delay](http::request<http::string_body> request) {
        if (delay.count() > 0) {
            std::this_thread::sleep_for(delay);
        }
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "text/plain");
        response.keep_alive(request.keep_alive());
        response.body() = BenchServer::Body;
        response.prepare_payload();
        return response;
    };
    // The thread count is narrowed to std::uint8_t. The session factory captures the handler by
    // reference, which holds because the handler lives until main returns, after Stop.
    Net::TCPListener listener(options.address, options.port, static_cast<std::uint8_t>(options.threads),
                              [&handler](boost::asio::ip::tcp::socket socket) {
                                  return Net::HTTPSession::Create(std::move(socket), handler);
                              });
    listener.Start();
    // The port is read after Start, so a requested port of 0 is reported as the port actually
    // bound.
    BenchServer::AnnouncePort(listener.GetPort());
    BenchServer::WaitForStopSignal(stopSignals);
    listener.Stop();
    return 0;
}
