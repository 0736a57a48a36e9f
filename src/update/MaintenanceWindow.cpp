/*
 * Decides whether an update task may run now under the maintenance window in its arguments.
 * MaintenanceWindow holds the listed weekdays plus a start and an end time of day; an end not
 * after the start means the window crosses midnight. Init must run before Inside and GetOffset.
 * InProcessMaintenanceWindow builds a window from the task arguments and shifts the current UTC
 * time by the zone's fixed offset. It waits with cancellation when the window opens within the
 * hour, checks the time again, and records a cancelled result when it is still outside.
 */
#include "update/MaintenanceWindow.h"

#include <algorithm>
#include <stdexcept>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/DomainError.h"
#include "common/WaitClock.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "tasks/ExecutionResult.h"
#include "update/BaseExecutor.h"

namespace Zembrix::Kzp::Utils {

namespace pt = boost::posix_time;

namespace {
const char* const kChannel = "MaintenanceWindow";
}  // namespace

// The range a time of day may take. 24:00:00 is the amount an end past midnight is shifted back
// by.
const pt::time_duration TIME_MIN = pt::duration_from_string("00:00:00");
const pt::time_duration TIME_MAX = pt::duration_from_string("23:59:59");
const pt::time_duration TIME_DELTA_24H = pt::duration_from_string("24:00:00");

bool Contains(const std::vector<DayOfWeek>& days, DayOfWeek day) {
    return std::find(days.begin(), days.end(), day) != days.end();
}

// Both times stay at midnight until an Init sets them.
MaintenanceWindow::MaintenanceWindow(std::vector<DayOfWeek> days)
    : days_(std::move(days)), timeFrom_(0, 0, 0), timeTo_(0, 0, 0) {}

namespace {

// Only the exact two-digit form is accepted: what Boost's parser reads must
// print back as the very same text.
bool ParseTime(const std::string& text, pt::time_duration& value) {
    try {
        value = pt::duration_from_string(text);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to parse time: " << e.what();
        return false;
    }
    // Example: "9:00:00" parses as 09:00:00 but prints back as "09:00:00", so it is rejected.
    return pt::to_simple_string(value) == text;
}

}  // namespace

void MaintenanceWindow::Init(const std::string& timeFrom, const std::string& timeTo) {
    ScopeTracer tracer(debug, "Init()", kChannel);
    KZP_LOG(kChannel, debug) << "Time from: " << timeFrom;
    KZP_LOG(kChannel, debug) << "Time to: " << timeTo;
    KZP_LOG(kChannel, debug) << "Days of week: " << days_.size();
    // Short-circuit: timeTo is not parsed once timeFrom fails. The checks below report missing
    // days ahead of a parse failure.
    const bool parsed = ParseTime(timeFrom, timeFrom_) && ParseTime(timeTo, timeTo_);
    if (days_.empty()) {
        throw std::logic_error("Incorrect argument (days of week)");
    }
    if (!parsed) {
        throw std::logic_error("Failed to parse time");
    }
    // Rejects parsed values outside a single day, such as "24:00:00".
    if (!IsTimeValid()) {
        throw std::logic_error("Incorrect argument");
    }
}

// Builds the window from a start and a length in seconds instead of two texts.
void MaintenanceWindow::Init(const pt::time_duration& timeFrom, std::uint32_t lengthSeconds) {
    timeFrom_ = timeFrom;
    timeTo_ = timeFrom + pt::seconds(lengthSeconds);
    KZP_LOG(kChannel, debug) << "Time from: " << pt::to_simple_string(timeFrom_);
    KZP_LOG(kChannel, debug) << "Time to: " << pt::to_simple_string(timeTo_);
    if (timeTo_ > TIME_MAX) {
        // Wraps the end onto the clock. Example: start 22:00:00 with length 14400 gives 26:00:00,
        // then 02:00:00, a window across midnight.
        while (timeTo_ > TIME_MAX) {
            timeTo_ -= TIME_DELTA_24H;
        }
        // After the loop the end is above minus one second, so this only raises a fraction of a
        // second below zero to midnight.
        if (timeTo_ < TIME_MIN) {
            timeTo_ = TIME_MIN;
        }
        KZP_LOG(kChannel, debug) << "[time to] was adjusted to " << pt::to_simple_string(timeTo_);
    }
    if (days_.empty()) {
        throw std::logic_error("Incorrect argument (days of week)");
    }
    if (!IsTimeValid()) {
        throw std::logic_error("Incorrect argument");
    }
}

bool MaintenanceWindow::IsTimeValid() const {
    return TIME_MIN <= timeFrom_ && timeFrom_ <= TIME_MAX && TIME_MIN <= timeTo_ && timeTo_ <= TIME_MAX;
}

bool MaintenanceWindow::Listed(std::uint16_t weekday) const {
    // The bound keeps a number wider than a byte from being cast to DayOfWeek.
    return weekday <= 0xff && Contains(days_, static_cast<DayOfWeek>(weekday));
}

bool MaintenanceWindow::Inside(const pt::time_duration& now, std::uint16_t weekday) const {
    ScopeTracer tracer(debug, "Inside()", kChannel);
    // Ordinary window: the day must be listed, and the end is exclusive.
    if (timeFrom_ < timeTo_) {
        return Listed(weekday) && timeFrom_ <= now && now < timeTo_;
    }
    // From here on the window crosses midnight; an equal start and end counts as crossing too. On
    // a listed day, both the early part before the end and the late part from the start count.
    if (Listed(weekday)) {
        return now < timeTo_ || now >= timeFrom_;
    }
    // On an unlisted day only the early part counts, as the tail of the previous day's window.
    // Example: a window of 22:00–02:00 listed on Monday only makes Tuesday 01:00 inside. Weekday 0
    // wraps to 6.
    const std::uint16_t previous = weekday == 0 ? 6 : static_cast<std::uint16_t>(weekday - 1);
    return Listed(previous) && now < timeTo_;
}

// How long until the window opens, when that is at most about an hour away; zero means no wait.
pt::time_duration MaintenanceWindow::GetOffset(const pt::time_duration& now, std::uint16_t weekday) const {
    ScopeTracer tracer(debug, "GetOffset()", kChannel);
    const pt::time_duration hour = pt::hours(1);
    // Same-day start: a start more than an hour away gives zero.
    if (now < timeFrom_ && Listed(weekday)) {
        const auto d = timeFrom_ - now;
        return d <= hour ? d : TIME_MIN;
    }
    // A start within the first hour of the day can be under an hour away while it is still the day
    // before. The added second makes up for TIME_MAX being 23:59:59 rather than 24:00. Example:
    // start 00:30:00 at 23:50:00 gives 09:59 + 30:00 + 1s = 40:00, if the next day is listed.
    if (timeFrom_ < hour) {
        const auto d = (TIME_MAX - now) + timeFrom_;
        const std::uint16_t next = weekday == 6 ? 0 : static_cast<std::uint16_t>(weekday + 1);
        if (d <= hour && Listed(next)) {
            return d + pt::seconds(1);
        }
    }
    return TIME_MIN;
}

}  // namespace Zembrix::Kzp::Utils

