#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <gtest/gtest.h>

#include "TempDir.h"
#include "configuration/Configuration.h"
#include "configuration/DumpsSettings.h"
#include "configuration/HTTPLogSettings.h"
#include "configuration/QmbConfig.h"

namespace Zembrix::Kzp {
namespace {

using ConfigurationTypes::DumpsSettings;
using ConfigurationTypes::HTTPLogSettings;

TEST(DumpsSettings, OnlyBooleanWordsEnable) {
    const struct {
        const char* yaml;
        bool enabled;
        int count;
    } cases[] = {
        {"dumps:\n  enabled: yes\n  count: 3\n", true, 3},
        {"dumps:\n  enabled: 1\n  count: 3\n", false, 3},
        {"dumps:\n  enabled: [yes]\n", false, 0},
        {"dumps: {}\n", false, 0},
        {"other: 1\n", false, 0},
    };
    for (const auto& c : cases) {
        Kzp::Test::LoadConfiguration(c.yaml);
        const DumpsSettings s = Configuration::Get().GetSetting<DumpsSettings>();
        EXPECT_EQ(s.enabled, c.enabled) << c.yaml;
        EXPECT_EQ(s.count, c.count) << c.yaml;
    }
}

TEST(HTTPLogSettings, ReadsPrefixesInOrderAndTheLimit) {
    Kzp::Test::LoadConfiguration(
        "http_logging:\n"
        "  exclude_log_uri: [/api/v1/token, /tulvon/secret, ~]\n"
        "  response_log_limit: 4096\n");
    const HTTPLogSettings s = Configuration::Get().GetRequiredSetting<HTTPLogSettings>();
    EXPECT_EQ(s.exclude_log_uri, (std::vector<std::string>{"/api/v1/token", "/tulvon/secret", "null"}));
    EXPECT_EQ(s.response_log_limit, 4096u);
}

TEST(HTTPLogSettings, DefaultsLogNoResponseBody) {
    const char* cases[] = {
        "other: 1\n",
        "http_logging:\n  exclude_log_uri: /single\n",
        "http_logging:\n  response_log_limit: ~\n",
        "http_logging:\n  response_log_limit: -5\n",
        // A nested list fails the whole section.
        "http_logging:\n  exclude_log_uri: [[/a]]\n  response_log_limit: 10\n",
    };
    for (const char* yaml : cases) {
        Kzp::Test::LoadConfiguration(yaml);
        const HTTPLogSettings s = Configuration::Get().GetSetting<HTTPLogSettings>();
        EXPECT_TRUE(s.exclude_log_uri.empty()) << yaml;
        EXPECT_EQ(s.response_log_limit, 0u) << yaml;
    }
}

// Collects the message texts of every record that reaches the logging core.
class MessageCapture : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& record) {
        if (auto message = record[boost::log::expressions::smessage]) {
            messages.push_back(message.get());
        }
    }
    std::vector<std::string> messages;
};

class QmbConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = boost::make_shared<MessageCapture>();
        sink_ = boost::make_shared<boost::log::sinks::synchronous_sink<MessageCapture>>(backend_);
        boost::log::core::get()->add_sink(sink_);
    }
    void TearDown() override { boost::log::core::get()->remove_sink(sink_); }

    boost::shared_ptr<MessageCapture> backend_;
    boost::shared_ptr<boost::log::sinks::synchronous_sink<MessageCapture>> sink_;
};

TEST_F(QmbConfigTest, ReadsLevelAndFlag) {
    Kzp::Test::LoadConfiguration("qmb:\n  log_level: warning\n  pqs_resource_id_required: off\n");
    const QmbConfig s = Configuration::Get().GetRequiredSetting<QmbConfig>();
    EXPECT_EQ(s.log_level, QmbLogLevel::warning);
    EXPECT_FALSE(s.pqs_resource_id_required);
    EXPECT_TRUE(backend_->messages.empty());
}

TEST_F(QmbConfigTest, UnknownLevelNameIsLoggedAndKeepsDebug) {
    Kzp::Test::LoadConfiguration("qmb:\n  log_level: verbose\n  pqs_resource_id_required: 0\n");
    const QmbConfig s = Configuration::Get().GetRequiredSetting<QmbConfig>();
    EXPECT_EQ(s.log_level, QmbLogLevel::debug);
    EXPECT_TRUE(s.pqs_resource_id_required);
    ASSERT_EQ(backend_->messages.size(), 1u);
    EXPECT_NE(backend_->messages[0].find(" unknown qmb  library log level: verbose"), std::string::npos)
        << backend_->messages[0];
}

TEST_F(QmbConfigTest, LevelAsAListFailsTheWholeSection) {
    Kzp::Test::LoadConfiguration("qmb:\n  log_level: [error]\n  pqs_resource_id_required: no\n");
    EXPECT_THROW(Configuration::Get().GetRequiredSetting<QmbConfig>(), std::runtime_error);
    const QmbConfig s = Configuration::Get().GetSetting<QmbConfig>();
    EXPECT_EQ(s.log_level, QmbLogLevel::debug);
    EXPECT_TRUE(s.pqs_resource_id_required);
}

}  // namespace
}  // namespace Zembrix::Kzp
