#include "logger/Log.h"

#include <atomic>

#include <boost/log/core.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include "logger/GlobalLogger.h"

namespace Zembrix::Kzp {

BOOST_LOG_GLOBAL_LOGGER_DEFAULT(logger, SourceType)

namespace {

// The global logger is created on first use, and that creation is guarded
// inside the Boost.Log library, where ThreadSanitizer cannot see it. Created
// here, during static initialisation on the main thread, it exists before
// any other thread can ask for it.
[[maybe_unused]] const bool kLoggerCreated = (static_cast<void>(logger::get()), true);

}  // namespace

const char* SeverityName(int level) noexcept {
    static constexpr const char* names[] = {"trace", "debug", "info", "warning", "error", "fatal"};
    return level >= 0 && level <= 5 ? names[level] : nullptr;
}

namespace Log {
namespace {

std::atomic<LevelFilter> levelFilter{nullptr};

boost::log::record OpenRecord(std::string_view channel, SeverityLevel severity) {
    // Cheap pre-check with the same rule the sinks apply, so a filtered-out
    // statement never takes the source's lock.
    const LevelFilter filter = levelFilter.load(std::memory_order_acquire);
    if (filter != nullptr && !filter(channel, static_cast<int>(severity))) {
        return {};
    }
    return logger::get().open_record((boost::log::keywords::channel = std::string(channel),
                                      boost::log::keywords::severity = static_cast<BoostSeverity>(severity)));
}

}  // namespace

void SetLevelFilter(LevelFilter filter) noexcept { levelFilter.store(filter, std::memory_order_release); }

struct Record::Impl {
    explicit Impl(boost::log::record&& r) : record(std::move(r)), stream(record) {}
    boost::log::record record;
    boost::log::record_ostream stream;
};

Record::Record(std::string_view channel, SeverityLevel severity) {
    if (auto rec = OpenRecord(channel, severity)) {
        impl_ = std::make_unique<Impl>(std::move(rec));
    }
}

Record::~Record() {
    if (!impl_) {
        return;
    }
    try {
        impl_->stream.flush();
        logger::get().push_record(std::move(impl_->record));
    } catch (...) {
        // A failing sink must not take the logging thread down with it.
    }
}

std::ostream& Record::Stream() { return impl_->stream.stream(); }

void Write(std::string_view channel, SeverityLevel severity, std::string_view message) {
    Record rec(channel, severity);
    if (rec) {
        rec.Stream() << message;
    }
}

bool Enabled() noexcept { return boost::log::core::get()->get_logging_enabled(); }

}  // namespace Log
}  // namespace Zembrix::Kzp
