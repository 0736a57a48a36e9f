// Exchanges per second and latency of the client session and the retrying
// sender against a loopback server, beside a bare Boost.Beast synchronous
// client that also connects for every request.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/filesystem.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "configuration/Configuration.h"
#include "logger/Logger.h"
#include "net/HTTPClientSession.h"
#include "net/HTTPSender.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace Zembrix::Kzp;

namespace {

// One-thread loopback server: one request per connection, as the client uses it.
class LoopbackServer {
public:
    // Members are initialized in declaration order, so the acceptor is bound to an OS-chosen port
    // and stop_ is false before the server thread starts. Run then accepts on that thread until
    // destruction.
    LoopbackServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { Run(); });
    }
    // accept blocks, so a throwaway connection from the destructor wakes it; the loop then sees
    // stop_ and exits, and the thread is joined.
    ~LoopbackServer() {
        stop_ = true;
        boost::system::error_code ignored;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

private:
    void Run() {
        // One reply is built up front and written unchanged for every request.
        http::response<http::string_body> reply{http::status::ok, 11};
        reply.set(http::field::content_type, "application/json");
        reply.body() = R"({"status":"ok","items":[1,2,3]})";
        reply.prepare_payload();
        while (!stop_) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            // Failed accepts are retried, and the destructor's wake-up connection is dropped
            // unanswered.
            if (ec || stop_) {
                continue;
            }
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (!ec) {
                http::write(socket, reply, ec);
            }
            // Every connection serves exactly one request and is then shut down, so each client
            // exchange must open a new connection.
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Points at main's server from before the benchmarks run until after they finish; every benchmark
// dereferences it.
LoopbackServer* server = nullptr;

http::request<http::string_body> MakeRequest() {
    http::request<http::string_body> request{http::verb::post, "/api/v1/events", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = R"({"event":"heartbeat","sequence":42})";
    request.prepare_payload();
    return request;
}

void Rate(benchmark::State& state) {
    // kIsRate divides the iteration count by the elapsed time, giving exchanges per second.
    state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

void BM_BareBeast(benchmark::State& state) {
    const auto request = MakeRequest();
    const std::string port = std::to_string(server->Port());
    for (auto _ : state) {
        // A new context, resolver and socket each iteration, so the bare client also pays name
        // resolution and connection setup on every exchange.
        asio::io_context io;
        tcp::resolver resolver(io);
        tcp::socket socket(io);
        asio::connect(socket, resolver.resolve("127.0.0.1", port));
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        benchmark::DoNotOptimize(response);
    }
    Rate(state);
}

void BM_ClientSession(benchmark::State& state) {
    const auto request = MakeRequest();
    // Built once outside the loop; each Send is one exchange, and the server closes every
    // connection after answering.
    Net::HTTPClientSession session("127.0.0.1", server->Port(), Net::Protocol::Http, "");
    for (auto _ : state) {
        auto response = session.Send(request);
        benchmark::DoNotOptimize(response);
    }
    Rate(state);
}

void BM_Sender(benchmark::State& state) {
    const auto request = MakeRequest();
    Net::HTTPSender sender(Net::HTTPServerLocation("127.0.0.1", server->Port(), Net::Protocol::Http));
    for (auto _ : state) {
        auto response = sender.Send(request, {});
        benchmark::DoNotOptimize(response);
    }
    Rate(state);
}

// Each benchmark runs single-threaded for at least one second of measurement.
BENCHMARK(BM_BareBeast)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ClientSession)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Sender)->UseRealTime()->MinTime(1.0);

// Keeps each benchmark's real time per exchange so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Only plain iteration rows are kept, keyed by function name, so aggregate rows never replace
    // a timing.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                perExchange[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perExchange;
};

}  // namespace

int main(int argc, char** argv) {
    // Production logs at info (the sender's per-request debug lines are
    // filtered) and has its configuration loaded.
    Logger::Get().SetSeverityLevel(info);
    const auto config = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ynx-bench-%%%%.yaml");
    {
        std::ofstream out(config.string());
        // The file only sets network.read_timeout to 240 and is deleted right after its path is
        // handed to Configuration.
        out << "network:\n  read_timeout: 240\n";
    }
    Configuration::Get().SetConfigFilePath(config.string());
    boost::filesystem::remove(config);
    // The server starts before any benchmark runs and stays alive on main's stack until return.
    LoopbackServer loopback;
    server = &loopback;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto bare = reporter.perExchange.find("BM_BareBeast");
    if (bare != reporter.perExchange.end() && bare->second > 0) {
        for (const char* name : {"BM_ClientSession", "BM_Sender"}) {
            const auto it = reporter.perExchange.find(name);
            if (it != reporter.perExchange.end()) {
                // Example: 150 µs per session exchange against 50 µs per bare exchange prints
                // 3.00x.
                std::printf("%s / BM_BareBeast latency ratio: %.2fx\n", name, it->second / bare->second);
            }
        }
    }
    benchmark::Shutdown();
    // Cleared before the loopback server is destroyed at return, so no pointer to it remains.
    server = nullptr;
    return 0;
}
