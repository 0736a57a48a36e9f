/*
 * Tests the process-wide Configuration singleton. It covers how a pointed-at file becomes the
 * current document, how GetRequiredSetting reports a failure, and how GetSetting falls back to
 * defaults. Every test shares the one instance and first loads its own file or path, so no test
 * depends on another's document. A parameterised suite maps each kind of bad file to the exact
 * exception text.
 */
#include "configuration/Configuration.h"

#include <functional>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "configuration/DumpsSettings.h"
#include "configuration/LogSettings.h"
#include "configuration/NetworkLocation.h"
#include "configuration/UnitInfo.h"

namespace Zembrix::Kzp {
namespace {

using ConfigurationTypes::DumpsSettings;
using ConfigurationTypes::LogSettings;
using ConfigurationTypes::UnitLocation;

// Runs read and returns the runtime_error message, or a marker that matches no expected text when
// nothing is thrown.
std::string RequiredError(const std::function<void()>& read) {
    try {
        read();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

// One bad-file case: a name for the test, the file body, and the exact message expected.
struct ErrorCase {
    const char* name;
    const char* yaml;  // nullptr: no file at all
    const char* expected;
};

class RequiredSettingErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RequiredSettingErrors, ReportTheCause) {
    const ErrorCase& c = GetParam();
    Kzp::Test::TempDir dir;
    // Without a body, the path names a file that was never written.
    const std::string path = c.yaml ? dir.WriteFile("unit.yaml", c.yaml) : (dir.Path() / "missing.yaml").string();
    Configuration::Get().SetConfigFilePath(path);

    // A document that failed to load gives "not properly loaded". A loaded document without a
    // usable section gives "Possible reason", with yaml-cpp position detail where the parser
    // supplies it.
    EXPECT_EQ(RequiredError([] { Configuration::Get().GetRequiredSetting<DumpsSettings>(); }), c.expected);
    // The reader that wants defaults gets them, whatever the cause.
    const DumpsSettings dumps = Configuration::Get().GetSetting<DumpsSettings>();
    EXPECT_FALSE(dumps.enabled);
    EXPECT_EQ(dumps.count, 0);
}

// Empty and comments-only files load as a null document, so conversion fails without a yaml-cpp
// position. "dumps: yes" fails when the record asks the scalar for "enabled".
const ErrorCase kErrorCases[] = {
    {"NoFile", nullptr, "Failed to get setting because yaml configuration is not properly loaded"},
    {"Malformed", "dumps: [unclosed\n", "Failed to get setting because yaml configuration is not properly loaded"},
    {"Empty", "", "Failed to get setting. Possible reason: bad conversion"},
    {"CommentsOnly", "# nothing here\n", "Failed to get setting. Possible reason: bad conversion"},
    {"SectionAbsent", "logger:\n  max_files: 3\n",
     "Failed to get setting. Possible reason: yaml-cpp: error at line 1, column 1: bad conversion"},
    {"SectionIsPlainValue", "dumps: yes\n",
     "Failed to get setting. Possible reason: yaml-cpp: error at line 1, column 8: "
     "operator[] call on a scalar (key: \"enabled\")"},
    {"RootIsPlainValue", "just text\n",
     "Failed to get setting. Possible reason: yaml-cpp: error at line 1, column 1: "
     "operator[] call on a scalar (key: \"dumps\")"},
};

INSTANTIATE_TEST_SUITE_P(Configuration, RequiredSettingErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Configuration, FailedRecordConversionReportsBadConversion) {
    Kzp::Test::LoadConfiguration("other: 1\nlisten:\n  http: 127.0.0.1\n");
    EXPECT_EQ(RequiredError([] { Configuration::Get().GetRequiredSetting<UnitLocation>(); }),
              "Failed to get setting. Possible reason: yaml-cpp: error at line 1, column 1: bad conversion");
    const UnitLocation location = Configuration::Get().GetSetting<UnitLocation>();
    EXPECT_EQ(location.host, "127.0.0.1");
    EXPECT_EQ(location.port, 9772);
}

TEST(Configuration, UnreadableFileDropsThePreviousDocument) {
    Kzp::Test::LoadConfiguration("dumps:\n  count: 4\n");
    ASSERT_EQ(Configuration::Get().GetRequiredSetting<DumpsSettings>().count, 4);

    Kzp::Test::TempDir dir;
    // A directory opens as a stream but cannot be read.
    Configuration::Get().SetConfigFilePath(dir.Path().string());
    EXPECT_EQ(RequiredError([] { Configuration::Get().GetRequiredSetting<DumpsSettings>(); }),
              "Failed to get setting because yaml configuration is not properly loaded");
}

TEST(Configuration, NewFileReplacesTheDocument) {
    Kzp::Test::LoadConfiguration("dumps:\n  count: 4\n");
    // A second load replaces the first document entirely.
    Kzp::Test::LoadConfiguration("dumps:\n  count: 5\n");
    EXPECT_EQ(Configuration::Get().GetRequiredSetting<DumpsSettings>().count, 5);
}

TEST(Configuration, FolderLoadsTheUnitsFile) {
    Kzp::Test::TempDir dir;
    dir.WriteFile("ynx-agent.yaml", "dumps:\n  count: 1\n");
    dir.WriteFile("update-controller.yaml", "dumps:\n  count: 2\n");
    UnitInfo::GetInstance().SetUnitName("ynx-agent");

    // SetFolderToConfigFile picks "<unit name>.yaml" from the folder, using the name set in
    // UnitInfo at call time. Changing the unit name therefore needs a new call.
    Configuration::Get().SetFolderToConfigFile(dir.Path().string());
    EXPECT_EQ(Configuration::Get().GetRequiredSetting<DumpsSettings>().count, 1);

    UnitInfo::GetInstance().SetUnitName("update-controller");
    Configuration::Get().SetFolderToConfigFile(dir.Path().string());
    EXPECT_EQ(Configuration::Get().GetRequiredSetting<DumpsSettings>().count, 2);
    // UnitInfo is a singleton, so the name is put back for later tests.
    UnitInfo::GetInstance().SetUnitName("ynx-agent");
}

TEST(Configuration, SectionWithoutValueRunsTheRecordOnDefaults) {
    // Sections present but without a value let the records run on their defaults: max_files 512
    // and level warning.
    Kzp::Test::LoadConfiguration("logger:\ndumps:\n");
    const LogSettings log = Configuration::Get().GetRequiredSetting<LogSettings>();
    EXPECT_EQ(log.max_files, 512u);
    EXPECT_EQ(log.global_log_level, warning);
    EXPECT_NO_THROW(Configuration::Get().GetRequiredSetting<DumpsSettings>());
}

}  // namespace
}  // namespace Zembrix::Kzp
