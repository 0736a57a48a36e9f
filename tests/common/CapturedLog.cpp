/*
 * Captures Boost.Log records in memory for tests. A CapturedLog object adds a synchronous sink to
 * the logging core when it is built and removes it when it is destroyed, so it keeps only the
 * records emitted while it lives. The backend turns each record into a Line of channel, numeric
 * severity and message, and appends it under its own mutex. Lines copies the vector under that
 * same mutex, and Count, Contains and Dump search or format that copy rather than the live vector.
 */
#include "CapturedLog.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

namespace Zembrix::Kzp::Test {
namespace {

class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    // A record without a trivial severity_level attribute gets severity -1, so Count never matches
    // it against any SeverityLevel. A missing channel or message stays empty.
    void consume(const boost::log::record_view& record) {
        CapturedLog::Line line;
        if (auto channel = boost::log::extract<std::string>("Channel", record)) {
            line.channel = *channel;
        }
        if (auto severity = boost::log::extract<boost::log::trivial::severity_level>("Severity", record)) {
            line.severity = static_cast<int>(*severity);
        } else {
            line.severity = -1;
        }
        if (auto message = boost::log::extract<std::string>("Message", record)) {
            line.message = *message;
        }
        // The frontend serializes calls to consume, but Lines reads from other threads without
        // that lock, hence this mutex.
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }

    mutable std::mutex mutex;
    std::vector<CapturedLog::Line> lines;
};

using Frontend = boost::log::sinks::synchronous_sink<Backend>;

}  // namespace

struct CapturedLog::Sink {
    boost::shared_ptr<Backend> backend = boost::make_shared<Backend>();
    // Declared after backend, so backend is already built when the frontend is constructed from
    // it.
    boost::shared_ptr<Frontend> frontend = boost::make_shared<Frontend>(backend);
};

CapturedLog::CapturedLog() : sink_(std::make_shared<Sink>()) { boost::log::core::get()->add_sink(sink_->frontend); }

CapturedLog::~CapturedLog() { boost::log::core::get()->remove_sink(sink_->frontend); }

std::vector<CapturedLog::Line> CapturedLog::Lines() const {
    std::lock_guard lock(sink_->backend->mutex);
    return sink_->backend->lines;
}

std::size_t CapturedLog::Count(const std::string& channel, SeverityLevel severity, const std::string& text) const {
    std::size_t count = 0;
    for (const auto& line : Lines()) {
        if (line.channel == channel && line.severity == static_cast<int>(severity) &&
            line.message.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

bool CapturedLog::Contains(const std::string& text) const {
    for (const auto& line : Lines()) {
        if (line.message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string CapturedLog::Dump() const {
    std::string out;
    for (const auto& line : Lines()) {
        out += "[" + line.channel + "/" + std::to_string(line.severity) + "] " + line.message + "\n";
    }
    return out;
}

}  // namespace Zembrix::Kzp::Test
