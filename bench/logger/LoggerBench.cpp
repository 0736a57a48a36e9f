// Cost of the log statements that sit on every hot path: a record that the
// level filter drops must cost tens of nanoseconds at most, and so must a
// scope tracer below its channel's level.
#include <benchmark/benchmark.h>

#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "logger/Log.h"
#include "logger/LogFormat.h"
#include "logger/Logger.h"
#include "logger/ScopeTracer.h"

namespace {

using namespace Zembrix::Kzp;
namespace logging = boost::log;

// Formats like the file sink does and then throws the text away.
class NullBackend : public logging::sinks::basic_formatted_sink_backend<char, logging::sinks::synchronized_feeding> {
public:
    void consume(const logging::record_view&, const string_type& text) { benchmark::DoNotOptimize(text.data()); }
};

void InstallNullSink() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    // The attributes that the agent's start-up adds to every record.
    auto core = logging::core::get();
    core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
    core->add_global_attribute("TimeStampUTC", logging::attributes::utc_clock());
    core->add_global_attribute("ThreadID", logging::attributes::current_thread_id());
    core->add_global_attribute("ProcessID", logging::attributes::current_process_id());
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<NullBackend>>();
    sink->set_formatter([](const logging::record_view& rec, logging::formatting_ostream& out) {
        LogFormat::FormatText(rec, out.stream());
    });
    logging::core::get()->add_sink(sink);
}

void BM_RecordFilteredOut(benchmark::State& state) {
    InstallNullSink();
    Logger::Get().SetSeverityLevel(warning);
    int value = 42;
    for (auto _ : state) {
        KZP_LOG("TaskManager", debug) << "value " << value;
    }
}
BENCHMARK(BM_RecordFilteredOut);

void BM_RecordPassingToNullSink(benchmark::State& state) {
    InstallNullSink();
    Logger::Get().SetSeverityLevel(trace);
    int value = 42;
    for (auto _ : state) {
        KZP_LOG("TaskManager", info) << "value " << value;
    }
}
BENCHMARK(BM_RecordPassingToNullSink);

void BM_ScopeTracerDisabled(benchmark::State& state) {
    InstallNullSink();
    Logger::Get().SetSeverityLevel(info);
    for (auto _ : state) {
        ScopeTracer tracer(trace, "Run()", "TaskManager");
    }
}
BENCHMARK(BM_ScopeTracerDisabled);

void BM_ScopeTracerEnabled(benchmark::State& state) {
    InstallNullSink();
    Logger::Get().SetSeverityLevel(trace);
    for (auto _ : state) {
        ScopeTracer tracer(trace, "Run()", "TaskManager");
    }
}
BENCHMARK(BM_ScopeTracerEnabled);

}  // namespace

BENCHMARK_MAIN();