namespace Zembrix::Kzp::RemInst {

namespace pt = boost::posix_time;

namespace {

const char* const kExecutorChannel = "UpdateExecutor";

struct LocalReading {
    pt::time_duration timeOfDay;
    std::uint16_t weekday;
};

// A fixed offset is added, so no daylight-saving change applies. The weekday is Boost's
// day_of_week number.
LocalReading ReadLocal(const pt::time_duration& offset, const std::function<pt::ptime()>& utcNow) {
    const pt::ptime local = utcNow() + offset;
    LocalReading reading{local.time_of_day(), static_cast<std::uint16_t>(local.date().day_of_week().as_number())};
    // The name table is indexed only for 0 to 6.
    const char* name = reading.weekday <= 6 ? UpdateAgent::EnumNamesDayOfWeek()[reading.weekday] : "";
    KZP_LOG(kExecutorChannel, debug) << "Current time: " << pt::to_simple_string(reading.timeOfDay);
    KZP_LOG(kExecutorChannel, debug) << "Current day of week: " << name << " (" << reading.weekday << ")";
    return reading;
}

}  // namespace

pt::ptime UtcNowFromWaitClock() {
    // Read through WaitClock, so the window follows that clock's system time, counted in
    // microseconds from the Unix epoch.
    const auto since = WaitClock::Get().SystemNow().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return pt::ptime(boost::gregorian::date(1970, 1, 1)) + pt::microseconds(micros);
}

// True when the update may run now. Each false return stops it. A null task sets nothing, and
// neither does a cancelled wait. Bad arguments set an IncorrectArgument error, and a time outside
// the window sets a cancelled execution result.
bool InProcessMaintenanceWindow(BaseExecutor& executor, const std::string& timezone, bool standby,
                                const std::function<bool(std::chrono::seconds)>& checkCancellationWithTimeout,
                                const std::function<pt::ptime()>& utcNow) {
    ScopeTracer tracer(debug, "InProcessMaintenanceWindow()", kExecutorChannel);
    const auto& task = executor.GetTask();
    if (!task) {
        KZP_LOG(kExecutorChannel, error) << "Task pointer is null";
        return false;
    }
    const auto arguments = task->GetArgument();
    const UpdateAgent::UpdateAgentArgs* args = nullptr;
    if (arguments && arguments->FlatBuff().size() > 0) {
        args = flatbuffers::GetRoot<UpdateAgent::UpdateAgentArgs>(arguments->FlatBuff().data());
    }
    if (!args) {
        // The task layer converts every argument before the run; one that
        // was not cannot be judged, and an update must not slip past its window.
        KZP_LOG(kExecutorChannel, error) << "Task argument is not converted: " << executor.GetArgument();
        executor.SetError(Err::RemInstInternalError(ErrorName(Error::IncorrectArgument), executor.GetArgument(), ""));
        return false;
    }
    const auto* window = args->maintenance_window();
    if (!window) {
        // Arguments without a window put no limit on the time.
        return true;
    }
    // The zone text is split after three characters, so "+0300" becomes "CRT+03:00:00" below.
    const std::string zoneText = timezone == "UTC" ? "+0000" : timezone;

    std::vector<Utils::DayOfWeek> days;
    // Declared before the try so it outlives it; the real window is assigned inside.
    Utils::MaintenanceWindow maintenanceWindow({});
    try {
        if (window->days_of_week()) {
            for (const auto day : *window->days_of_week()) {
                days.push_back(static_cast<Utils::DayOfWeek>(day));
            }
        }
        maintenanceWindow = Utils::MaintenanceWindow(std::move(days));
        maintenanceWindow.Init(window->time_from() ? window->time_from()->str() : std::string(),
                               window->time_to() ? window->time_to()->str() : std::string());
    } catch (const std::exception& e) {
        // Empty days, missing or malformed times and times outside a day all end here as an
        // incorrect argument.
        KZP_LOG(kExecutorChannel, error) << "Failed to create maintenance window: " << e.what() << " "
                                         << executor.GetArgument();
        executor.SetError(Err::RemInstInternalError(ErrorName(Error::IncorrectArgument), executor.GetArgument(), ""));
        return false;
    }

    const boost::local_time::posix_time_zone zone("CRT" + zoneText.substr(0, 3) + ":" + zoneText.substr(3) + ":00");
    // Only the zone's base offset is used.
    const pt::time_duration offset = zone.base_utc_offset();

    auto reading = ReadLocal(offset, utcNow);
    const auto wait = maintenanceWindow.GetOffset(reading.timeOfDay, reading.weekday);
    // GetOffset can return an hour or an hour and a second; the strict bound skips waits of a full
    // hour or more.
    if (wait > Utils::TIME_MIN && wait < pt::hours(1)) {
        KZP_LOG(kExecutorChannel, debug) << "Waiting for " << pt::to_simple_string(wait)
                                         << " before the start of the time window";
        // The seconds are truncated. A true return means the task was cancelled during the wait.
        if (checkCancellationWithTimeout(std::chrono::seconds(wait.total_seconds()))) {
            return false;
        }
    }
    // Read again after the wait, since the window may have opened.
    reading = ReadLocal(offset, utcNow);
    if (maintenanceWindow.Inside(reading.timeOfDay, reading.weekday)) {
        return true;
    }
    // Standby runs report a standby timeout instead of an outside-window error; both are recorded
    // as cancelled.
    Err::DomainError error = standby ? static_cast<Err::DomainError>(Err::RemInstStandbyTimeoutError(""))
                                     : static_cast<Err::DomainError>(Err::RemInstOutsideMaintenanceWindow(""));
    executor.SetExecutionResult(
        std::make_shared<Tmgr::ExecutionResult>(Tmgr::ErrorCode::cancelled, std::move(error), executor.GetArgument()));
    return false;
}

}  // namespace Zembrix::Kzp::RemInst
