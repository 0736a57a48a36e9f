// Figures for the task service wire: reading a consumers answer of 100 tasks
// with about 10 KB of arguments each, and building each kind of request.
// "allocs" is the number of heap allocations per iteration.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "logger/Logger.h"
#include "tasks/RequestFactory.h"
#include "tasks/ResponseParser.h"
#include "tasks/Service.h"

// The replaced operators below pair operator new with free() on purpose;
// GCC sees malloc/free through the inlined replacements and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Counts every call to the replaced operator new, from any thread; the count only grows.
std::atomic<std::size_t> gAllocations{0};
}  // namespace

// Replaces the global allocation function so that each heap allocation adds one to the counter.
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request is rounded up to one byte so that each call still returns a distinct
    // non-null pointer; if malloc fails, bad_alloc is thrown, as the standard operator does.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Memory comes from malloc, so it has to go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace Zembrix::Kzp;
using namespace Zembrix::Kzp::Tmgr;

namespace {

// Runs the loop and reports heap allocations per iteration.
template <class Body>
void Measure(benchmark::State& state, Body body) {
    // Only the increase in the counter across body() is added up, so allocations made by the
    // benchmark loop itself are not counted.
    std::size_t before = 0;
    std::size_t total = 0;
    for (auto _ : state) {
        before = gAllocations.load(std::memory_order_relaxed);
        body();
        total += gAllocations.load(std::memory_order_relaxed) - before;
    }
    // Reports the average, for example 600 allocations over 200 iterations gives 3 allocs.
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(total) / static_cast<double>(state.iterations()));
}

// Builds a JSON answer whose items array holds the given number of tasks, each with a different id
// and uuid suffix.
std::string ConsumersAnswer(int tasks, std::size_t argumentBytes) {
    std::string answer = R"({"items":[)";
    for (int i = 0; i < tasks; ++i) {
        if (i > 0) answer += ',';
        std::string argument = R"({"add_components":[)";
        int n = 0;
        // Entries are added until the argument reaches the given size. Each entry for n below 10
        // is 40 characters plus a comma, so 10 KiB takes about 250 entries and ends slightly over
        // the target.
        while (argument.size() < argumentBytes) {
            if (n > 0) argument += ',';
            argument += "\"component-" + std::to_string(n++) + "-abcdefghijklmnopqrstuvwxyz\"";
        }
        argument += R"(],"WDQProto":"https","WDQPort":443})";
        // Adding i to a 12-digit base keeps the uuid tail the same length for every task.
        answer += R"({"id":)" + std::to_string(1000 + i) + R"(,"uuid":"6f1c2e0a-4d5b-4c3e-9a7f-)" +
                  std::to_string(100000000000 + i) + R"(","type":"UpdateFeatureSet","queue":"x#UpdateFeatureSet",)" +
                  R"("state":"assigned","priority":"high","cancellable":true,"progress":{"total":100,"current":0},)" +
                  R"("assignCount":1,"maxAssignCount":3,"startedAt":"2026-12-14T11:00:00.123Z",)" +
                  R"("context":{"runMode":"Manual"},"startedByUser":"admin","argument":)" + argument + "}";
    }
    return answer + "]}";
}

void ParseConsumersAnswer(benchmark::State& state) {
    // The answer is built once, outside the timed loop, so only parsing is measured.
    const std::string answer = ConsumersAnswer(100, 10 * 1024);
    const ResponseParser parser(nullptr);
    Measure(state, [&] { benchmark::DoNotOptimize(parser.ParseTaskArrayJSON(answer)); });
    // Makes the library report throughput in bytes per second of answer text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(answer.size()));
    state.counters["answer_KiB"] = static_cast<double>(answer.size()) / 1024.0;
}
BENCHMARK(ParseConsumersAnswer)->Unit(benchmark::kMillisecond);

