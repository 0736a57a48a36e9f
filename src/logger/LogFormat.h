#pragma once
#include <iosfwd>
#include <string>

#include <boost/log/core/record_view.hpp>

namespace Zembrix::Kzp::LogFormat {

// "2026-12-13T08:45:12.123456+01:00" from the record's "TimeStamp" and
// "TimeStampUTC"; empty when the record lacks them.
std::string TimeStamp(const boost::log::record_view& rec);

// "<time> [<pid>] [<tid>] [<severity>] [<channel>] : <message>"
void FormatText(const boost::log::record_view& rec, std::ostream& out);

// {"@timestamp":..,"pid":..,"tid":..,"level":..,"module":..,"msg":..}
void FormatJson(const boost::log::record_view& rec, std::ostream& out);

}  // namespace Zembrix::Kzp::LogFormat
