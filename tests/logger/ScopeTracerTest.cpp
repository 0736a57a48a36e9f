/*
 * Tests ScopeTracer, which writes a "started" entry when it is created and a "finished" entry with
 * the elapsed time when its scope ends. The log_ member captures the entries each test makes, and
 * each test sets the levels it needs on the shared Logger first.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include "LogCapture.h"
#include "logger/Logger.h"
#include "logger/ScopeTracer.h"

namespace Zembrix::Kzp {
namespace {

class ScopeTracerTest : public ::testing::Test {
protected:
    Kzp::Test::LogCapture log_;
};

TEST_F(ScopeTracerTest, TracerBelowItsChannelLevelWritesNothing) {
    Logger::Get().SetSeverityLevel(trace);
    // The channel entry at debug wins over the global trace, so a tracer at trace stays silent on
    // this channel.
    Logger::Get().SetSeverityFor("TaskManager", debug);
    { ScopeTracer tracer(trace, "Initialize()", "TaskManager"); }
    EXPECT_TRUE(log_.Entries().empty()) << ::testing::PrintToString(log_.Entries());
}

TEST_F(ScopeTracerTest, DisabledTracerStaysSilentWhenTheLevelDropsLater) {
    Logger::Get().SetSeverityLevel(info);
    {
        ScopeTracer tracer(debug, "Start()", "agent");
        // The level is raised only after the tracer exists; no entry follows, so whether it writes
        // is fixed when it is constructed.
        Logger::Get().SetSeverityLevel(trace);
    }
    EXPECT_TRUE(log_.Entries().empty()) << ::testing::PrintToString(log_.Entries());
}

TEST_F(ScopeTracerTest, EnabledTracerWritesStartAndFinishEvenWhenAnExceptionLeaves) {
    Logger::Get().SetSeverityLevel(debug);
    try {
        ScopeTracer tracer(debug, "Initialize()", "agent");
        // The tracer's destructor runs while the exception unwinds the try block, so both entries
        // must still appear.
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    const auto entries = log_.Entries();
    ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.channel, "agent");
    }
    EXPECT_EQ(entries[0].message, "Initialize() started.");
    // A regular expression is used because the elapsed microsecond count changes from run to run.
    EXPECT_TRUE(boost::regex_match(entries[1].message,
                                   boost::regex(R"(Initialize\(\) finished\. Elapsed \d+ microseconds\.)")))
        << entries[1].message;
}

}  // namespace
}  // namespace Zembrix::Kzp
