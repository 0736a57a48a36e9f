/*
 * Tests Utils::MaintenanceWindow and the executor's InProcessMaintenanceWindow check. Table-driven
 * cases first test the window alone. Inside judges a time of day and weekday against the daily
 * window, and GetOffset reports how long until an opening within the next hour. Init takes either
 * two time strings or a start and a length in seconds. The executor cases build a task whose
 * argument may carry a maintenance_window object. They hand InProcessMaintenanceWindow a zone, a
 * fake clock and a fake wait, then check whether it goes on, how long it waited and what outcome
 * it left on the executor.
 */
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "ExecutorTestSupport.h"
#include "LogCapture.h"
#include "logger/Logger.h"
#include "update/MaintenanceWindow.h"

using namespace Zembrix::Kzp;
using namespace Zembrix::Kzp::RemInst;
using Utils::DayOfWeek;
namespace pt = boost::posix_time;
namespace support = Zembrix::Kzp::Test;

namespace {

// Day constants for the window's day lists; the weekday argument of Inside and GetOffset is a
// plain number, 0 for Sunday, 1 for Monday, 2 for Tuesday and 6 for Saturday.
constexpr auto SUN = UpdateAgent::DayOfWeek_SUNDAY;
constexpr auto MON = UpdateAgent::DayOfWeek_MONDAY;
constexpr auto TUE = UpdateAgent::DayOfWeek_TUESDAY;
constexpr auto SAT = UpdateAgent::DayOfWeek_SATURDAY;

// Parses "hh:mm:ss" with an optional fraction into a time of day; used for the moments and for the
// length form's start.
pt::time_duration T(const char* text) { return pt::duration_from_string(text); }

// --- The window itself ------------------------------------------------------------

struct InsideCase {
    const char* name;
    const char* from;
    const char* to;
    std::vector<DayOfWeek> days;
    const char* now;
    std::uint16_t weekday;
    bool inside;
};

void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }

class WindowInside : public ::testing::TestWithParam<InsideCase> {};

TEST_P(WindowInside, JudgesTheMomentAsTheDailyWindowSays) {
    const auto& c = GetParam();
    Utils::MaintenanceWindow window(c.days);
    window.Init(c.from, c.to);
    EXPECT_EQ(window.Inside(T(c.now), c.weekday), c.inside);
}

// The window is half-open: its start is inside and its end is outside. A window from 22:00 to
// 02:00 listed for Monday covers Monday from 22:00 and Tuesday up to 02:00. It also covers
// Monday's own early hours, but not late Sunday. Equal start and end cover the whole listed day
// and stop at its midnight.
const InsideCase kInsideCases[] = {
    {"DayWindowStartIsInside", "09:00:00", "17:00:00", {MON}, "09:00:00", 1, true},
    {"DayWindowLastMicrosecondIsInside", "09:00:00", "17:00:00", {MON}, "16:59:59.999999", 1, true},
    {"DayWindowEndIsOutside", "09:00:00", "17:00:00", {MON}, "17:00:00", 1, false},
    {"DayWindowOtherDayIsOutside", "09:00:00", "17:00:00", {MON}, "10:00:00", 2, false},
    {"AcrossMidnightLatePartOfListedDay", "22:00:00", "02:00:00", {MON}, "23:30:00", 1, true},
    {"AcrossMidnightEarlyPartOfNextDay", "22:00:00", "02:00:00", {MON}, "01:00:00", 2, true},
    {"AcrossMidnightEndOfNextDayIsOutside", "22:00:00", "02:00:00", {MON}, "02:00:00", 2, false},
    {"AcrossMidnightEarlyPartOfListedDayItself", "22:00:00", "02:00:00", {MON}, "01:00:00", 1, true},
    {"AcrossMidnightDayBeforeIsOutside", "22:00:00", "02:00:00", {MON}, "23:30:00", 0, false},
    {"AcrossMidnightMiddayIsOutside", "22:00:00", "02:00:00", {MON}, "12:00:00", 1, false},
    {"EqualTimesCoverTheWholeListedDay", "00:00:00", "00:00:00", {SUN}, "13:00:00", 0, true},
    {"EqualTimesDoNotReachIntoTheNextDay", "00:00:00", "00:00:00", {SUN}, "00:00:00", 1, false},
    {"PreviousDayOfSundayIsSaturday", "23:00:00", "01:00:00", {SAT}, "00:30:00", 0, true},
    {"WeekdayAboveSixNeverMatches", "09:00:00", "17:00:00", {MON}, "10:00:00", 8, false},
};

