#include <gtest/gtest.h>

#include "ClientTestUtil.h"
#include "configuration/Configuration.h"
#include "net/NetworkSettings.h"

namespace Zembrix::Kzp {
namespace {

using ConfigurationTypes::NetworkSettings;

struct TimeoutCase {
    const char* name;
    const char* yaml;
    std::uint64_t expected;
};

class NetworkSettingsTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(NetworkSettingsTest, ReadTimeoutFromTheNetworkSection) {
    const Net::Test::TestConfig config(GetParam().yaml);
    EXPECT_EQ(Configuration::Get().GetSetting<NetworkSettings>().read_timeout, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, NetworkSettingsTest,
    ::testing::Values(TimeoutCase{"Decimal", "network:\n  read_timeout: 30\n", 30},
                      TimeoutCase{"Hex", "network:\n  read_timeout: 0x1E\n", 30},
                      TimeoutCase{"Octal", "network:\n  read_timeout: 010\n", 8},
                      TimeoutCase{"Zero", "network:\n  read_timeout: 0\n", 0},
                      TimeoutCase{"OtherKeysIgnored", "network:\n  other: 1\n  read_timeout: 7\n", 7},
                      TimeoutCase{"Negative", "network:\n  read_timeout: -5\n", 240},
                      TimeoutCase{"Letters", "network:\n  read_timeout: abc\n", 240},
                      TimeoutCase{"WithUnit", "network:\n  read_timeout: 30s\n", 240},
                      TimeoutCase{"Sequence", "network:\n  read_timeout: [1, 2]\n", 240},
                      TimeoutCase{"Map", "network:\n  read_timeout: {a: 1}\n", 240},
                      TimeoutCase{"KeyMissing", "network:\n  other: 1\n", 240},
                      TimeoutCase{"SectionMissing", "logging:\n  level: 1\n", 240},
                      TimeoutCase{"SectionIsScalar", "network: 5\n", 240}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkSettingsNoFileTest, DefaultsWithoutConfiguration) {
    EXPECT_EQ(Configuration::Get().GetSetting<NetworkSettings>().read_timeout, 240u);
    EXPECT_THROW(Configuration::Get().GetRequiredSetting<NetworkSettings>(), std::runtime_error);
}

TEST(NetworkSettingsRequiredTest, MissingKeyNamesTheYamlFailure) {
    const Net::Test::TestConfig config("network:\n  other: 1\n");
    try {
        Configuration::Get().GetRequiredSetting<NetworkSettings>();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to get setting. Possible reason: ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace Zembrix::Kzp
