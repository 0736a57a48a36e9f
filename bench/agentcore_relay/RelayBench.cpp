// Relayed requests per second and their latency through the agent-core link
// (TulvonProxy::SendRequest: token, headers, the retrying sender, a new
// connection per request) to the development agent core over loopback,
// against a bare Beast client that makes the same exchange on a new
// connection; the ratio of their latencies is printed at the end. Also token
// checks per second through VerifyAuthorizationToken on the library's
// loopback backend.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/core/core.hpp>

#include "DevCore.h"
#include "agentcore/TulvonProxy.h"
#include "modules/ModuleDispatcher.h"
#include "modules/ModuleManager.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Zembrix::Kzp::ModuleDispatcher;
using Zembrix::Kzp::ModuleManager;
using Zembrix::Kzp::TulvonProxy;
using Zembrix::Kzp::Test::DevCore;

// The relayed and bare benchmarks both request this path, so their latencies compare the same
// exchange with the core; a reply other than 200 is counted in "failures" rather than stopping the
// run.
const char* const kTarget = "/api/agent/v1/registration";

// Built once by Shared() in the untimed part of whichever benchmark runs first, and destroyed only
// after main returns.
struct Setup {
    Setup() {
        // Exchange logging is not what is measured.
        boost::log::core::get()->set_logging_enabled(false);
        // The link keeps its cache file in the current directory.
        scratch = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("relay-bench-%%%%-%%%%");
        // The working directory is switched for the rest of the process and is not restored when
        // Setup is destroyed.
        boost::filesystem::create_directories(scratch);
        boost::filesystem::current_path(scratch);
        // The core is started before QMB_ENDPOINT is set, because the endpoint is read from the
        // running core, and the variable is set before the link is initialized so that the link
        // connects to that core.
        const auto options = DevCore::Options::Registered();
        core = std::make_unique<DevCore>(options);
        ::setenv("QMB_ENDPOINT", core->Endpoint().c_str(), 1);
        proxy = std::make_unique<TulvonProxy>();
        // The dispatcher is given the manager and the link itself; the program aborts on failure,
        // since no benchmark here can run without the link.
        if (!proxy->Initialize(ModuleDispatcher(manager, proxy.get()))) {
            std::cerr << "the agent-core link could not connect" << std::endl;
            std::abort();
        }
        // Minted once after the link is up and reused by every BM_VerifyAuthorizationToken
        // iteration, so the token checks never pay for minting.
        adminToken = core->MintToken({{"tulvon", "ynx_agent", "local", "admin"}});
    }
    // The link is reset before the core, so it shuts down while the core is still listening; the
    // scratch directory goes last, and any removal error is ignored.
    ~Setup() {
        proxy.reset();
        core.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(scratch, ignored);
    }

    boost::filesystem::path scratch;
    // Held by pointer so that it is built in the constructor body, after logging is off and the
    // scratch directory is current, and so the destructor controls its teardown order.
    std::unique_ptr<DevCore> core;
    // The dispatcher handed to the link refers to this manager, and the destructor resets the link
    // before members are destroyed, so the manager outlives the link.
    ModuleManager manager;
    std::unique_ptr<TulvonProxy> proxy;
    std::string adminToken;
};

// A function-local static is initialized exactly once even when four benchmark threads call this
// at the same moment, so every thread shares one core and one link.
Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_RelayedRequest(benchmark::State& state) {
    Setup& setup = Shared();
    std::int64_t failures = 0;
    for (auto _ : state) {
        // Each iteration is one full SendRequest with an empty body; with Threads(4), four threads
        // call the same link at once.
        const auto response = setup.proxy->SendRequest(http::verb::get, kTarget, std::string());
        if (response.result_int() != 200) {
            ++failures;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // Each thread keeps its own failures tally; the library sums such counters across threads by
    // default.
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_RelayedRequest)->UseRealTime();
BENCHMARK(BM_RelayedRequest)->Threads(4)->UseRealTime();

void BM_BareBeastClient(benchmark::State& state) {
    Setup& setup = Shared();
    // The bare client talks to the core's API port with its current token directly, bypassing the
    // link; the address is resolved once, outside the loop.
    const std::string port = std::to_string(setup.core->ApiPort());
    const std::string token = "Bearer " + setup.core->CurrentToken();
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    const auto endpoints = resolver.resolve("127.0.0.1", port);
    std::int64_t failures = 0;
    for (auto _ : state) {
        // A new socket every iteration matches the link's new connection per request; it is closed
        // by its destructor at the end of the iteration.
        asio::ip::tcp::socket socket(context);
        asio::connect(socket, endpoints);
        // The 11 is HTTP/1.1.
        http::request<http::string_body> request{http::verb::get, kTarget, 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::authorization, token);
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        if (response.result_int() != 200) {
            ++failures;
        }
        boost::system::error_code ignored;
        // Errors from shutdown are ignored, since the exchange has already been counted.
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_BareBeastClient)->UseRealTime();
BENCHMARK(BM_BareBeastClient)->Threads(4)->UseRealTime();

void BM_VerifyAuthorizationToken(benchmark::State& state) {
    Setup& setup = Shared();
    std::int64_t refused = 0;
    for (auto _ : state) {
        // Counts calls that return false, using the admin token minted in Setup and the admin-role
        // callback.
        if (!setup.proxy->VerifyAuthorizationToken(setup.adminToken, Zembrix::Kzp::Role::AgentAdminAuthorizeCb)) {
            ++refused;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_VerifyAuthorizationToken)->UseRealTime();
BENCHMARK(BM_VerifyAuthorizationToken)->Threads(4)->UseRealTime();

// Keeps each run's real time per iteration, to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The console output is printed first, unchanged. Only plain iteration runs without errors are
    // recorded, so mean, median and error rows never overwrite a time. The key is the full run
    // name, such as "BM_RelayedRequest/real_time/threads:4".
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;
};

// Prints nothing when either run is absent, for example when excluded by a filter, or when the
// bare time is zero. Example: relay 300 µs and bare 100 µs print 3.
void PrintRatio(const RatioReporter& reporter, const std::string& relay, const std::string& bare) {
    const auto r = reporter.times.find(relay);
    const auto b = reporter.times.find(bare);
    if (r != reporter.times.end() && b != reporter.times.end() && b->second > 0) {
        std::cout << "relay/bare latency ratio (" << relay << " vs " << bare << "): " << r->second / b->second
                  << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the program with status 1 before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names must match exactly the names the library derives from the registrations,
    // UseRealTime and Threads included.
    PrintRatio(reporter, "BM_RelayedRequest/real_time", "BM_BareBeastClient/real_time");
    PrintRatio(reporter, "BM_RelayedRequest/real_time/threads:4", "BM_BareBeastClient/real_time/threads:4");
    benchmark::Shutdown();
    return 0;
}
