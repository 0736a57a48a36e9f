#pragma once
#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logger/Severity.h"

namespace Zembrix::Kzp {

namespace ConfigurationTypes {
class LogSettings;
}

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

    // Start-up: channel levels and the global level from `settings`, then the
    // file sink (always) and, with `console`, the console sink.
    static void Init(const ConfigurationTypes::LogSettings& settings, bool console, const std::string& header,
                     const std::string& logDir);
    // Record attributes, housekeeping and sinks; the levels stay as they are.
    // An empty `logDir` means "logs" beside the executable.
    static void Init(const ConfigurationTypes::LogSettings& settings, bool console, bool file,
                     const std::string& logDir, const std::string& header);
    // Reads the "logger" section itself (defaults when it cannot).
    static void Init(bool console, bool file, const std::string& logDir, const std::string& header);

    // Makes "ProcessID" name the calling process again. Init fixes it once,
    // and a daemon forks after Init.
    static void RefreshProcessId();

    // The plain-text header written at the top of every text log file.
    static std::string CreateLogHeader(int argc, const char* const* argv);
    static void SetupLogToFile(const ConfigurationTypes::LogSettings& settings, const std::string& logDir,
                               const std::string& header);

    // Housekeeping. Failures are written to standard error, never logged:
    // the logger may be the very thing that is failing.
    static void DeleteOldLogs(const std::string& logDir, int retentionDays);
    // Regular files by modification time, oldest first. A non-empty pattern
    // keeps only the files with its extension; `skipStdStreams` drops
    // "stdout.log" and "stderr.log".
    static std::multimap<std::time_t, std::string> GetLogFilesFromDir(const std::string& dir,
                                                                      const std::string& pattern,
                                                                      bool skipStdStreams);
    // Leaves `maxFiles` - 1 files, so that the file about to be opened makes `maxFiles`.
    static void DeleteOldLogsUntilMaxFiles(const std::string& logDir, int maxFiles);
    // Compresses the newest log file of an earlier run and deletes it.
    static void CompressPrevLog(const std::string& logDir, const std::string& namePattern);

private:
    // Installs Filter as the check every record passes before it is opened.
    Logger();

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
