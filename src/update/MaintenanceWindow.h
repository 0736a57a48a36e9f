#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "tasks/UpdateAgentArgs_generated.h"

namespace Zembrix::Kzp::Utils {

using DayOfWeek = RemInst::UpdateAgent::DayOfWeek;

extern const boost::posix_time::time_duration TIME_MIN;
extern const boost::posix_time::time_duration TIME_MAX;
extern const boost::posix_time::time_duration TIME_DELTA_24H;

bool Contains(const std::vector<DayOfWeek>& days, DayOfWeek day);

// A daily window on some weekdays, judged in local time of day. A start
// later than the end runs across midnight; equal times mean the whole day.
class MaintenanceWindow {
public:
    explicit MaintenanceWindow(std::vector<DayOfWeek> days);

    // "hh:mm:ss" texts; throws std::logic_error on an empty weekday list, a
    // text not in exactly that form, or a time outside 00:00:00..23:59:59.
    void Init(const std::string& timeFrom, const std::string& timeTo);
    // A start and a length; an end past midnight wraps into the day.
    void Init(const boost::posix_time::time_duration& timeFrom, std::uint32_t lengthSeconds);

    bool IsTimeValid() const;
    // `weekday`: 0 is Sunday.
    bool Inside(const boost::posix_time::time_duration& now, std::uint16_t weekday) const;
    // How long to wait for a window that opens within about an hour;
    // 00:00:00 for no wait.
    boost::posix_time::time_duration GetOffset(const boost::posix_time::time_duration& now,
                                               std::uint16_t weekday) const;

    const boost::posix_time::time_duration& TimeFrom() const { return timeFrom_; }
    const boost::posix_time::time_duration& TimeTo() const { return timeTo_; }

private:
    bool Listed(std::uint16_t weekday) const;

    std::vector<DayOfWeek> days_;
    boost::posix_time::time_duration timeFrom_;
    boost::posix_time::time_duration timeTo_;
};

}  // namespace Zembrix::Kzp::Utils

namespace Zembrix::Kzp::RemInst {

class BaseExecutor;

// The current UTC time, read through the process's wait clock.
boost::posix_time::ptime UtcNowFromWaitClock();

// The update executor's window check: true to go on with the update. Reads
// the window from the task argument and the local clock from `timezone`
// ("UTC" or "+hhmm"); waits for a window that opens within the hour through
// `checkCancellationWithTimeout` (true: the task was cancelled); outside the
// window the executor's outcome becomes cancelled with the window error (the
// standby error when `standby`).
bool InProcessMaintenanceWindow(BaseExecutor& executor, const std::string& timezone, bool standby,
                                const std::function<bool(std::chrono::seconds)>& checkCancellationWithTimeout,
                                const std::function<boost::posix_time::ptime()>& utcNow = UtcNowFromWaitClock);

}  // namespace Zembrix::Kzp::RemInst
