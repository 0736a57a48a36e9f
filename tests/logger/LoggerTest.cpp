/*
 * Tests Logger's severity filtering by global level and per-channel entry, and the message shape
 * and lazy evaluation of KZP_LOG. Logger::Get returns one shared instance, so each test first sets
 * the levels it relies on, and channel entries stay in it for the tests that follow.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "logger/Log.h"
#include "logger/Logger.h"

namespace Zembrix::Kzp {
namespace {

struct FilterCase {
    const char* channel;
    SeverityLevel severity;
    bool passes;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.channel << "/" << c.severity; }

// Global level warning, "TaskManager" at debug.
const FilterCase kFilterCases[] = {
    {"TaskManager", debug, true},     {"TaskManager", trace, false},  {"UpdateController", debug, false},
    {"UpdateController", error, true}, {"UpdateController", warning, true}, {"", info, false},
};

class LoggerFilter : public ::testing::TestWithParam<FilterCase> {};

// An entry for a channel replaces the global level for that channel. For example, "TaskManager" at
// debug passes although the global level is warning. "UpdateController" has no entry, so debug
// fails and warning passes. The empty channel at info fails.
TEST_P(LoggerFilter, ChannelEntryWinsOverGlobalLevel) {
    Logger& logger = Logger::Get();
    logger.SetSeverityLevel(warning);
    logger.SetSeverityFor("TaskManager", debug);
    const FilterCase& c = GetParam();
    EXPECT_EQ(logger.Filter(c.channel, c.severity), c.passes) << c.channel << " " << c.severity;
}

// Test names must be non-empty identifiers, so the empty channel is named "Empty" and joined with
// the severity's name.
INSTANTIATE_TEST_SUITE_P(Table, LoggerFilter, ::testing::ValuesIn(kFilterCases), [](const auto& info) {
    return std::string(*info.param.channel ? info.param.channel : "Empty") + "_" +
           SeverityName(info.param.severity);
});

TEST(Logger, GlobalNameSetsTheGlobalLevelWithoutAnEntry) {
    Logger& logger = Logger::Get();
    logger.SetSeverityFor("Global", debug);
    EXPECT_EQ(logger.GetSeverityLevel(), debug);
    // Were "Global" an entry, it would keep debug after the global level moves.
    logger.SetSeverityLevel(error);
    EXPECT_EQ(logger.GetSeverityFor("Global"), error);
}

TEST(Logger, SettingTheGlobalLevelKeepsChannelEntries) {
    Logger& logger = Logger::Get();
    // A channel of its own: an entry cannot be removed again, and one at
    // fatal for a channel that other tests log on would silence them.
    logger.SetSeverityFor("entry-kept", trace);
    logger.SetSeverityLevel(info);
    EXPECT_EQ(logger.GetSeverityFor("entry-kept"), trace);
    // "driver" has no entry, so it follows the new global level.
    EXPECT_EQ(logger.GetSeverityFor("driver"), info);
    // UpdateAllWith moves the channel entries as well, not only the global level.
    logger.UpdateAllWith(fatal);
    EXPECT_EQ(logger.GetSeverityFor("entry-kept"), fatal);
}

TEST(Logger, MessageStartsWithFunctionAndLine) {
    Kzp::Test::LogCapture log;
    Logger::Get().SetSeverityLevel(trace);

    // Taken one line above the log statement so it names the line KZP_LOG is on.
    const int line = __LINE__ + 1;
    KZP_LOG("agent", info) << "RegModules()";
    [] { KZP_LOG("agent", info) << "inside"; }();

    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
    EXPECT_EQ(entries[0].message, "TestBody()[" + std::to_string(line) + "] RegModules()");
    // Inside a lambda the function part is "operator()()", so only that prefix is checked.
    EXPECT_EQ(entries[1].message.rfind("operator()()[", 0), 0u) << entries[1].message;
}

TEST(Logger, FilteredStatementDoesNotEvaluateItsOperands) {
    Kzp::Test::LogCapture log;
    Logger::Get().SetSeverityLevel(error);
    int evaluated = 0;
    // The increment sits in the streamed operand; it stays at 0 only if a filtered statement skips
    // its operands.
    KZP_LOG("agent", info) << ++evaluated;
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(log.Entries().empty()) << ::testing::PrintToString(log.Entries());
}

}  // namespace
}  // namespace Zembrix::Kzp
