/*
 * Tests how the `Layout` functions join paths under the install root, how the `UnitInfo` singleton
 * keeps its unit name, and how `CreateDirs` behaves. For `CreateDirs` it covers creating every
 * missing level, existing directories and files, permission modes under a process umask, and
 * errors on failure. Each path case pairs a lambda with its expected string, and one parameterized
 * test runs the lambda and compares the result. The mode tests install a umask with `ScopedUmask`
 * only around the call, then read the created levels back through `stat`.
 */
#include "configuration/Layout.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "ScopedUmask.h"
#include "TempDir.h"
#include "configuration/UnitInfo.h"

namespace Zembrix::Kzp {
namespace {

namespace fs = boost::filesystem;

// `name` becomes the instance's test name, so it must be unique and hold only characters a test
// name accepts; `compute` is a lambda, so `Layout` is called when the test runs, not at static
// initialization.
struct LayoutCase {
    const char* name;
    std::function<std::string()> compute;
    const char* expected;
};

class LayoutPaths : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutPaths, JoinsWithSingleSlashes) {
    // The home paths end in a slash, yet every joined path such as /opt/zembrix/var/ynx-agent has
    // none doubled, which is what this comparison checks case by case.
    EXPECT_EQ(GetParam().compute(), GetParam().expected);
}

// The three home functions all give the same root, and the update-controller rows show that the
// unit name is only appended, never looked up.
const LayoutCase kLayoutCases[] = {
    {"ZembrixHome", [] { return Layout::ZembrixHome(); }, "/opt/zembrix/"},
    {"TulvonHome", [] { return Layout::TulvonHome(); }, "/opt/zembrix/"},
    {"TulvonBinariesHome", [] { return Layout::TulvonBinariesHome(); }, "/opt/zembrix/"},
    {"WorkingDir", [] { return Layout::WorkingDir("ynx-agent"); }, "/opt/zembrix/var/ynx-agent"},
    {"LogFiles", [] { return Layout::LogFiles("ynx-agent"); }, "/opt/zembrix/var/log/ynx-agent"},
    {"RunFiles", [] { return Layout::RunFiles("ynx-agent"); }, "/opt/zembrix/var/run/ynx-agent"},
    {"ConfigFiles", [] { return Layout::ConfigFiles(); }, "/opt/zembrix/etc"},
    {"UnitConfigurationFiles", [] { return Layout::UnitConfigurationFiles("ynx-agent"); },
     "/opt/zembrix/etc/ynx-agent"},
    {"TulvonYnxAgentUnitConfigurationFiles", [] { return Layout::TulvonYnxAgentUnitConfigurationFiles(); },
     "/opt/zembrix/etc/ynx-agent"},
    {"LibFiles", [] { return Layout::LibFiles("ynx-agent"); }, "/opt/zembrix/lib/ynx-agent"},
    {"BinFiles", [] { return Layout::BinFiles(); }, "/opt/zembrix/bin"},
    {"CommonLibFiles", [] { return Layout::CommonLibFiles(); }, "/opt/zembrix/lib"},
    {"WorkingDirUpdateController", [] { return Layout::WorkingDir("update-controller"); },
     "/opt/zembrix/var/update-controller"},
    {"LogFilesUpdateController", [] { return Layout::LogFiles("update-controller"); },
     "/opt/zembrix/var/log/update-controller"},
    // An empty unit name adds nothing, not even a trailing slash.
    {"WorkingDirEmptyUnit", [] { return Layout::WorkingDir(""); }, "/opt/zembrix/var"},
    {"LogFilesEmptyUnit", [] { return Layout::LogFiles(""); }, "/opt/zembrix/var/log"},
    {"UnitConfigurationFilesEmptyUnit", [] { return Layout::UnitConfigurationFiles(""); }, "/opt/zembrix/etc"},
};

// Each instance is named from its case, for example Layout/LayoutPaths.WorkingDirEmptyUnit.
INSTANTIATE_TEST_SUITE_P(Layout, LayoutPaths, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// `GetInstance` returns one object for the process, so `SetUnitName` here lasts for the rest of
// the run; the first expectation holds only if no earlier test changed the name.
TEST(UnitInfo, DefaultsToAgentAndKeepsWhatStartUpSets) {
    EXPECT_EQ(UnitInfo::GetInstance().GetUnitName(), "ynx-agent");
    UnitInfo::GetInstance().SetUnitName("update-controller");
    EXPECT_EQ(UnitInfo::GetInstance().GetUnitName(), "update-controller");
    EXPECT_EQ(&UnitInfo::GetInstance(), &UnitInfo::GetInstance());
}

// Two levels are missing below the temporary directory, and `CreateDirs` returns its argument
// unchanged once they exist.
TEST(CreateDirs, CreatesEveryMissingLevel) {
    Kzp::Test::TempDir dir;
    const std::string nested = (dir.Path() / "b" / "c").string();
    EXPECT_EQ(CreateDirs(nested), nested);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "b"));
    EXPECT_TRUE(fs::is_directory(nested));
}

