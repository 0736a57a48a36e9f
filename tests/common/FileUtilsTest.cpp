/*
 * Tests the Utils file helpers, each test in a fresh temporary directory. It covers reading,
 * whole-file writing, owner-only private writes, opening streams, removing directories,
 * GetMsgFromErrorJson and the Finally guard. Failures are checked by exception type and text, and
 * by lines captured on the Utils log channel. File modes are checked under a controlled creation
 * mask, so the helpers' own mode handling shows.
 */
#include "common/FileUtils.h"

#include <sys/stat.h>

#include <cstring>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ScopedUmask.h"
#include "common/ErrorJson.h"
#include "common/Finally.h"

using namespace Zembrix::Kzp;
namespace KzpTest = Zembrix::Kzp::Test;
namespace fs = boost::filesystem;

namespace {

class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    // unique_path replaces each % with a random hex digit, so concurrent test runs get separate
    // directories.
    fs::path dir = fs::temp_directory_path() / fs::unique_path("ynx-files-%%%%-%%%%");
};

TEST_F(FileUtilsTest, MissingFileLogsAndThrowsWithErrnoText) {
    KzpTest::LogCapture log;
    const std::string path = (dir / "missing.txt").string();
    // The errno follows its text in parentheses; ENOENT is 2, hence "(2)".
    const std::string expected = "Failed to open " + path + ": " + std::strerror(ENOENT) + "(2)";
    try {
        Utils::ReadTextFile(path);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_TRUE(log.Has("Utils", error, expected)) << log.AllText();
}

TEST_F(FileUtilsTest, WriteReplacesWholeContentAndReadReturnsBytes) {
    const std::string path = (dir / "f.txt").string();
    Utils::WriteTextFile(path, "a much longer first content\n");
    // The second content is shorter than the first and holds a NUL and a CRLF. The read therefore
    // shows truncation and byte-exact reading with no line-ending translation.
    const std::string second("x\0y\r\n", 5);
    Utils::WriteTextFile(path, second);
    EXPECT_EQ(Utils::ReadTextFile(path), second);
    Utils::WriteTextFile(path, "");
    EXPECT_EQ(Utils::ReadTextFile(path), "");
}

TEST_F(FileUtilsTest, WriteToUnopenablePathThrows) {
    // Neither no nor such exists, and the write does not create them, so the open fails.
    const std::string path = (dir / "no" / "such" / "f.txt").string();
    try {
        Utils::WriteTextFile(path, "x");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file " + path);
    }
}

unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    // lstat reports a symbolic link itself rather than its target. The 07777 mask keeps the
    // permission bits plus the setuid, setgid and sticky bits.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Whatever the process's mask, and also over a file that was wider before.
TEST_F(FileUtilsTest, PrivateFileIsOwnerOnly) {
    const fs::path path = dir / "token.json";
    // With an empty mask, any restriction must come from the writer itself. Widening the file to
    // 0666 before the second write shows that an existing file is narrowed back as well.
    const mode_t saved = ::umask(0);
    Utils::WritePrivateTextFile(path.string(), "first, longer content");
    EXPECT_EQ(ModeOf(path), 0600u);
    ::chmod(path.c_str(), 0666);
    Utils::WritePrivateTextFile(path.string(), std::string("s\0c", 3));
    ::umask(saved);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(Utils::ReadTextFile(path.string()), std::string("s\0c", 3));
}

TEST_F(FileUtilsTest, PrivateFileRefusesALinkAndAMissingDirectory) {
    const fs::path target = dir / "elsewhere";
    Utils::WriteTextFile(target.string(), "keep");
    fs::create_symlink(target, dir / "link");
    // A write through a symbolic link must fail and leave the link's target unchanged.
    EXPECT_THROW(Utils::WritePrivateTextFile((dir / "link").string(), "x"), std::system_error);
    EXPECT_EQ(Utils::ReadTextFile(target.string()), "keep");
    try {
        Utils::WritePrivateTextFile((dir / "no" / "f").string(), "x");
        FAIL();
    } catch (const std::system_error& e) {
        // A missing parent surfaces as a system_error carrying ENOENT, not as the runtime_error
        // the other writers throw.
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST_F(FileUtilsTest, OpenForWritingTruncates) {
    const std::string path = (dir / "f.txt").string();
    Utils::WriteTextFile(path, "old content");
    {
        auto out = Utils::OpenFileForWriting(path);
        out << "new";
    }
    EXPECT_EQ(Utils::ReadTextFile(path), "new");
    EXPECT_THROW(Utils::OpenFileForWriting((dir / "no" / "f").string()), std::runtime_error);
}

// Under an empty creation mask a plain stream would create its file 0666.
TEST_F(FileUtilsTest, FilesCreatedForWritingAreNotWritableByOthersUnderAnEmptyMask) {
    const struct {
        const char* name;
        void (*write)(const std::string& path);
    } cases[] = {
        {"WriteTextFile", [](const std::string& path) { Utils::WriteTextFile(path, "text"); }},
        {"OpenFileForWriting", [](const std::string& path) { Utils::OpenFileForWriting(path) << "text"; }},
    };
    for (const auto& c : cases) {
        const std::string path = (dir / c.name).string();
        {
            const KzpTest::ScopedUmask mask(0);
            c.write(path);
        }
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
        // Getting 0644 under a zero mask shows that both helpers set that mode themselves when
        // they create the file.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
        EXPECT_EQ(Utils::ReadTextFile(path), "text") << c.name;
    }
}

TEST_F(FileUtilsTest, RemoveDirRemovesTreeAndToleratesMissing) {
    fs::create_directories(dir / "tree" / "sub");
    Utils::WriteTextFile((dir / "tree" / "sub" / "f").string(), "x");
    Utils::RemoveDir((dir / "tree").string());
    EXPECT_FALSE(fs::exists(dir / "tree"));

    KzpTest::LogCapture log;
    Utils::RemoveDir((dir / "missing").string());
    EXPECT_TRUE(log.Has("Utils", debug, "Removing dir [" + (dir / "missing").string() + "]."));
    // Removing a missing directory logs only the debug line and nothing at error level.
    EXPECT_EQ(log.Entries().size(), 1u) << log.AllText();
}

TEST(GetMsgFromErrorJson, ReadsMessageOrLogsAndReturnsEmpty) {
    const struct {
        std::string json;
        std::string message;
        // errorLine marks inputs that do not parse as a JSON object. Objects lacking a string
        // message still yield "" without an error line.
        bool errorLine;
    } cases[] = {
        {R"({"message":"bad thing","code":3})", "bad thing", false},
        {R"({"code":3})", "", false},
        {R"({"message":7})", "", false},
        {R"(["message"])", "", true},
        {"{not json", "", true},
        {"", "", true},
    };
    for (const auto& c : cases) {
        KzpTest::LogCapture log;
        EXPECT_EQ(Utils::GetMsgFromErrorJson(c.json), c.message) << c.json;
        EXPECT_EQ(log.Has("Utils", error, "Cannot parse json: " + c.json), c.errorLine) << log.AllText();
        if (!c.errorLine) {
            // Every input that parses as an object logs the message it found, even an empty one.
            EXPECT_TRUE(log.Has("Utils", debug, "Error json; message=" + c.message)) << log.AllText();
        }
    }
}

TEST(Finally, RunsOnceOnEveryExitAndReportsAFailingAction) {
    int runs = 0;
    try {
        Finally guard([&] { ++runs; });
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    // The guard ran exactly once while the exception unwound the block.
    EXPECT_EQ(runs, 1);

    KzpTest::LogCapture log;
    { Finally guard([] { throw std::runtime_error("clean-up broke"); }); }
    EXPECT_TRUE(log.Has("Utils", error, "clean-up broke")) << log.AllText();
}

}  // namespace
