// One HTTPS exchange per call (context set-up, handshake, request) against a
// loopback server, once with a one-certificate CA bundle and once with the
// system's full CA bundle. The bundle is read once per process, so each
// variant runs in a child process of its own; the parent prints the figures
// and the share of an exchange that the bundle takes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/beast/http.hpp>

#include "TestPki.h"
#include "TlsTestServer.h"
#include "logger/Logger.h"
#include "net/HTTPClientSession.h"

using namespace Zembrix::Kzp;
namespace tk = Zembrix::Kzp::Test;

namespace {

// When this file is missing, main runs only the one-certificate variant.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Member order matters: leaf is initialized from pki, so pki has to be declared first, and server,
// declared last, is destroyed before the directory that holds the bundle.
struct Setup {
    tk::TestPki pki;
    tk::Leaf leaf = pki.MakeLeaf();
    tk::PkiTempDir dir;
    std::string bundlePath;
    std::unique_ptr<tk::TlsTestServer> server;
};

// Benchmarks receive only their State, so RunVariant publishes its setup here while the benchmarks
// run and clears it afterwards.
Setup* g_setup = nullptr;

// A new session in each iteration, so every timed exchange pays for context set-up, handshake and
// request.
void BM_HttpsExchange(benchmark::State& state) {
    // Version 11 means HTTP/1.1, which needs the Host header set on the next line.
    Net::StringRequest request{boost::beast::http::verb::get, "/", 11};
    request.set(boost::beast::http::field::host, "localhost");
    for (auto _ : state) {
        Net::HTTPClientSession session("localhost", g_setup->server->Port(), Net::Protocol::Https,
                                       g_setup->bundlePath);
        auto response = session.Send(request);
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_HttpsExchange)->Unit(benchmark::kMicrosecond);

// The context set-up alone: the bundle's certificates go into a new store.
void BM_ContextSetup(benchmark::State& state) {
    for (auto _ : state) {
        Net::HTTPClientSession session("localhost", g_setup->server->Port(), Net::Protocol::Https,
                                       g_setup->bundlePath);
        benchmark::DoNotOptimize(session);
    }
}
BENCHMARK(BM_ContextSetup)->Unit(benchmark::kMicrosecond);

class CapturingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Keyed by function name; the time is in microseconds because of each benchmark's
            // Unit. If the same name is reported more than once, the last run reported wins.
            microseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> microseconds;
};

// Each PEM certificate has one BEGIN CERTIFICATE marker. The search restarts one character past
// each hit, so a bundle of one test CA gives 1.
int CountCertificates(const std::string& pem) {
    int count = 0;
    for (auto at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos; at = pem.find("BEGIN CERTIFICATE", at + 1)) {
        ++count;
    }
    return count;
}

// Runs the benchmarks with one bundle; returns exchange and set-up times.
std::map<std::string, double> RunVariant(bool fullBundle, int argc, char** argv, int& certificates) {
    Setup setup;
    std::string bundle = setup.pki.CaPem();
    // The system certificates are followed by the test CA, so the loopback server's leaf still
    // verifies. An unreadable file adds nothing.
    if (fullBundle) {
        std::ifstream system(kSystemBundle);
        bundle = std::string((std::istreambuf_iterator<char>(system)), std::istreambuf_iterator<char>()) + bundle;
    }
    certificates = CountCertificates(bundle);
    setup.bundlePath = setup.dir.Write("bundle.pem", bundle);
    setup.server = std::make_unique<tk::TlsTestServer>(setup.leaf.cert.get(), setup.leaf.key.get());
    g_setup = &setup;

    // Called once per child process, on that child's own copy of the arguments.
    benchmark::Initialize(&argc, argv);
    CapturingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_setup = nullptr;
    return reporter.microseconds;
}

}  // namespace

int main(int argc, char** argv) {
    Logger::Get().SetSeverityLevel(warning);
    if (access(kSystemBundle, R_OK) != 0) {
        std::cerr << "the full CA bundle " << kSystemBundle << " is missing; only the one-certificate bundle runs\n";
    }
    struct Figures {
        double exchange = 0;
        double setup = 0;
        int certificates = 0;
    };
    Figures figures[2];
    for (int variant = 0; variant < 2; ++variant) {
        // A second check, so that a missing system bundle ends the loop before any fork.
        if (variant == 1 && access(kSystemBundle, R_OK) != 0) {
            break;
        }
        // Flushed before fork; otherwise both parent and child would hold this text in their
        // buffers and it would be printed twice.
        std::cout << (variant == 0 ? "\n== one-certificate CA bundle ==\n" : "\n== full system CA bundle ==\n")
                  << std::flush;
        // The child sends its figures to the parent through this pipe as one text line.
        int fds[2];
        if (pipe(fds) != 0) {
            return 1;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int certificates = 0;
            const auto times = RunVariant(variant == 1, argc, argv, certificates);
            // A benchmark left out by a filter reads as 0, and main treats an exchange time of 0
            // as a variant that did not run.
            const auto find = [&](const char* name) {
                const auto found = times.find(name);
                return found == times.end() ? 0.0 : found->second;
            };
            char line[128];
            const int length = std::snprintf(line, sizeof line, "%f %f %d\n", find("BM_HttpsExchange"),
                                             find("BM_ContextSetup"), certificates);
            [[maybe_unused]] const auto written = write(fds[1], line, static_cast<std::size_t>(length));
            // _exit does not flush stdio, so the child's report is flushed here first.
            std::cout << std::flush;
            // _exit skips exit handlers and static destructors in the forked copy.
            _exit(0);
        }
        close(fds[1]);
        // Zeroed, and read into at most 127 bytes, so the line is always terminated. If nothing
        // arrives, sscanf parses nothing and the figures stay 0.
        char line[128] = {};
        [[maybe_unused]] const auto got = read(fds[0], line, sizeof line - 1);
        close(fds[0]);
        // Reaps the child before the next variant forks.
        waitpid(pid, nullptr, 0);
        std::sscanf(line, "%lf %lf %d", &figures[variant].exchange, &figures[variant].setup,
                    &figures[variant].certificates);
    }

    std::printf("\n%-28s %14s %14s %8s\n", "bundle", "exchange (us)", "set-up (us)", "certs");
    const char* names[2] = {"one certificate", "full system bundle"};
    for (int variant = 0; variant < 2; ++variant) {
        if (figures[variant].exchange > 0) {
            std::printf("%-28s %14.1f %14.1f %8d\n", names[variant], figures[variant].exchange, figures[variant].setup,
                        figures[variant].certificates);
        }
    }
    if (figures[0].exchange > 0 && figures[1].exchange > 0) {
        // The full bundle's cost is the difference in set-up time. For example, set-ups of 300 and
        // 1300 us with an exchange of 2000 us give 1000 us, or 50.0 %.
        const double bundleCost = figures[1].setup - figures[0].setup;
        std::printf("share of one exchange taken by the full bundle: %.1f %% (%.1f us of %.1f us)\n",
                    100.0 * bundleCost / figures[1].exchange, bundleCost, figures[1].exchange);
    }
    return 0;
}
