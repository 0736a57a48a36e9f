// Callers build a converter for every conversion, so the figure that matters
// is construction (deserializing the embedded schema) plus one conversion,
// alone and with eight threads doing the same at once.
#include <string>

#include <benchmark/benchmark.h>

#include "common/FbConverter.h"

namespace {

using Zembrix::Kzp::FbConverter;

const std::string kUpdateAgentJson =
    R"({"maintenance_window":{"time_from":"01:00:00","time_to":"05:30:00","days_of_week":["MONDAY","FRIDAY"]},)"
    R"("installer_url":"http://127.0.0.1/installer","installer_version":{"release_name":"spring","release_id":"42",)"
    R"("build":"7"},"suspend_bitlocker":true})";

const std::string kEventJson =
    R"({"srcType":"AVManager","srcId":"av","eventType":"AVScanProgress","timestamp":17,)"
    R"("payload_type":"AVScanProgressPayload","payload":{"TaskId":"t-1"},"eventId":"e","acknowledge":"REQUIRED"})";

void ConvertOnce(benchmark::State& state, const char* schema, const std::string& json) {
    for (auto _ : state) {
        FbConverter converter(schema);
        flatbuffers::DetachedBuffer buffer = converter.GenerateFlatbufferFromJson(json);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UpdateAgentArgs(benchmark::State& state) {
    ConvertOnce(state, "tasks/UpdateAgentArgs.fbs", kUpdateAgentJson);
}

void BM_Event(benchmark::State& state) {
    ConvertOnce(state, "event.fbs", kEventJson);
}

BENCHMARK(BM_UpdateAgentArgs)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Event)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
