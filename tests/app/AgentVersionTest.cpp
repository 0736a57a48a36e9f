/*
 * Checks how `AgentVersion` parses a four-part version from dotted text, from JSON and from a
 * key=value file. The tables are run as parameterized cases, each named by its `name` field.
 */
#include <boost/filesystem.hpp>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "app/AgentVersion.h"

namespace Zembrix::Kzp {
namespace {

struct TextCase {
    const char* name;
    const char* input;
    bool ok;
    const char* after;  // the numbers afterwards, starting from 9.9.9.9
};

// Prints only the case name, so gtest messages show the name instead of the raw bytes of the
// struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

const TextCase kTextCases[] = {
    {"FourNumbers", "1.2.3.4", true, "1.2.3.4"},
    {"ThreePieces", "1.2.3", false, "9.9.9.9"},
    {"FivePieces", "1.2.3.4.5", false, "9.9.9.9"},
    {"EmptyPiece", "1..3.4", false, "1.9.9.9"},
    {"LetterStopsAfterEarlierPieces", "1.x.3.4", false, "1.9.9.9"},
    {"TrailingTextIgnored", "7a.0.1.3509", true, "7.0.1.3509"},
    {"TooLarge", "1.2.3.99999999999999999999", false, "1.2.3.9"},
};

class SetVersion : public ::testing::TestWithParam<TextCase> {};

TEST_P(SetVersion, ConvertsPieceByPiece) {
    AgentVersion v(false);
    // Sets a known starting value, so that a failed parse shows which pieces it overwrote before
    // stopping.
    ASSERT_TRUE(v.SetVersion("9.9.9.9"));
    EXPECT_EQ(v.SetVersion(GetParam().input), GetParam().ok);
    EXPECT_EQ(v.ToString(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Table, SetVersion, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct JsonCase {
    const char* name;
    const char* json;
    bool ok;
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

// Only a string `release_id` together with a non-negative integer `build` is accepted. A quoted or
// negative build, a missing release, a non-object and truncated JSON are all refused.
const JsonCase kJsonCases[] = {
    {"ReleaseAndBuild", R"({"release_id":"1.2.3","build":45})", true},
    {"BuildAsString", R"({"release_id":"1.2.3","build":"45"})", false},
    {"NegativeBuild", R"({"release_id":"1.2.3","build":-45})", false},
    {"NoRelease", R"({"build":45})", false},
    {"NotAnObject", R"([1,2])", false},
    {"NotJson", R"({"release_id":)", false},
};

class SetVersionFromJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(SetVersionFromJson, NeedsAReleaseTextAndAnUnsignedBuild) {
    AgentVersion v(false);
    EXPECT_EQ(v.SetVersionFromJson(GetParam().json), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(v.ToString(), "1.2.3.45");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SetVersionFromJson, ::testing::ValuesIn(kJsonCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A recursive parse overflows the stack long before 1 MiB of nesting.
TEST(SetVersionFromJsonNesting, MegabyteOfNestingIsRefused) {
    AgentVersion v(false);
    // Length 2^20 opening brackets after the key; the parse must fail without running out of
    // stack.
    EXPECT_FALSE(v.SetVersionFromJson(R"({"release_id":)" + std::string(1 << 20, '[')));
}

class SetVersionFromFile : public ::testing::Test {
protected:
    void SetUp() override { path_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(); }
    void TearDown() override { boost::filesystem::remove(path_); }
    std::string Write(const std::string& text) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path_.string()) << text;
        return path_.string();
    }
    boost::filesystem::path path_;
};

TEST_F(SetVersionFromFile, ReadsTheFourKeysAndCanIgnoreThePatch) {
    // The blank line between the keys is skipped.
    const std::string path = Write("MAJOR_VERSION=1\n\nMINOR_VERSION=2\nPATCH_VERSION=3\nBUILD_NUMBER=4\n");
    AgentVersion v(false);
    EXPECT_TRUE(v.SetVersionFromFile(path));
    EXPECT_EQ(v.ToString(), "1.2.3.4");
    // Constructed with `true`, the version ignores the patch key and keeps 0 for that piece.
    AgentVersion noPatch(true);
    EXPECT_TRUE(noPatch.SetVersionFromFile(path));
    EXPECT_EQ(noPatch.ToString(), "1.2.0.4");
}

TEST_F(SetVersionFromFile, ALineWithTwoEqualSignsKeepsTheEarlierValue) {
    AgentVersion v(false);
    // The line with two equal signs is not applied, so MAJOR_VERSION keeps the 5 from the line
    // before it.
    EXPECT_TRUE(v.SetVersionFromFile(
        Write("MAJOR_VERSION=5\nMAJOR_VERSION=1=2\nMINOR_VERSION=2\nPATCH_VERSION=3\nBUILD_NUMBER=4")));
    EXPECT_EQ(v.ToString(), "5.2.3.4");
    // A file without the expected keys fails, and so does a path that does not exist.
    EXPECT_FALSE(v.SetVersionFromFile(Write("NOTHING=1\n")));
    EXPECT_FALSE(v.SetVersionFromFile(path_.string() + ".missing"));
}

}  // namespace
}  // namespace Zembrix::Kzp
