// Token checks per second through the client library: its loopback backend
// against the development agent core (one HTTP exchange per check), beside
// its in-process backend as the floor of the library's own cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/log/core/core.hpp>

#include "DevCore.h"
#include "qmb/qmb.h"
#include "qmb/qmb_fake.h"

using Zembrix::Kzp::Test::DevCore;

namespace {

int AcceptAdmin(const char*, const char*, const char*, const char* role, void*) {
    return std::string(role) == "admin" ? 1 : 0;
}

const std::vector<DevCore::Claim> kClaims = {{"tulvon", "ynx-agent", "local", "viewer"},
                                             {"tulvon", "ynx-agent", "local", "admin"}};

// The core's listeners log every worker thread; that is not what is measured.
struct QuietLog {
    QuietLog() { boost::log::core::get()->set_logging_enabled(false); }
};

struct Loopback {
    Loopback() {
        ::setenv("QMB_ENDPOINT", core.Endpoint().c_str(), 1);
        token = core.MintToken(kClaims);
        if (qmb_error_t* error = qmb_connect_sso(&client)) {
            qmb_error_free(error);
            std::abort();
        }
    }
    QuietLog quiet;  // before the core starts
    DevCore core;
    std::string token;
    qmb_client_t* client = nullptr;
};

Loopback& Shared() {
    static Loopback loopback;  // one core for every benchmark and thread
    return loopback;
}

void BM_VerifyAuthTokenLoopback(benchmark::State& state) {
    Loopback& loopback = Shared();
    std::int64_t failures = 0;
    for (auto _ : state) {
        qmb_error_t* error = qmb_client_verify_auth_token(loopback.client, loopback.token.data(),
                                                          loopback.token.size(), AcceptAdmin, nullptr);
        if (error != nullptr) {
            ++failures;
            qmb_error_free(error);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_VerifyAuthTokenLoopback)->UseRealTime();
BENCHMARK(BM_VerifyAuthTokenLoopback)->Threads(4)->UseRealTime();

void BM_VerifyAuthTokenInProcess(benchmark::State& state) {
    auto fake = std::make_shared<Qmb::Fake::State>();
    fake->tokens["token"] = {{"tulvon", "ynx-agent", "local", "viewer"}, {"tulvon", "ynx-agent", "local", "admin"}};
    Qmb::Fake::Attach(fake);
    qmb_client_t* client = nullptr;
    qmb_error_free(qmb_connect_sso(&client));
    for (auto _ : state) {
        qmb_error_t* error = qmb_client_verify_auth_token(client, "token", 5, AcceptAdmin, nullptr);
        benchmark::DoNotOptimize(error);
        qmb_error_free(error);
    }
    qmb_error_free(qmb_client_destroy(client));
    Qmb::Fake::Attach(nullptr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyAuthTokenInProcess);

}  // namespace

BENCHMARK_MAIN();
