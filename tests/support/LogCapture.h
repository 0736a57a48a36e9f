#pragma once
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "logger/Severity.h"

namespace Zembrix::Kzp::Test {

// Collects every log record written while it lives: channel, severity and
// the formatted message (with its "<function>()[<line>] " prefix).
class LogCapture {
public:
    struct Entry {
        std::string channel;
        SeverityLevel severity;
        std::string message;
    };

    LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    std::vector<Entry> Entries() const;
    std::vector<Entry> ForChannel(const std::string& channel) const;
    // Records of `channel` (of every channel when it is empty) whose message
    // contains `text`, in the order they were written.
    std::vector<Entry> Matching(const std::string& channel, const std::string& text) const;
    // Whether some record's message contains `text`.
    bool Contains(const std::string& text) const;
    // Records of `channel` at `severity` whose message contains `text`.
    std::size_t Count(const std::string& channel, SeverityLevel severity, const std::string& text) const;
    // The same at any severity; an empty `channel` counts every channel.
    std::size_t Count(const std::string& channel, const std::string& text) const {
        return Matching(channel, text).size();
    }
    bool Has(const std::string& channel, SeverityLevel severity, const std::string& text) const {
        return Count(channel, severity, text) > 0;
    }
    // All messages joined with line breaks, for assertions on absence.
    std::string AllText() const;
    void Clear();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Lets failure messages show a record as "<channel>|<severity>|<message>".
void PrintTo(const LogCapture::Entry& entry, std::ostream* os);

}  // namespace Zembrix::Kzp::Test
