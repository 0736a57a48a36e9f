/*
 * Captures log records through a Boost.Log sink. Impl is the sink back end: the constructor
 * registers it with the logging core and the destructor removes it. consume copies each record's
 * channel, severity and message into a list guarded by Impl's mutex. The query methods all work on
 * a copy taken by Entries, so records written during a query do not disturb it.
 */
#include "LogCapture.h"

#include <mutex>
#include <ostream>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>

namespace Zembrix::Kzp::Test {

namespace logging = boost::log;

struct LogCapture::Impl : logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
    // The synchronous front end already serializes calls here; the mutex is still needed because
    // the test thread reads entries at the same time.
    void consume(const logging::record_view& rec) {
        Entry entry;
        if (auto channel = logging::extract<std::string>("Channel", rec)) {
            entry.channel = *channel;
        }
        // Records without a Severity attribute are stored as trace. Others are converted by
        // numeric value, so both enums must list their levels in the same order.
        entry.severity = trace;
        if (auto severity = logging::extract<logging::trivial::severity_level>("Severity", rec)) {
            entry.severity = static_cast<SeverityLevel>(static_cast<int>(*severity));
        }
        if (auto message = logging::extract<std::string>("Message", rec)) {
            entry.message = *message;
        }
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }

    mutable std::mutex mutex;
    std::vector<Entry> entries;
    boost::shared_ptr<logging::sinks::synchronous_sink<Impl>> sink;
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
    // The sink front end holds the back end by boost::shared_ptr; it shares
    // ownership with impl_ without taking it over.
    boost::shared_ptr<Impl> backend(impl_.get(), [keep = impl_](Impl*) mutable { keep.reset(); });
    impl_->sink = boost::make_shared<logging::sinks::synchronous_sink<Impl>>(backend);
    logging::core::get()->add_sink(impl_->sink);
}

LogCapture::~LogCapture() {
    logging::core::get()->remove_sink(impl_->sink);
    // impl_->sink owns the back end, whose deleter owns impl_; resetting the sink breaks that
    // cycle so Impl can be freed.
    impl_->sink.reset();
}

std::vector<LogCapture::Entry> LogCapture::Entries() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->entries;
}

std::vector<LogCapture::Entry> LogCapture::ForChannel(const std::string& channel) const {
    std::vector<Entry> out;
    for (auto& entry : Entries()) {
        if (entry.channel == channel) {
            out.push_back(std::move(entry));
        }
    }
    return out;
}

std::vector<LogCapture::Entry> LogCapture::Matching(const std::string& channel, const std::string& text) const {
    std::vector<Entry> out;
    for (auto& entry : Entries()) {
        // An empty text matches every message, since finding an empty string always succeeds.
        if ((channel.empty() || entry.channel == channel) && entry.message.find(text) != std::string::npos) {
            out.push_back(std::move(entry));
        }
    }
    return out;
}

bool LogCapture::Contains(const std::string& text) const {
    for (const auto& entry : Entries()) {
        if (entry.message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::size_t LogCapture::Count(const std::string& channel, SeverityLevel severity, const std::string& text) const {
    std::size_t count = 0;
    for (const auto& entry : Entries()) {
        if (entry.channel == channel && entry.severity == severity && entry.message.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

std::string LogCapture::AllText() const {
    std::string out;
    for (const auto& entry : Entries()) {
        out += entry.message;
        out += '\n';
    }
    return out;
}

void LogCapture::Clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->entries.clear();
}

void PrintTo(const LogCapture::Entry& entry, std::ostream* os) {
    *os << entry.channel << '|' << static_cast<int>(entry.severity) << '|' << entry.message;
}

}  // namespace Zembrix::Kzp::Test
