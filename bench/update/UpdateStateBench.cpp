// Figures for the update-state database: an agent's component request that
// is consolidated with a waiting request of N components (the waiting row and
// its N actions are deleted and written anew), and SetComponents with 1,000
// components. Each is shown beside a bare SQLite transaction that deletes and
// inserts the same number of rows with synchronous=FULL on a file in the same
// directory; "ratio" is the module's time per operation over the bare one.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "common/SQLite.h"
#include "logger/Logger.h"
#include "update/UpdateStateManager.h"

using namespace Zembrix::Kzp;
using namespace Zembrix::Kzp::RemInst;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Scratch {
    Scratch() : dir(fs::temp_directory_path() / fs::unique_path("ynx-update-bench-%%%%-%%%%")) {
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
    std::string File(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

std::string Name(std::int64_t i) { return "component-" + std::to_string(i); }

// Seconds per transaction that deletes `rows` rows and inserts `rows` rows.
double BareTransaction(const std::string& path, std::int64_t rows, int repetitions) {
    SQLConnection db(path, false);
    db.ExecuteStatement("PRAGMA synchronous=FULL;");
    db.ExecuteStatement("CREATE TABLE IF NOT EXISTS t(request_id INTEGER, name TEXT, action TEXT, "
                        "PRIMARY KEY(request_id, name));");
    std::int64_t id = 0;
    const auto start = Clock::now();
    for (int r = 0; r < repetitions; ++r) {
        db.ExecuteInTransaction([&] {
            db.ExecuteStatement("DELETE FROM t;");
            auto insert = db.CreateStatement("INSERT INTO t (request_id, name, action) VALUES (?, ?, ?);");
            ++id;
            for (std::int64_t i = 0; i < rows; ++i) {
                insert->Binder() << id << Name(i) << std::string("install");
                insert->StepAndReset();
            }
        });
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / repetitions;
}

void Report(benchmark::State& state, double modulePerOp, std::int64_t rows, const std::string& barePath) {
    const double bare = BareTransaction(barePath, rows, 20);
    state.counters["module_ms"] = modulePerOp * 1e3;
    state.counters["bare_ms"] = bare * 1e3;
    state.counters["ratio"] = modulePerOp / bare;
}

void EnqueueWithConsolidation(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    Scratch scratch;
    double seconds = 0;
    std::int64_t operations = 0;
    {
        UpdateStateManager manager(scratch.File("update_state.sqlite"));
        Components components;
        for (std::int64_t i = 0; i < n; ++i) {
            components.insert({Name(i), ComponentState::not_installed});
        }
        manager.SetComponents(components);
        UpdateRequest waiting;
        for (std::int64_t i = 1; i < n; ++i) {
            waiting.ToInstall.insert(Name(i));
        }
        manager.EnqueueUpdateRequest(waiting);

        UpdateRequest request;
        request.ToInstall.insert(Name(0));
        for (auto _ : state) {
            const auto start = Clock::now();
            const auto result = manager.EnqueueUpdateRequest(request);
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            ++operations;
            if (result != UpdateRequestEnqueueResult::accepted) {
                state.SkipWithError("not accepted");
                break;
            }
        }
    }
    Report(state, seconds / static_cast<double>(operations), n, scratch.File("bare.sqlite"));
}
BENCHMARK(EnqueueWithConsolidation)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void SetComponents(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    Scratch scratch;
    double seconds = 0;
    std::int64_t operations = 0;
    {
        UpdateStateManager manager(scratch.File("update_state.sqlite"));
        Components installed;
        Components notInstalled;
        for (std::int64_t i = 0; i < n; ++i) {
            installed.insert({Name(i), ComponentState::installed});
            notInstalled.insert({Name(i), ComponentState::not_installed});
        }
        bool flip = false;
        for (auto _ : state) {
            const auto start = Clock::now();
            manager.SetComponents(flip ? installed : notInstalled);
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            ++operations;
            flip = !flip;
        }
    }
    Report(state, seconds / static_cast<double>(operations), n, scratch.File("bare.sqlite"));
}
BENCHMARK(SetComponents)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Figures without log formatting: the module's info lines go to files in
    // production, which is not what is measured here.
    Logger::Get().SetSeverityLevel(fatal);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
