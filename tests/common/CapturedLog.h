#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/Severity.h"

namespace Zembrix::Kzp::Test {

// Collects every log record written while it lives.
class CapturedLog {
public:
    struct Line {
        std::string channel;
        int severity;
        std::string message;
    };

    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<Line> Lines() const;
    // Lines of `channel` at `severity` whose message contains `text`.
    std::size_t Count(const std::string& channel, SeverityLevel severity, const std::string& text) const;
    bool Has(const std::string& channel, SeverityLevel severity, const std::string& text) const {
        return Count(channel, severity, text) > 0;
    }
    // Whether `text` occurs in any message.
    bool Contains(const std::string& text) const;
    std::string Dump() const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace Zembrix::Kzp::Test
