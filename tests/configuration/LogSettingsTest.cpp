/*
 * Tests reading the logger section into `LogSettings` through the process-wide `Configuration`,
 * along with the level-name lookup `GetLogSeverityFromString`. `Read` loads a YAML text through a
 * temporary file and asks for the setting. `GetSetting` gives defaults when the section cannot be
 * read, while `GetRequiredSetting` throws `std::runtime_error`. The cases cover defaults, every
 * key, case sensitivity, per-module fallbacks, lists where maps are expected, partial numbers, and
 * values that fail the whole section.
 */
#include "configuration/LogSettings.h"

#include <gtest/gtest.h>

#include "TempDir.h"
#include "configuration/Configuration.h"

namespace Zembrix::Kzp::ConfigurationTypes {
namespace {

using Levels = std::map<std::string, SeverityLevel>;
using OutputConfig = std::map<std::string, std::map<std::string, std::string>>;

// The defaults are 10 MiB per rotated file (10 × 1048576), 512 files, 4 GiB of free space kept (4
// × 1073741824) and 2 GiB in total, a warning level, and empty module and output maps.
void ExpectDefaults(const LogSettings& s) {
    EXPECT_EQ(s.rotation_size, 10485760u);
    EXPECT_EQ(s.max_files, 512u);
    EXPECT_EQ(s.min_free_space, 4294967296u);
    EXPECT_EQ(s.max_size, 2147483648u);
    EXPECT_EQ(s.name_pattern, "%Y%m%d_%H%M%S_%5N.log");
    EXPECT_FALSE(s.compression_active);
    EXPECT_EQ(s.global_log_level, warning);
    EXPECT_TRUE(s.module_log_levels.empty());
    EXPECT_TRUE(s.log_output_config.empty());
    EXPECT_EQ(s.retention_period, 0);
}

// Each call replaces the process-wide configuration, so a test sees only the YAML it passed last.
LogSettings Read(const std::string& yaml) {
    Kzp::Test::LoadConfiguration(yaml);
    return Configuration::Get().GetSetting<LogSettings>();
}

// Only exact lowercase names map; capitals, abbreviations, the empty string and a trailing space
// all return the fallback argument, which is why fatal stands for a miss here.
TEST(GetLogSeverityFromString, MapsExactNamesOnly) {
    const struct {
        const char* name;
        SeverityLevel expected;
    } cases[] = {
        {"trace", trace}, {"debug", debug}, {"info", info},     {"warning", warning}, {"error", error},
        {"fatal", fatal}, {"Error", fatal}, {"warn", fatal},    {"", fatal},          {"info ", fatal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetLogSeverityFromString(c.name, fatal), c.expected) << '"' << c.name << '"';
    }
}

// An empty logger map and a document without the section give the same defaults.
TEST(LogSettings, EmptySectionAndAbsentSectionGiveDefaults) {
    ExpectDefaults(Read("logger: {}\n"));
    ExpectDefaults(Read("dumps:\n  enabled: yes\n"));
}

// rotation_size also accepts hexadecimal, and log_output_config is read as a map of maps of
// strings.
TEST(LogSettings, ReadsEveryKey) {
    const LogSettings s = Read(
        "logger:\n"
        "  rotation_size: 0x100000\n"
        "  max_files: 10\n"
        "  min_free_space: 1000\n"
        "  max_size: 2000\n"
        "  name_pattern: agent_%N.log\n"
        "  compression_active: true\n"
        "  retention_period: 2\n"
        "  global_log_level: error\n"
        "  log_output_config:\n"
        "    file:\n"
        "      format: json\n");
    EXPECT_EQ(s.rotation_size, 0x100000u);
    EXPECT_EQ(s.max_files, 10u);
    EXPECT_EQ(s.min_free_space, 1000u);
    EXPECT_EQ(s.max_size, 2000u);
    EXPECT_EQ(s.name_pattern, "agent_%N.log");
    EXPECT_TRUE(s.compression_active);
    EXPECT_EQ(s.retention_period, 2);
    EXPECT_EQ(s.global_log_level, error);
    EXPECT_EQ(s.log_output_config, (OutputConfig{{"file", {{"format", "json"}}}}));
}

// An unknown or null global level keeps the default warning rather than failing.
TEST(LogSettings, GlobalLevelNamesAreCaseSensitive) {
    EXPECT_EQ(Read("logger:\n  global_log_level: Error\n").global_log_level, warning);
    EXPECT_EQ(Read("logger:\n  global_log_level: error\n").global_log_level, error);
    EXPECT_EQ(Read("logger:\n  global_log_level: ~\n").global_log_level, warning);
}

// Unknown and null module levels take the section's global level, info, even though
// global_log_level comes after module_log_levels in the text; the expected map is a std::map, so
// it is compared in key order.
TEST(LogSettings, ChannelWithUnknownLevelGetsTheGlobalLevel) {
    const LogSettings s = Read(
        "logger:\n"
        "  module_log_levels:\n"
        "    UpdateController: debgu\n"
        "    TaskManager: debug\n"
        "    Events: ~\n"
        "  global_log_level: info\n");
    EXPECT_EQ(s.module_log_levels, (Levels{{"Events", info}, {"TaskManager", debug}, {"UpdateController", info}}));
}

// A list in place of the module map is skipped without failing the section, as max_files still
// being read shows.
TEST(LogSettings, ModuleLevelsAsAListAreIgnored) {
    const LogSettings s = Read(
        "logger:\n"
        "  module_log_levels: [TaskManager, debug]\n"
        "  max_files: 3\n");
    EXPECT_TRUE(s.module_log_levels.empty());
    EXPECT_EQ(s.max_files, 3u);
}

// A value with no leading digits gives 0, while "12 files" gives 12 from its leading digits.
TEST(LogSettings, NotANumberKeepsWhatTheConversionStored) {
    const LogSettings s = Read(
        "logger:\n"
        "  rotation_size: big\n"
        "  max_files: 12 files\n"
        "  max_size: 300\n");
    EXPECT_EQ(s.rotation_size, 0u);
    EXPECT_EQ(s.max_files, 12u);
    EXPECT_EQ(s.max_size, 300u);
}

// Where a plain value is needed, a list or map fails the whole section.
class LogSettingsSectionFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(LogSettingsSectionFailure, GivesAllDefaults) {
    // Each parameter is appended after valid keys, so the defaults checked below show that one bad
    // value discards max_files and the debug level too.
    const std::string yaml = std::string("logger:\n  max_files: 3\n  global_log_level: debug\n") + GetParam();
    Kzp::Test::LoadConfiguration(yaml);
    EXPECT_THROW(Configuration::Get().GetRequiredSetting<LogSettings>(), std::runtime_error);
    ExpectDefaults(Configuration::Get().GetSetting<LogSettings>());
}

// These names are picked by `info.index`, so their order must follow the `Values` list below.
const char* const kSectionFailureNames[] = {"FileAsText",   "FileEmpty",         "FileAsList",
                                            "FormatAsList", "ModuleLevelAsList", "ModuleLevelAsMap"};

INSTANTIATE_TEST_SUITE_P(LogSettings, LogSettingsSectionFailure,
                         ::testing::Values("  log_output_config:\n    file: json\n",
                                           "  log_output_config:\n    file:\n",
                                           "  log_output_config:\n    file: [json]\n",
                                           "  log_output_config:\n    file:\n      format: [json]\n",
                                           "  module_log_levels:\n    TaskManager: [debug]\n",
                                           "  module_log_levels:\n    TaskManager: {level: debug}\n"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(kSectionFailureNames[info.index]);
                         });

}  // namespace
}  // namespace Zembrix::Kzp::ConfigurationTypes