const RequestFactory& Factory() {
    // A function-local static, built on the first call and then shared by every Build benchmark;
    // its token callback returns a fixed 40-character string.
    static const RequestFactory factory("", [] { return std::string(40, 't'); }, true, {});
    return factory;
}

// A task with every optional part filled, so the post request serializes the policy, the resource,
// the arguments and both maps.
Task PostedTask() {
    Task task("UpdateFeatureSet", "x#UpdateFeatureSet", std::make_unique<Policy>(Policy{"p-1", "policy", "name"}),
              std::make_unique<Resource>(Resource{"r-1", "machine", "host"}), {"agent-1"},
              std::make_shared<Task::Arguments>(R"({"add_components":["a","b","c"],"WDQPort":443})"), "admin",
              Priority::high, {}, {}, {}, -1, {{"details", R"({"k":[1,2,3]})"}}, {{"origin", "agent"}}, "");
    return task;
}

void BuildPostTask(benchmark::State& state) {
    // The task is built outside Measure, so its own allocations are not counted.
    const Task task = PostedTask();
    Measure(state, [&] { benchmark::DoNotOptimize(Factory().MakePostTaskRequest(task)); });
}
BENCHMARK(BuildPostTask);

void BuildConsumers(benchmark::State& state) {
    const std::vector<std::string> queues{"x#UpdateFeatureSet"};
    Measure(state, [&] { benchmark::DoNotOptimize(Factory().MakePostConsumersRequest(queues, "25s", 2)); });
}
BENCHMARK(BuildConsumers);

void BuildHeartbeat(benchmark::State& state) {
    Measure(state, [&] { benchmark::DoNotOptimize(Factory().MakePostHeartbeatsRequest(123456789)); });
}
BENCHMARK(BuildHeartbeat);

void BuildStarted(benchmark::State& state) {
    Measure(state, [&] { benchmark::DoNotOptimize(Factory().MakePutTaskStartedRequest(123456789)); });
}
BENCHMARK(BuildStarted);

void BuildProgress(benchmark::State& state) {
    Measure(state, [&] { benchmark::DoNotOptimize(Factory().MakePutTaskProgressRequest(123456789, 42)); });
}
BENCHMARK(BuildProgress);

void BuildCompleted(benchmark::State& state) {
    // The error carries context and there is a warning as well, so the completed request
    // serializes both.
    Err::DomainError error("YNXAgent", "installer_failed", "exit code 3");
    error.AddContext("errCode", "installer_failed");
    const std::vector<Err::DomainError> warnings{Err::DomainError("YNXAgent", "slow", "took long")};
    Measure(state, [&] {
        benchmark::DoNotOptimize(Factory().MakePutTaskCompletedRequest(123456789, "error", error, R"({"n":1})", warnings));
    });
}
BENCHMARK(BuildCompleted);

void BuildActivity(benchmark::State& state) {
    Activity activity("WaitForStandby", 123456789, {}, {{"reason", "update"}});
    Measure(state, [&] { benchmark::DoNotOptimize(Factory().MakePostActivityRequest(activity)); });
}
BENCHMARK(BuildActivity);

void BuildBlocker(benchmark::State& state) {
    const Blocker blocker("BitLocker suspension refused", 123456789, 77);
    Measure(state, [&] { benchmark::DoNotOptimize(Factory().MakePostBlockerRequest(blocker)); });
}
BENCHMARK(BuildBlocker);

void BuildGetTasks(benchmark::State& state) {
    // The query text is passed through unchanged as the request target.
    const std::string query = "state=started&lod=full&queue=x#UpdateAgent&executorId=agent-1&resourceId=r-1";
    Measure(state, [&] { benchmark::DoNotOptimize(Factory().MakeGetTasksRequest(query)); });
}
BENCHMARK(BuildGetTasks);

}  // namespace

int main(int argc, char** argv) {
    // The agent's usual level: the factory's debug lines are filtered, not written.
    Logger::Get().SetSeverityLevel(info);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
