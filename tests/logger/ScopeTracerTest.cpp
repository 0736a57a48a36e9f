#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/regex.hpp>

#include "logger/Logger.h"
#include "logger/ScopeTracer.h"

namespace Zembrix::Kzp {
namespace {

namespace logging = boost::log;

class MessageSink : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
public:
    void consume(const logging::record_view& rec) {
        auto msg = logging::extract<std::string>(logging::aux::default_attribute_names::message(), rec);
        auto channel = logging::extract<std::string>("Channel", rec);
        messages.push_back((channel ? *channel : "?") + ": " + (msg ? *msg : ""));
    }
    std::vector<std::string> messages;
};

class ScopeTracerTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = boost::make_shared<MessageSink>();
        logging::core::get()->add_sink(boost::make_shared<logging::sinks::synchronous_sink<MessageSink>>(backend_));
    }
    boost::shared_ptr<MessageSink> backend_;
};

TEST_F(ScopeTracerTest, TracerBelowItsChannelLevelWritesNothing) {
    Logger::Get().SetSeverityLevel(trace);
    Logger::Get().SetSeverityFor("TaskManager", debug);
    { ScopeTracer tracer(trace, "Initialize()", "TaskManager"); }
    EXPECT_TRUE(backend_->messages.empty());
}

TEST_F(ScopeTracerTest, DisabledTracerStaysSilentWhenTheLevelDropsLater) {
    Logger::Get().SetSeverityLevel(info);
    {
        ScopeTracer tracer(debug, "Start()", "agent");
        Logger::Get().SetSeverityLevel(trace);
    }
    EXPECT_TRUE(backend_->messages.empty());
}

TEST_F(ScopeTracerTest, EnabledTracerWritesStartAndFinishEvenWhenAnExceptionLeaves) {
    Logger::Get().SetSeverityLevel(debug);
    try {
        ScopeTracer tracer(debug, "Initialize()", "agent");
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    ASSERT_EQ(backend_->messages.size(), 2u);
    EXPECT_EQ(backend_->messages[0], "agent: Initialize() started.");
    EXPECT_TRUE(boost::regex_match(backend_->messages[1],
                                   boost::regex(R"(agent: Initialize\(\) finished\. Elapsed \d+ microseconds\.)")))
        << backend_->messages[1];
}

}  // namespace
}  // namespace Zembrix::Kzp
