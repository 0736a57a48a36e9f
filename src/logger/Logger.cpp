/*
 * Holds the process-wide table of log levels and connects it to the logging library. Creating the
 * singleton installs a level check that calls Filter, so a record below its channel's level is
 * never opened. The console sink runs the same check again through SinkFilter. A channel's own
 * entry wins over the atomic global level.
 */
#include "logger/Logger.h"

#include <iostream>

#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/core/null_deleter.hpp>

#include "logger/GlobalLogger.h"
#include "logger/Log.h"
#include "logger/LogFormat.h"

namespace Zembrix::Kzp {

Logger& Logger::Get() {
    static Logger instance;
    return instance;
}

Logger::Logger() {
    // A lambda without captures converts to the plain function pointer that LevelFilter expects.
    Log::SetLevelFilter([](std::string_view channel, int severity) { return Get().Filter(channel, severity); });
}

void Logger::SetSeverityFor(const std::string& channel, SeverityLevel level) {
    // "Global" is never stored in the map; it only sets the atomic level.
    if (channel == "Global") {
        SetSeverityLevel(level);
        return;
    }
    channelLevels_[channel] = level;
}

SeverityLevel Logger::GetSeverityFor(std::string_view channel) const noexcept {
    // The transparent Hash lets a string_view be looked up without building a std::string.
    if (!channelLevels_.empty()) {
        if (auto it = channelLevels_.find(channel); it != channelLevels_.end()) {
            return it->second;
        }
    }
    return GetSeverityLevel();
}

void Logger::UpdateAllWith(SeverityLevel level) {
    SetSeverityLevel(level);
    // Only existing entries are overwritten; no channel is added.
    for (auto& entry : channelLevels_) {
        entry.second = level;
    }
}

namespace {

bool SinkFilter(const boost::log::attribute_value_set& attrs) {
    auto severity = boost::log::extract<BoostSeverity>("Severity", attrs);
    auto channel = boost::log::extract<std::string>("Channel", attrs);
    // A record without a severity or channel attribute always passes.
    if (!severity || !channel) {
        return true;
    }
    return Logger::Get().Filter(*channel, static_cast<int>(*severity));
}

}  // namespace

void Logger::RefreshProcessId() {
    auto core = boost::log::core::get();
    auto attributes = core->get_global_attributes();
    // The attribute is replaced only when Init has already added it.
    if (attributes.find("ProcessID") != attributes.end()) {
        attributes.erase("ProcessID");
        attributes.insert("ProcessID", boost::log::attributes::current_process_id());
        core->set_global_attributes(attributes);
    }
}

void Logger::SetupLogToConsole() {
    using Backend = boost::log::sinks::text_ostream_backend;
    auto backend = boost::make_shared<Backend>();
    // std::clog is a static stream, so the sink must never delete it.
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(backend);
    sink->set_filter(&SinkFilter);
    sink->set_formatter([](const boost::log::record_view& rec, boost::log::formatting_ostream& out) {
        LogFormat::FormatText(rec, out.stream());
    });
    boost::log::core::get()->add_sink(sink);
}

}  // namespace Zembrix::Kzp
