/*
 * Converts between Unix time and text in several formats, reading the current time from the shared
 * WaitClock. Every formatter uses the classic C locale, so month and day names and digits do not
 * follow the process locale. The local-time formatters return an empty string for zero or for an
 * unconvertible time. Parsing and EpochToDateString throw on bad input.
 */
#include "common/TimeFormats.h"

#include <cstdint>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/WaitClock.h"

namespace Zembrix::Kzp::Time {
namespace {

std::int64_t NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(WaitClock::Get().SystemNow().time_since_epoch())
        .count();
}

std::string Format(const std::tm& tm, const char* pattern) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&tm, pattern);
    return out.str();
}

std::string FormatLocal(std::int64_t seconds, const char* pattern) {
    // Zero is treated as no time and gives an empty string rather than the epoch.
    if (seconds == 0) {
        return {};
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        return {};
    }
    return Format(tm, pattern);
}

}  // namespace

std::int64_t CurrentUnixTimeStamp() { return NowNanoseconds() / 1'000'000'000; }

std::int64_t GetCurrentDuration(std::int64_t start) {
    // Converts start seconds to nanoseconds and divides the elapsed span by 3.6e12 nanoseconds,
    // giving whole hours; 5400 seconds after start gives 1.
    return (NowNanoseconds() - start * 1'000'000'000) / 3'600'000'000'000;
}

TrackCreationTime::TrackCreationTime() : creationTime(CurrentUnixTimeStamp()) {}

std::int64_t TimeISO8601UTCToUnixNano(const std::string& text) {
    std::tm tm{};
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    if (in.fail()) {
        throw std::runtime_error("Error: Failed to parse time from string: " + text);
    }
    // timegm reads the broken-down fields as UTC, not local time.
    const std::time_t seconds = ::timegm(&tm);
    if (seconds == -1) {
        throw std::runtime_error("Error: Failed to convert parsed time to time_t for string: " + text);
    }
    // Text from a peer may name a time beyond 64-bit nanoseconds (after 2262);
    // that is a conversion failure, not an overflow.
    std::int64_t nanoseconds = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(seconds), std::int64_t{1'000'000'000}, &nanoseconds)) {
        throw std::runtime_error("Error: Failed to convert parsed time to time_t for string: " + text);
    }
    // From after the point up to, not including, the zone designator. For a
    // text of exactly 20 characters the count wraps to "all", i.e. nothing.
    std::string fraction = text.substr(20, text.size() - 21);
    // Padding to nine digits makes the fraction read as nanoseconds: ".5Z" gives "5", padded to
    // 500000000.
    while (fraction.size() < 9) {
        fraction += '0';
    }
    std::int64_t result = 0;
    if (__builtin_add_overflow(nanoseconds, std::stoll(fraction), &result)) {
        throw std::runtime_error("Error: Failed to convert parsed time to time_t for string: " + text);
    }
    return result;
}

std::string ToRFC3339String(const std::chrono::system_clock::time_point& time) {
    const std::int64_t count = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(count / 1'000'000'000);
    // Truncates the sub-second part to milliseconds: a count of 1,500,250,000 ns gives second 1
    // and 500 ms.
    const std::int64_t milliseconds = (count % 1'000'000'000) / 1'000'000;
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // %FT%T is the date and the time with seconds; setw and setfill pad milliseconds to three
    // digits, so 5 ms prints as .005.
    out << std::put_time(&tm, "%FT%T") << '.' << std::setw(3) << std::setfill('0') << milliseconds << 'Z';
    return out.str();
}

std::string EpochToDateString(std::uint64_t seconds) {
    if (seconds == 0) {
        return "unknown";
    }
    // 9999-12-31T23:59:59, the last second of the last representable year.
    // Checked before any arithmetic: the library's tick count overflows (a
    // signed overflow) long before it would notice the year itself.
    constexpr std::uint64_t kLastSecond = 253'402'300'799;
    if (seconds > kLastSecond) {
        throw boost::gregorian::bad_year();
    }
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // The product fits because the bound above keeps seconds times a million below the int64
    // maximum; for example, 86,400 seconds gives the day after the epoch.
    const boost::posix_time::ptime time =
        epoch + boost::posix_time::microseconds(static_cast<std::int64_t>(seconds * 1'000'000));
    return boost::gregorian::to_iso_extended_string(time.date());
}

std::string ToRFC1123String(const std::int64_t& seconds) {
    // %z prints the local offset as +hhmm rather than a zone name.
    return FormatLocal(seconds, "%a, %d %b %Y %H:%M:%S %z");
}

// Hyphens separate hours, minutes and seconds, so the text contains no colon.
std::string ToCustomISO8601(const std::int64_t& seconds) { return FormatLocal(seconds, "%Y-%m-%dT%H-%M-%S"); }

}  // namespace Zembrix::Kzp::Time
