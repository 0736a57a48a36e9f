// Figures for the common services: the cost of a cache write (the whole file
// is rewritten on every Set), of splitting a URI, and of posting work to the
// thread pool from one and from eight producers.
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>

#include "common/CacheFile.h"
#include "common/ThreadPool.h"
#include "common/UrlUtils.h"
#include "logger/Logger.h"

using namespace Zembrix::Kzp;
namespace fs = boost::filesystem;

static void CacheFileSet(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("ynx-bench-%%%%-%%%%");
    fs::create_directories(dir);
    {
        Utils::CacheFile cache(dir / "resources_cache.json");
        // Entries already in the file, beside the one being rewritten.
        for (int i = 0; i < state.range(0); ++i) {
            cache.Set("key" + std::to_string(i), std::string(36, 'x'));
        }
        for (auto _ : state) {
            cache.Set("agentId", "0f8fad5b-d9cb-469f-a165-70867728950e");
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(CacheFileSet)->Arg(1)->Arg(100);

static void ParseUri(benchmark::State& state) {
    const std::string uris[] = {
        "https://updates.example.test:8443/api/v1/components?channel=stable",
        "http://crl.example.test/ca/intermediate.crl",
        "ftp://not.matching/",
    };
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParseURI(uris[i++ % 3]));
    }
}
BENCHMARK(ParseUri);

static void ParseUriLong(benchmark::State& state) {
    const std::string uri = "http://host/" + std::string(static_cast<std::size_t>(state.range(0)), 'a') + "?x=y";
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParseURI(uri));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(uri.size()));
}
BENCHMARK(ParseUriLong)->Arg(1 << 10)->Arg(1 << 20);

// Items posted per second by `producers` threads to a pool of four workers,
// counted until every handler has run.
static void ThreadPoolPost(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    constexpr int perProducer = 20000;
    for (auto _ : state) {
        ThreadPool pool(4);
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                for (int i = 0; i < perProducer; ++i) {
                    boost::asio::post(pool.ioContext, [&done] { done.fetch_add(1, std::memory_order_relaxed); });
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        while (done.load() < producers * perProducer) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(state.iterations() * producers * perProducer);
}
BENCHMARK(ThreadPoolPost)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Debug lines of the cache and the URI parser would drown the figures.
    Logger::Get().SetSeverityLevel(fatal);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
