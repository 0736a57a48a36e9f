#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logger/Severity.h"

namespace Zembrix::Kzp {

// Process-wide log levels: one per channel and a global one for every channel
// without its own entry. Every sink filters records through Filter().
class Logger {
public:
    static Logger& Get();

    void SetSeverityLevel(SeverityLevel level) noexcept { globalLevel_.store(level, std::memory_order_relaxed); }
    SeverityLevel GetSeverityLevel() const noexcept { return globalLevel_.load(std::memory_order_relaxed); }

    // "Global" sets the global level; any other name sets that channel's level.
    void SetSeverityFor(const std::string& channel, SeverityLevel level);
    SeverityLevel GetSeverityFor(std::string_view channel) const noexcept;
    void UpdateAllWith(SeverityLevel level);

    // Whether a record of this channel and severity passes.
    bool Filter(std::string_view channel, int severity) const noexcept {
        return severity >= static_cast<int>(GetSeverityFor(channel));
    }

    // Synchronous sink on standard error with the text record format.
    static void SetupLogToConsole();

private:
    Logger() = default;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    // Written only during start-up, before any other thread exists, and read
    // without a lock afterwards; it must never change once threads run.
    std::unordered_map<std::string, SeverityLevel, Hash, std::equal_to<>> channelLevels_;
    // The only level that changes after start-up (from the main thread).
    std::atomic<SeverityLevel> globalLevel_{trace};
};

}  // namespace Zembrix::Kzp
