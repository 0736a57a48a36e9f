/*
 * Turns one logging-library record into a single text line or a single JSON object. Extract copies
 * the time, process id, thread id, severity name, channel and message attributes into string
 * fields, and any missing attribute stays empty. FormatText and FormatJson then only lay out those
 * six fields. The timestamp is the local clock value to the microsecond, followed by an offset
 * taken from its difference to the UTC clock attribute.
 */
#include "logger/LogFormat.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/trivial.hpp>

#include "common/Json.h"
#include "logger/Severity.h"

namespace Zembrix::Kzp::LogFormat {
namespace {

namespace logging = boost::log;
using boost::posix_time::ptime;

std::string FormatOffset(const ptime& local, const ptime& utc) {
    // The two clocks are read one after the other, so their difference is a
    // few microseconds off a whole number of minutes: round to the nearest.
    const long long micros = (local - utc).total_microseconds();
    // Example: a difference of 3,599,999,990 us gives (3,599,999,990 + 30,000,000) / 60,000,000 =
    // 60 minutes, so the result is "+01:00"; -3,600,000,005 us gives "-01:00".
    const long long minutes = (std::llabs(micros) + 30'000'000LL) / 60'000'000LL;
    // The sign follows the rounded value: UTC read a moment later is "+00:00".
    const char sign = micros < 0 && minutes != 0 ? '-' : '+';
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, minutes / 60, minutes % 60);
    return buf;
}

std::string FormatLocal(const ptime& t) {
    const auto date = t.date();
    const auto tod = t.time_of_day();
    char buf[64];
    // The fraction is scaled to microseconds whatever the tick resolution: with nanosecond ticks,
    // 123,456,789 ticks print as 123456.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", static_cast<int>(date.year()),
                  static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(tod.hours()),
                  static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()),
                  static_cast<long long>(tod.fractional_seconds() * 1'000'000LL / ptime::time_duration_type::ticks_per_second()));
    return buf;
}

// The value is written through its stream operator, so the ids appear exactly as the logging
// library prints them.
template <typename T>
std::string Streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

struct Fields {
    std::string time, pid, tid, level, channel, message;
};

// A severity outside 0..5 has no name and is written as its number, so 7 becomes "7".
Fields Extract(const logging::record_view& rec) {
    Fields f;
    f.time = TimeStamp(rec);
    if (auto pid = logging::extract<logging::attributes::current_process_id::value_type>("ProcessID", rec)) {
        f.pid = Streamed(*pid);
    }
    if (auto tid = logging::extract<logging::attributes::current_thread_id::value_type>("ThreadID", rec)) {
        f.tid = Streamed(*tid);
    }
    if (auto sev = logging::extract<logging::trivial::severity_level>("Severity", rec)) {
        const char* name = SeverityName(static_cast<int>(*sev));
        f.level = name ? name : std::to_string(static_cast<int>(*sev));
    }
    if (auto ch = logging::extract<std::string>("Channel", rec)) {
        f.channel = *ch;
    }
    if (auto msg = logging::extract<std::string>(logging::aux::default_attribute_names::message(), rec)) {
        f.message = *msg;
    }
    return f;
}

}  // namespace

std::string TimeStamp(const logging::record_view& rec) {
    auto local = logging::extract<ptime>("TimeStamp", rec);
    auto utc = logging::extract<ptime>("TimeStampUTC", rec);
    // Not-a-date-time and infinite values also give an empty stamp, so the text line then starts
    // with " [".
    if (!local || !utc || local->is_special() || utc->is_special()) {
        return {};
    }
    return FormatLocal(*local) + FormatOffset(*local, *utc);
}

void FormatText(const logging::record_view& rec, std::ostream& out) {
    const Fields f = Extract(rec);
    // The message is written as it is, so a newline inside it spreads the record over several
    // lines.
    out << f.time << " [" << f.pid << "] [" << f.tid << "] [" << f.level << "] [" << f.channel << "] : " << f.message;
}

void FormatJson(const logging::record_view& rec, std::ostream& out) {
    const Fields f = Extract(rec);
    // One buffer per logging thread, reused for every record of that thread.
    thread_local rapidjson::StringBuffer buf;
    // The buffer is reused, so without this Clear the previous record's JSON would come before
    // this one.
    buf.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("@timestamp");
    w.String(f.time);
    w.Key("pid");
    w.String(f.pid);
    w.Key("tid");
    w.String(f.tid);
    w.Key("level");
    w.String(f.level);
    w.Key("module");
    w.String(f.channel);
    w.Key("msg");
    // The writer escapes quotes and control characters, so each record stays one valid JSON
    // object.
    w.String(f.message);
    w.EndObject();
    out << buf.GetString();
}

}  // namespace Zembrix::Kzp::LogFormat