INSTANTIATE_TEST_SUITE_P(Table, WindowInside, ::testing::ValuesIn(kInsideCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct OffsetCase {
    const char* name;
    const char* from;
    std::vector<DayOfWeek> days;
    const char* now;
    std::uint16_t weekday;
    const char* offset;
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

class WindowOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(WindowOffset, WaitsOnlyForAWindowThatOpensWithinTheHour) {
    const auto& c = GetParam();
    Utils::MaintenanceWindow window(c.days);
    // The end is fixed at 23:00, so only the start, the day list and the moment vary the offset.
    window.Init(c.from, "23:00:00");
    // to_simple_string prints a duration as hh:mm:ss, the form the table uses.
    EXPECT_EQ(pt::to_simple_string(window.GetOffset(T(c.now), c.weekday)), c.offset);
}

// An opening up to exactly one hour away gives its distance; one further off, one already passed
// or one on an unlisted day gives zero. Across midnight the next day's listing counts, and
// Saturday (6) wraps to Sunday: 23:55 to 00:10 is 15 minutes. From 23:29 to 00:30 is 61 minutes,
// past the hour, so zero.
const OffsetCase kOffsetCases[] = {
    {"HalfAnHourBefore", "09:00:00", {MON}, "08:30:00", 1, "00:30:00"},
    {"ExactlyAnHourBefore", "09:00:00", {MON}, "08:00:00", 1, "01:00:00"},
    {"TwoHoursBefore", "09:00:00", {MON}, "07:00:00", 1, "00:00:00"},
    {"AfterTheStart", "09:00:00", {MON}, "10:00:00", 1, "00:00:00"},
    {"TodayNotListed", "09:00:00", {TUE}, "08:30:00", 1, "00:00:00"},
    {"AcrossMidnightToAListedNextDay", "00:30:00", {TUE}, "23:45:00", 1, "00:45:00"},
    {"AcrossMidnightAnHourAhead", "00:30:00", {TUE}, "23:30:00", 1, "01:00:00"},
    {"AcrossMidnightTheOneSecondQuirk", "00:30:00", {TUE}, "23:29:00", 1, "00:00:00"},
    {"AcrossMidnightNextDayNotListed", "00:30:00", {MON}, "23:45:00", 1, "00:00:00"},
    {"AcrossMidnightSaturdayToSunday", "00:10:00", {SUN}, "23:55:00", 6, "00:15:00"},
    {"StartAtOneNeverWaitsOverMidnight", "01:00:00", {TUE}, "23:59:00", 1, "00:00:00"},
};

INSTANTIATE_TEST_SUITE_P(Table, WindowOffset, ::testing::ValuesIn(kOffsetCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct InitCase {
    const char* name;
    const char* from;
    const char* to;
    std::vector<DayOfWeek> days;
    const char* error;  // empty: accepted
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class WindowInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(WindowInit, AcceptsOnlyTheExactTwoDigitForm) {
    const auto& c = GetParam();
    Utils::MaintenanceWindow window(c.days);
    if (std::string(c.error).empty()) {
        EXPECT_NO_THROW(window.Init(c.from, c.to));
        return;
    }
    // Init reports a rejected text by throwing std::logic_error, whose message is compared
    // exactly.
    try {
        window.Init(c.from, c.to);
        // Reached only when Init accepts a case that expects an error.
        FAIL() << "accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
}

// A text that does not match hh:mm:ss exactly fails with "Failed to parse time". One that parses
// but lies outside a day, such as 24:00:00 or a negative time, fails with "Incorrect argument". An
// empty day list is reported before either time is looked at.
const InitCase kInitCases[] = {
    {"Plain", "09:00:00", "17:00:00", {MON}, ""},
    {"LastSecondOfTheDay", "00:00:00", "23:59:59", {MON}, ""},
    {"SingleDigitHour", "9:00:00", "17:00:00", {MON}, "Failed to parse time"},
    {"NoSeconds", "09:00", "17:00:00", {MON}, "Failed to parse time"},
    {"ZeroFraction", "09:00:00.0", "17:00:00", {MON}, "Failed to parse time"},
    {"LeadingBlank", " 09:00:00", "17:00:00", {MON}, "Failed to parse time"},
    {"BadEnd", "09:00:00", "5pm", {MON}, "Failed to parse time"},
    {"Letters", "ab", "17:00:00", {MON}, "Failed to parse time"},
    {"Midnight24", "09:00:00", "24:00:00", {MON}, "Incorrect argument"},
    {"Negative", "-01:00:00", "17:00:00", {MON}, "Incorrect argument"},
    {"NoDaysWinsOverEverything", "ab", "24:00:00", {}, "Incorrect argument (days of week)"},
};

INSTANTIATE_TEST_SUITE_P(Table, WindowInit, ::testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowLengthForm, WrapsAnEndPastMidnightIntoTheDay) {
    // Trace severity lets the adjustment message reach each case's capture.
    Logger::Get().SetSeverityLevel(trace);
    struct Case {
        const char* from;
        std::uint32_t length;
        const char* to;
        bool adjusted;
    };
    // 22:00 plus 14400 s runs to 02:00 the next day and is adjusted. 08:00 plus 3600 s stays
    // within the day. 22:00 plus 7200 s lands exactly on midnight, which is also adjusted, to
    // 00:00.
    for (const Case& c : {Case{"22:00:00", 14400, "02:00:00", true}, Case{"08:00:00", 3600, "09:00:00", false},
                          Case{"22:00:00", 7200, "00:00:00", true}}) {
        // A fresh capture per case, so each count covers one Init only.
        support::LogCapture log;
        Utils::MaintenanceWindow window({MON});
        window.Init(T(c.from), c.length);
        EXPECT_EQ(pt::to_simple_string(window.TimeTo()), c.to) << c.from << " + " << c.length;
        EXPECT_EQ(log.Count("MaintenanceWindow", "[time to] was adjusted to "), c.adjusted ? 1u : 0u)
            << c.from << " + " << c.length;
    }
}

// --- The executor's check -----------------------------------------------------------

// 2026-12-14 is a Monday.
pt::ptime Utc(const char* timeOfDay, int day = 14) {
    // The day defaults to the Monday the existing comment names; the zone cases shift local time
    // from there.
    return pt::ptime(boost::gregorian::date(2026, 12, day), pt::duration_from_string(timeOfDay));
}

// Task argument with a Monday 09:00 to 17:00 window, shared by the cases that vary only the zone
// and the moment.
const char* const kMondayNineToFive =
    R"({"maintenance_window":{"time_from":"09:00:00","time_to":"17:00:00","days_of_week":["MONDAY"]}})";

struct CheckCase {
    const char* name;
    // Task argument JSON; a cancelled outcome must carry it back as its payload.
    const char* argument;
    // Zone text passed to the check: "UTC" or a signed hhmm offset.
    const char* timezone;
    pt::ptime utc;
    // Whether the check runs during a standby wait, which turns the cancel error into a standby
    // time-out.
    bool standby;
    bool goOn;
    // Seconds handed to the wait, or none when the check never waits.
    std::optional<long> waitedSeconds;
    const char* errorCode;  // code of the cancelled outcome's error; empty: outcome untouched
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class WindowCheck : public ::testing::TestWithParam<CheckCase> {
protected:
    void SetUp() override { Logger::Get().SetSeverityLevel(trace); }
    support::FakeLink link_;
};

TEST_P(WindowCheck, DecidesInTheRegisteredZone) {
    const auto& c = GetParam();
    support::TestExecutor executor(support::MakeTask(5, c.argument), link_.Holder());
    pt::ptime now = c.utc;
    std::optional<long> waited;
    // The fake wait records its argument and moves the fake clock; returning false means it was
    // not cancelled, so the check goes on to judge the new time.
    const bool goOn = InProcessMaintenanceWindow(
        executor, c.timezone, c.standby,
        [&](std::chrono::seconds seconds) {
            waited = seconds.count();
            // The wait ends after more than its time-out: the next whole second.
            now += pt::seconds(seconds.count() + 1);
            return false;
        },
        [&] { return now; });
    EXPECT_EQ(goOn, c.goOn);
    EXPECT_EQ(waited, c.waitedSeconds);
    const auto outcome = executor.GetExecutionResult();
    if (std::string(c.errorCode).empty()) {
        EXPECT_EQ(outcome->code, Tmgr::ErrorCode::ok);
    } else {
        EXPECT_EQ(outcome->code, Tmgr::ErrorCode::cancelled);
        // The error is compared with one built with an empty message, and it must carry no errMsg
        // key.
        const std::string expected = std::string(c.errorCode) == "RemInstStandbyTimeoutError"
                                         ? Err::RemInstStandbyTimeoutError("").ToString()
                                         : Err::RemInstOutsideMaintenanceWindow("").ToString();
        EXPECT_EQ(outcome->error.ToString(), expected);
        EXPECT_EQ(outcome->error.ToString().find("errMsg"), std::string::npos);
        EXPECT_EQ(outcome->payload, c.argument);
    }
}

// +0300 moves 21:30 UTC Monday to 00:30 Tuesday, inside the Tuesday window. -0530 moves 14:00 UTC
// to 08:30, so 1800 s are waited. 08:30:00.3 leaves 1799.7 s, and the fraction is dropped. Exactly
// an hour ahead (08:00) the check cancels without waiting. Without a maintenance_window even the
// zone "garbage" passes.
const CheckCase kCheckCases[] = {
    {"UtcIsZeroOffset", kMondayNineToFive, "UTC", Utc("10:00:00"), false, true, std::nullopt, ""},
    {"EastZoneMovesToTheNextDay",
     R"({"maintenance_window":{"time_from":"00:00:00","time_to":"02:00:00","days_of_week":["TUESDAY"]}})", "+0300",
     Utc("21:30:00"), false, true, std::nullopt, ""},
    {"EastZoneSameMomentIsOutsideInUtc",
     R"({"maintenance_window":{"time_from":"00:00:00","time_to":"02:00:00","days_of_week":["TUESDAY"]}})", "UTC",
     Utc("21:30:00"), false, false, std::nullopt, "RemInstOutsideMaintenanceWindow"},
    {"WestZoneWaitsForTheOpening", kMondayNineToFive, "-0530", Utc("14:00:00"), false, true, 1800L, ""},
    {"WaitDropsTheFraction", kMondayNineToFive, "+0000", Utc("08:30:00.300000"), false, true, 1799L, ""},
    {"WaitAcrossMidnight",
     R"({"maintenance_window":{"time_from":"00:30:00","time_to":"02:00:00","days_of_week":["TUESDAY"]}})", "UTC",
     Utc("23:45:00"), false, true, 2700L, ""},
    {"AnHourAheadIsNotWaitedFor", kMondayNineToFive, "+0000", Utc("08:00:00"), false, false, std::nullopt,
     "RemInstOutsideMaintenanceWindow"},
    {"OutsideInTheStandbyWait", kMondayNineToFive, "+0000", Utc("18:00:00"), true, false, std::nullopt,
     "RemInstStandbyTimeoutError"},
    {"NoWindowPassesWhateverTheZone", R"({"installer_url":"https://x"})", "garbage", Utc("03:00:00"), false, true,
     std::nullopt, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, WindowCheck, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowCheck, MalformedWindowIsAnIncorrectArgument) {
    support::LogCapture log;
    const std::string argument =
        R"({"maintenance_window":{"time_from":"9:00:00","time_to":"17:00:00","days_of_week":["MONDAY"]}})";
    support::TestExecutor executor(support::MakeTask(5, argument), link_.Holder());
    bool waited = false;
    // time_from lacks its leading zero, so building the window fails and the check ends before any
    // wait.
    EXPECT_FALSE(InProcessMaintenanceWindow(
        executor, "UTC", false, [&](std::chrono::seconds) { return waited = true; },
        [] { return Utc("10:00:00"); }));
    EXPECT_FALSE(waited);
    const auto outcome = executor.GetExecutionResult();
    EXPECT_EQ(outcome->code, Tmgr::ErrorCode::error);
    rapidjson::Document expected;
    // The outcome's error must equal an internal IncorrectArgument error carrying the task
    // argument; both sides are compared as parsed JSON.
    expected.Parse(Err::RemInstInternalError("IncorrectArgument", argument, "").ToString().c_str());
    EXPECT_EQ(outcome->error, expected);
    // The failure is logged once, with the task argument appended to Init's message.
    EXPECT_EQ(log.Count("UpdateExecutor", "Failed to create maintenance window: Failed to parse time " + argument), 1u);
}

TEST_F(WindowCheck, CancellationDuringTheWaitStopsWithTheOutcomeOfThatCall) {
    support::TestExecutor executor(support::MakeTask(5, kMondayNineToFive), link_.Holder());
    int reads = 0;
    // A wait that returns true is a cancellation: the check returns false after one clock read and
    // leaves the outcome ok rather than cancelled.
    EXPECT_FALSE(InProcessMaintenanceWindow(
        executor, "UTC", false, [](std::chrono::seconds) { return true; },
        [&] {
            ++reads;
            return Utc("08:45:00");
        }));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(executor.GetExecutionResult()->code, Tmgr::ErrorCode::ok);
}

TEST_F(WindowCheck, UnreadableZoneWithAWindowLeavesTheCheck) {
    support::TestExecutor executor(support::MakeTask(5, kMondayNineToFive), link_.Holder());
    // An offset missing digits, one with an hour field of 25, and an empty zone each make the
    // check throw once a window must be judged.
    for (const char* zone : {"+1", "+2500", ""}) {
        EXPECT_ANY_THROW(InProcessMaintenanceWindow(
            executor, zone, false, [](std::chrono::seconds) { return false; }, [] { return Utc("10:00:00"); }))
            << zone;
    }
}

}  // namespace
