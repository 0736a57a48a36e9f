/*
 * Tests three smaller configuration records, `DumpsSettings`, `HTTPLogSettings` and `QmbConfig`,
 * each loaded through the process-wide `Configuration` from a YAML text. `GetSetting` falls back
 * to defaults and `GetRequiredSetting` throws when a section cannot be read. The `QmbConfig`
 * fixture also holds a `LogCapture`, so those tests can check what reading the section logged.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TempDir.h"
#include "configuration/Configuration.h"
#include "configuration/DumpsSettings.h"
#include "configuration/HTTPLogSettings.h"
#include "configuration/QmbConfig.h"

namespace Zembrix::Kzp {
namespace {

using ConfigurationTypes::DumpsSettings;
using ConfigurationTypes::HTTPLogSettings;

// Only a YAML boolean word enables dumps: "1" leaves enabled false while count still reads 3, and
// a list, an empty map or a missing section also leaves it false.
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

// The prefixes keep their order, and a null item comes back as the string "null" rather than being
// dropped.
TEST(HTTPLogSettings, ReadsPrefixesInOrderAndTheLimit) {
    Kzp::Test::LoadConfiguration(
        "http_logging:\n"
        "  exclude_log_uri: [/api/v1/token, /tulvon/secret, ~]\n"
        "  response_log_limit: 4096\n");
    const HTTPLogSettings s = Configuration::Get().GetRequiredSetting<HTTPLogSettings>();
    EXPECT_EQ(s.exclude_log_uri, (std::vector<std::string>{"/api/v1/token", "/tulvon/secret", "null"}));
    EXPECT_EQ(s.response_log_limit, 4096u);
}

// A scalar in place of the list, a null or negative limit, a nested list or a missing section all
// end with no excluded prefixes and a limit of 0.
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

// The capture lives as long as the test, so each test sees only the entries written while it ran.
class QmbConfigTest : public ::testing::Test {
protected:
    Kzp::Test::LogCapture log_;
};

// "off" counts as false, and a valid section writes nothing to the log.
TEST_F(QmbConfigTest, ReadsLevelAndFlag) {
    Kzp::Test::LoadConfiguration("qmb:\n  log_level: warning\n  pqs_resource_id_required: off\n");
    const QmbConfig s = Configuration::Get().GetRequiredSetting<QmbConfig>();
    EXPECT_EQ(s.log_level, QmbLogLevel::warning);
    EXPECT_FALSE(s.pqs_resource_id_required);
    EXPECT_TRUE(log_.Entries().empty()) << ::testing::PrintToString(log_.Entries());
}

// An unknown level name keeps debug and logs exactly one entry; "0" is not a boolean word here, so
// the flag keeps its true default. The search text is matched character for character against the
// message.
TEST_F(QmbConfigTest, UnknownLevelNameIsLoggedAndKeepsDebug) {
    Kzp::Test::LoadConfiguration("qmb:\n  log_level: verbose\n  pqs_resource_id_required: 0\n");
    const QmbConfig s = Configuration::Get().GetRequiredSetting<QmbConfig>();
    EXPECT_EQ(s.log_level, QmbLogLevel::debug);
    EXPECT_TRUE(s.pqs_resource_id_required);
    const auto entries = log_.Entries();
    ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    EXPECT_NE(entries[0].message.find(" unknown qmb  library log level: verbose"), std::string::npos)
        << entries[0].message;
}

// A list as the level fails the section, so even pqs_resource_id_required: no is lost and the
// defaults, debug and true, come back.
TEST_F(QmbConfigTest, LevelAsAListFailsTheWholeSection) {
    Kzp::Test::LoadConfiguration("qmb:\n  log_level: [error]\n  pqs_resource_id_required: no\n");
    EXPECT_THROW(Configuration::Get().GetRequiredSetting<QmbConfig>(), std::runtime_error);
    const QmbConfig s = Configuration::Get().GetSetting<QmbConfig>();
    EXPECT_EQ(s.log_level, QmbLogLevel::debug);
    EXPECT_TRUE(s.pqs_resource_id_required);
}

}  // namespace
}  // namespace Zembrix::Kzp
