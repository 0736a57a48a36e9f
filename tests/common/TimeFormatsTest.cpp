/*
 * Tests the time helpers. These parse ISO 8601 text into nanoseconds since the Unix epoch, quirks
 * included, and write RFC 3339, RFC 1123, custom ISO and date strings. They also read the current
 * time through a virtual clock. TimeZone sets TZ for its scope so that the local-zone forms give
 * fixed output.
 */
#include "common/TimeFormats.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

#include "VirtualWaitClock.h"

using namespace Zembrix::Kzp;
namespace KzpTest = Zembrix::Kzp::Test;

namespace {

// This changes the process-wide TZ and calls tzset so local-time conversion sees it; the
// destructor unsets TZ rather than restoring an earlier value.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        ::unsetenv("TZ");
        ::tzset();
    }
};

TEST(TimeISO8601UTCToUnixNano, ConvertsWithItsQuirks) {
    // Fractions are padded on the right to nine digits: .5 becomes 500,000,000 ns and .123 becomes
    // 123,000,000.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:01.5Z", 1'500'000'000},
        {"1970-01-01T00:00:00.000000001Z", 1},
        {"2023-11-14T22:13:20.123Z", 1'700'000'000'123'000'000},
        {"1970-01-01T00:00:00.1234567891Z", 1'234'567'891},  // not cut to nine digits
        {"1970-01-01T00:00:00.5", 0},                        // the last character is always dropped
        {"1970-01-01T00:00:00+02:00", 2},                    // "02:0" padded, read up to the colon
        {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
    };
    for (const auto& [text, nanoseconds] : cases) {
        EXPECT_EQ(Time::TimeISO8601UTCToUnixNano(text), nanoseconds) << text;
    }
}

TEST(TimeISO8601UTCToUnixNano, Failures) {
    // Each of these fails while parsing, and the message ends with the full input text.
    const std::string runtime[] = {"2023-13-01T00:00:00Z", "2023-11-14 22:13:20Z", "garbage", ""};
    for (const auto& text : runtime) {
        try {
            Time::TimeISO8601UTCToUnixNano(text);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Error: Failed to parse time from string: " + text);
        }
    }
    const std::string converting[] = {
        "1969-12-31T23:59:59Z",       // timegm's -1
        "2262-04-11T23:47:17.000Z",   // beyond 64-bit nanoseconds
        "9999-12-31T23:59:59.000Z",
    };
    // These parse but cannot be turned into a time value, which gives a different message.
    for (const auto& text : converting) {
        try {
            Time::TimeISO8601UTCToUnixNano(text);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Error: Failed to convert parsed time to time_t for string: " + text);
        }
    }
    // These inputs escape as standard library exceptions, not as runtime_error.
    EXPECT_THROW(Time::TimeISO8601UTCToUnixNano("1970-01-01T00:00:00"), std::out_of_range);
    EXPECT_THROW(Time::TimeISO8601UTCToUnixNano("1970-01-01T00:00:00.xZ"), std::invalid_argument);
    EXPECT_THROW(Time::TimeISO8601UTCToUnixNano("1970-01-01T00:00:00.99999999999999999999Z"), std::out_of_range);
}

TEST(TimeFormats, WrittenForms) {
    using namespace std::chrono;
    // 123,456,789 ns past the second is written as .123, so milliseconds are cut off, not rounded;
    // 999,999 ns likewise gives .000.
    const system_clock::time_point t{duration_cast<system_clock::duration>(nanoseconds(1'700'000'000'123'456'789))};
    EXPECT_EQ(Time::ToRFC3339String(t), "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(Time::ToRFC3339String(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(Time::ToRFC3339String(system_clock::time_point{duration_cast<system_clock::duration>(nanoseconds(999'999))}),
              "1970-01-01T00:00:00.000Z");

    // Zero means unknown rather than 1970-01-01; 253,402,300,799 is the last accepted second, and
    // one more throws.
    EXPECT_EQ(Time::EpochToDateString(0), "unknown");
    EXPECT_EQ(Time::EpochToDateString(1'700'000'000), "2023-11-14");
    EXPECT_EQ(Time::EpochToDateString(253'402'300'799), "9999-12-31");
    EXPECT_THROW(Time::EpochToDateString(253'402'300'800), std::out_of_range);
    EXPECT_THROW(Time::EpochToDateString(UINT64_MAX), std::out_of_range);
    // Far enough past 9999 that the date arithmetic itself would overflow.
    EXPECT_THROW(Time::EpochToDateString(1'000'000'000'000), std::out_of_range);
    EXPECT_THROW(Time::EpochToDateString(9'223'372'036'854), std::out_of_range);
}

TEST(TimeFormats, LocalZoneForms) {
    const std::int64_t zero = 0;
    const std::int64_t t = 1'700'000'000;
    {
        TimeZone zone("UTC0");
        // In UTC0 the offset is +0000, and a zero time gives empty strings for both local forms.
        EXPECT_EQ(Time::ToRFC1123String(t), "Tue, 14 Nov 2023 22:13:20 +0000");
        EXPECT_EQ(Time::ToCustomISO8601(t), "2023-11-14T22-13-20");
        EXPECT_EQ(Time::ToRFC1123String(zero), "");
        EXPECT_EQ(Time::ToCustomISO8601(zero), "");
    }
    {
        TimeZone zone("XST-2");  // two hours east of UTC, no daylight saving
        // Two hours east moves 22:13:20 past midnight onto Wednesday the 15th.
        EXPECT_EQ(Time::ToRFC1123String(t), "Wed, 15 Nov 2023 00:13:20 +0200");
        EXPECT_EQ(Time::ToCustomISO8601(t), "2023-11-15T00-13-20");
    }
}

TEST(TimeFormats, CurrentTimeFromTheClockSeam) {
    KzpTest::ScopedVirtualClock clock;  // wall clock at 1,800,000,000 s
    EXPECT_EQ(Time::CurrentUnixTimeStamp(), 1'800'000'000);
    EXPECT_EQ(Time::TrackCreationTime().creationTime, 1'800'000'000);
    // Durations count whole hours: 59 minutes ago gives 0, 61 minutes ago gives 1, and two hours
    // ahead gives -2.
    EXPECT_EQ(Time::GetCurrentDuration(1'800'000'000 - 59 * 60), 0);
    EXPECT_EQ(Time::GetCurrentDuration(1'800'000'000 - 61 * 60), 1);
    EXPECT_EQ(Time::GetCurrentDuration(1'800'000'000 + 2 * 3600), -2);
}

}  // namespace
