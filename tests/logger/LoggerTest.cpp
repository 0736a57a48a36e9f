#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "logger/Log.h"
#include "logger/Logger.h"

namespace Zembrix::Kzp {
namespace {

namespace logging = boost::log;

// Collects the message of every record that reaches the core.
class MessageSink : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
public:
    void consume(const logging::record_view& rec) {
        if (auto msg = logging::extract<std::string>(logging::aux::default_attribute_names::message(), rec)) {
            messages.push_back(*msg);
        }
    }
    std::vector<std::string> messages;
};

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

TEST_P(LoggerFilter, ChannelEntryWinsOverGlobalLevel) {
    Logger& logger = Logger::Get();
    logger.SetSeverityLevel(warning);
    logger.SetSeverityFor("TaskManager", debug);
    const FilterCase& c = GetParam();
    EXPECT_EQ(logger.Filter(c.channel, c.severity), c.passes) << c.channel << " " << c.severity;
}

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
    logger.SetSeverityFor("agent", trace);
    logger.SetSeverityLevel(info);
    EXPECT_EQ(logger.GetSeverityFor("agent"), trace);
    EXPECT_EQ(logger.GetSeverityFor("driver"), info);
    logger.UpdateAllWith(fatal);
    EXPECT_EQ(logger.GetSeverityFor("agent"), fatal);
}

TEST(Logger, MessageStartsWithFunctionAndLine) {
    auto backend = boost::make_shared<MessageSink>();
    logging::core::get()->add_sink(boost::make_shared<logging::sinks::synchronous_sink<MessageSink>>(backend));
    Logger::Get().SetSeverityLevel(trace);

    const int line = __LINE__ + 1;
    KZP_LOG("agent", info) << "RegModules()";
    [] { KZP_LOG("agent", info) << "inside"; }();

    ASSERT_EQ(backend->messages.size(), 2u);
    EXPECT_EQ(backend->messages[0], "TestBody()[" + std::to_string(line) + "] RegModules()");
    EXPECT_EQ(backend->messages[1].rfind("operator()()[", 0), 0u) << backend->messages[1];
}

TEST(Logger, FilteredStatementDoesNotEvaluateItsOperands) {
    auto backend = boost::make_shared<MessageSink>();
    logging::core::get()->add_sink(boost::make_shared<logging::sinks::synchronous_sink<MessageSink>>(backend));
    Logger::Get().SetSeverityLevel(error);
    int evaluated = 0;
    KZP_LOG("agent", info) << ++evaluated;
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(backend->messages.empty());
}

}  // namespace
}  // namespace Zembrix::Kzp