TEST(CreateDirs, LeavesAnExistingDirectoryAlone) {
    Kzp::Test::TempDir dir;
    dir.WriteFile("keep", "content");
    const std::string path = dir.Path().string();
    EXPECT_EQ(CreateDirs(path), path);
    EXPECT_TRUE(fs::exists(dir.Path() / "keep"));
}

// A regular file at the path is no error: it is returned as given and not truncated, since 7 is
// the length of "content".
TEST(CreateDirs, LeavesAnExistingFileAlone) {
    Kzp::Test::TempDir dir;
    const std::string file = dir.WriteFile("plain", "content");
    EXPECT_EQ(CreateDirs(file), file);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 7u);
}

// Masking with 07777 keeps the permission bits together with setuid, setgid and sticky, and drops
// the file type bits; if `stat` fails, the zero-initialized `st` gives 0 along with the recorded
// failure.
mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

struct DirModeCase {
    const char* name;
    // The umask in force while `CreateDirs` runs.
    mode_t inheritedMask;
    unsigned requested;  // 0: the default
    mode_t expected;
};

// Lets googletest print a failing case by its name instead of its raw bytes.
void PrintTo(const DirModeCase& c, std::ostream* out) { *out << c.name; }

class CreateDirsModes : public ::testing::TestWithParam<DirModeCase> {};

// The mode asked for is an upper bound for every level created: group and
// other write never, and a strict inherited mask narrows it further; a level
// that existed keeps its own mode.
TEST_P(CreateDirsModes, EveryCreatedLevelHasTheRequestedModeNarrowedByTheMask) {
    // The existing level gets 0750, a mode no case expects for created levels, so a chmod of it
    // would show up in the last expectation.
    Kzp::Test::TempDir dir;
    const fs::path existing = dir.Path() / "existing";
    fs::create_directory(existing);
    fs::permissions(existing, static_cast<fs::perms>(0750));
    const fs::path nested = existing / "b" / "c";
    {
        // The braces restore the previous umask before the modes are read.
        const Kzp::Test::ScopedUmask mask(GetParam().inheritedMask);
        // A requested value of 0 calls the overload without a mode, so its default is what gets
        // tested.
        if (GetParam().requested == 0) {
            CreateDirs(nested.string());
        } else {
            CreateDirs(nested.string(), GetParam().requested);
        }
    }
    EXPECT_EQ(ModeOf(existing / "b"), GetParam().expected);
    EXPECT_EQ(ModeOf(nested), GetParam().expected);
    EXPECT_EQ(ModeOf(existing), 0750u);
}

// Worked cases: 0775 under mask 0 gives 0755, because group write is always removed; 0777 under
// 027 first loses group and other write (0755), then the mask clears the rest of other and group
// write, giving 0750; the default under 077 gives 0700.
INSTANTIATE_TEST_SUITE_P(Cases, CreateDirsModes,
                         ::testing::Values(DirModeCase{"DefaultUnderEmptyMask", 0, 0, 0755},
                                           DirModeCase{"DefaultUnderUsualMask", 022, 0, 0755},
                                           DirModeCase{"DefaultUnderStrictMask", 077, 0, 0700},
                                           DirModeCase{"OwnerOnlyUnderEmptyMask", 0, 0700, 0700},
                                           DirModeCase{"GroupWriteAskedUnderEmptyMask", 0, 0775, 0755},
                                           DirModeCase{"GroupWriteAskedUnderStrictMask", 027, 0777, 0750}),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory cannot be created below a regular file, and the `filesystem_error` text must name
// the file's path so a failure can be traced.
TEST(CreateDirs, ReportsAFailedCreationWithThePath) {
    Kzp::Test::TempDir dir;
    const std::string file = dir.WriteFile("plain", "content");
    const std::string below = file + "/sub";
    try {
        CreateDirs(below);
        FAIL() << "no error for a directory below a regular file";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace Zembrix::Kzp
