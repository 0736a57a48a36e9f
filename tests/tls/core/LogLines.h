/*
 * Collects log records for its own lifetime by attaching a Boost.Log sink to the global core,
 * flattening each record into "<channel>|<severity>|<message>" text that tests can filter by
 * channel and substring. Construction adds the sink and destruction removes it, so records emitted
 * outside an instance's lifetime are not seen. The backend is fed synchronously and guards its
 * vector with a mutex, so records from other threads can be collected while a test reads
 * snapshots.
 */
#pragma once
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>

namespace Zembrix::Kzp::Test {

// Collects the log records of the test's lifetime as "<channel>|<severity>|<message>".
class LogLines {
public:
    // The backend is created first because the sink wraps it.
    LogLines() : backend_(boost::make_shared<Backend>()) {
        sink_ = boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(backend_);
        boost::log::core::get()->add_sink(sink_);
    }
    ~LogLines() { boost::log::core::get()->remove_sink(sink_); }
    // Copying is deleted so the sink is removed from the core exactly once.
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // Returns a copy taken under the lock, safe to iterate while logging goes on.
    std::vector<std::string> All() const { return backend_->Lines(); }

    // Lines of `channel` (any channel when empty) whose message contains `text`.
    std::vector<std::string> Matching(const std::string& channel, const std::string& text) const {
        std::vector<std::string> out;
        for (const auto& line : All()) {
            // For "CRLProvider|4|msg" the bar is at 11; compare(0, 11, channel) matches only when
            // the channel is exactly "CRLProvider".
            const auto bar = line.find('|');
            // The text search starts at the first bar, so the channel name itself is not searched.
            if ((channel.empty() || line.compare(0, bar, channel) == 0) && line.find(text, bar) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
    std::size_t Count(const std::string& channel, const std::string& text) const {
        return Matching(channel, text).size();
    }

private:
    class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    public:
        void consume(const boost::log::record_view& rec) {
            const auto channel = boost::log::extract<std::string>("Channel", rec);
            const auto severity = boost::log::extract<boost::log::trivial::severity_level>("Severity", rec);
            const auto message = boost::log::extract<std::string>("Message", rec);
            std::lock_guard lock(mutex_);
            // A record lacking an attribute yields an empty channel or message and severity -1.
            lines_.push_back((channel ? *channel : std::string()) + "|" +
                             std::to_string(severity ? static_cast<int>(*severity) : -1) + "|" +
                             (message ? *message : std::string()));
        }
        std::vector<std::string> Lines() const {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    private:
        // Mutable so the const Lines() can lock it.
        mutable std::mutex mutex_;
        std::vector<std::string> lines_;
    };

    boost::shared_ptr<Backend> backend_;
    boost::shared_ptr<boost::log::sinks::synchronous_sink<Backend>> sink_;
};

}  // namespace Zembrix::Kzp::Test
