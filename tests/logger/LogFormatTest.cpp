#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "logger/Log.h"
#include "logger/LogFormat.h"
#include "logger/Logger.h"

namespace Zembrix::Kzp {
namespace {

namespace logging = boost::log;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

class StampSink : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
public:
    void consume(const logging::record_view& rec) { stamp = LogFormat::TimeStamp(rec); }
    std::string stamp;
};

struct OffsetCase {
    const char* local;
    const char* utc;  // read a moment after the local clock
    const char* stamp;
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.stamp; }

const OffsetCase kOffsetCases[] = {
    {"2026-12-13 08:45:12.123456", "2026-12-13 08:45:12.123459", "2026-12-13T08:45:12.123456+00:00"},
    {"2026-12-13 09:45:12.123456", "2026-12-13 08:45:12.123459", "2026-12-13T09:45:12.123456+01:00"},
    {"2026-12-13 03:15:12.000001", "2026-12-13 08:45:12.000004", "2026-12-13T03:15:12.000001-05:30"},
    {"2026-12-13 08:45:12.999999", "2026-12-13 08:45:12.999998", "2026-12-13T08:45:12.999999+00:00"},
};

class TimeStampOffset : public ::testing::TestWithParam<OffsetCase> {};

// The two clocks are read one after the other: the offset is rounded to whole
// minutes and never shows a few microseconds as "+00:59" or "-00:00".
TEST_P(TimeStampOffset, IsRoundedToWholeMinutes) {
    auto core = logging::core::get();
    // The core is process-wide, and an attribute of a name already there is
    // not replaced: each case takes its clocks and its sink out again.
    const auto local =
        core->add_global_attribute("TimeStamp", logging::attributes::constant<ptime>(time_from_string(GetParam().local)));
    const auto utc =
        core->add_global_attribute("TimeStampUTC", logging::attributes::constant<ptime>(time_from_string(GetParam().utc)));
    ASSERT_TRUE(local.second && utc.second);
    auto backend = boost::make_shared<StampSink>();
    const auto sink = boost::make_shared<logging::sinks::synchronous_sink<StampSink>>(backend);
    core->add_sink(sink);
    Logger::Get().SetSeverityLevel(trace);
    KZP_LOG("agent", info) << "x";
    core->remove_sink(sink);
    core->remove_global_attribute(local.first);
    core->remove_global_attribute(utc.first);
    EXPECT_EQ(backend->stamp, GetParam().stamp);
}

INSTANTIATE_TEST_SUITE_P(Table, TimeStampOffset, ::testing::ValuesIn(kOffsetCases),
                         [](const ::testing::TestParamInfo<OffsetCase>& info) {
                             // "+01:00" -> "Plus0100"
                             const std::string stamp(info.param.stamp);
                             const std::string offset = stamp.substr(stamp.size() - 6);
                             return std::to_string(info.index) + (offset[0] == '+' ? "_Plus" : "_Minus") +
                                    offset.substr(1, 2) + offset.substr(4, 2);
                         });

}  // namespace
}  // namespace Zembrix::Kzp
