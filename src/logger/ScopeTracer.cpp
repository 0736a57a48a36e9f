/*
 * Writes start and finish lines around a scope, with the time spent measured on the monotonic
 * clock.
 */
#include "logger/ScopeTracer.h"

#include <string>

#include "logger/Log.h"
#include "logger/Logger.h"

namespace Zembrix::Kzp {

ScopeTracer::ScopeTracer(SeverityLevel level, std::string name, const char* channel)
    : level_(level), name_(std::move(name)), channel_(channel) {
    // The decision is made once, so a later level change does not affect the finish line.
    enabled_ = level_ >= Logger::Get().GetSeverityFor(channel_);
    if (!enabled_) {
        return;
    }
    start_ = std::chrono::steady_clock::now();
    if (Log::Enabled()) {
        Log::Write(channel_, level_, name_ + " started.");
    }
}

ScopeTracer::~ScopeTracer() {
    if (!enabled_) {
        return;
    }
    try {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count() /
            1000;
        if (Log::Enabled()) {
            Log::Write(channel_, level_, name_ + " finished. Elapsed " + std::to_string(elapsed) + " microseconds.");
        }
    } catch (...) {
        // Destructors let nothing out, also while an exception unwinds.
    }
}

}  // namespace Zembrix::Kzp
