#pragma once
#include <chrono>
#include <string>

#include "logger/Severity.h"

namespace Zembrix::Kzp {

// Logs "<name> started." on construction and "<name> finished. Elapsed <N>
// microseconds." on destruction, when the channel's level lets the tracer's
// level through. A disabled tracer reads no clock and builds no record.
class ScopeTracer {
public:
    ScopeTracer(SeverityLevel level, std::string name, const char* channel);
    ScopeTracer(const ScopeTracer&) = delete;
    ScopeTracer& operator=(const ScopeTracer&) = delete;
    ~ScopeTracer();

private:
    std::chrono::steady_clock::time_point start_{};
    bool enabled_ = false;
    SeverityLevel level_;
    std::string name_;
    const char* channel_;
};

}  // namespace Zembrix::Kzp
