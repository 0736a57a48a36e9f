#pragma once
#include <memory>
#include <ostream>
#include <string_view>

#include "logger/Severity.h"

namespace Zembrix::Kzp::Log {

// One log record under construction. It is opened only when the channel's
// level lets the severity through and a sink accepts it; otherwise it holds
// nothing and no formatting happens.
class Record {
public:
    Record(std::string_view channel, SeverityLevel severity);
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record();

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    std::ostream& Stream();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes a message without the function prefix (used by the scope tracer).
void Write(std::string_view channel, SeverityLevel severity, std::string_view message);

// Whether the logging library is enabled at all.
bool Enabled() noexcept;

// The level check a record passes before it is opened at all. `Logger`
// installs its own when it is created; until then every record is opened and
// only the sinks' filters apply.
using LevelFilter = bool (*)(std::string_view channel, int severity);
void SetLevelFilter(LevelFilter filter) noexcept;

}  // namespace Zembrix::Kzp::Log

// KZP_LOG("agent", info) << "text";
// The message starts with the function's name, "()[", the line and "] ".
#define KZP_LOG(channel, severity)                                                      \
    if (::Zembrix::Kzp::Log::Record kzpLogRecord_{(channel), (severity)}; !kzpLogRecord_) { \
    } else                                                                               \
        kzpLogRecord_.Stream() << __func__ << "()[" << __LINE__ << "] "
