#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace Zembrix::Kzp::Time {

// Whole seconds since the Unix epoch on the wall clock.
std::int64_t CurrentUnixTimeStamp();

// Whole hours from `start` (seconds since the epoch) to now; negative when
// `start` lies ahead.
std::int64_t GetCurrentDuration(std::int64_t start);

struct TrackCreationTime {
    TrackCreationTime();
    std::int64_t creationTime;
};

// "YYYY-MM-DDTHH:MM:SS.<fraction>Z" to nanoseconds since the epoch. The last
// character is dropped whatever it is and the fraction is not cut to nine
// digits. Throws std::runtime_error when the date and time do not parse or
// convert, std::out_of_range for a text shorter than 20 characters, and
// std::invalid_argument / std::out_of_range ("stoll") for a bad fraction.
std::int64_t TimeISO8601UTCToUnixNano(const std::string& text);

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC.
std::string ToRFC3339String(const std::chrono::system_clock::time_point& time);

// YYYY-MM-DD (UTC), or "unknown" for 0.
std::string EpochToDateString(std::uint64_t seconds);

// Local time zone, "%a, %d %b %Y %H:%M:%S %z"; empty for 0.
std::string ToRFC1123String(const std::int64_t& seconds);

// Local time zone, "%Y-%m-%dT%H-%M-%S"; empty for 0.
std::string ToCustomISO8601(const std::int64_t& seconds);

}  // namespace Zembrix::Kzp::Time
