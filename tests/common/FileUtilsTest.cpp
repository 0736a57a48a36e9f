#include "common/FileUtils.h"

#include <cstring>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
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
    fs::path dir = fs::temp_directory_path() / fs::unique_path("ynx-files-%%%%-%%%%");
};

TEST_F(FileUtilsTest, MissingFileLogsAndThrowsWithErrnoText) {
    KzpTest::LogCapture log;
    const std::string path = (dir / "missing.txt").string();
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
    const std::string second("x\0y\r\n", 5);
    Utils::WriteTextFile(path, second);
    EXPECT_EQ(Utils::ReadTextFile(path), second);
    Utils::WriteTextFile(path, "");
    EXPECT_EQ(Utils::ReadTextFile(path), "");
}

TEST_F(FileUtilsTest, WriteToUnopenablePathThrows) {
    const std::string path = (dir / "no" / "such" / "f.txt").string();
    try {
        Utils::WriteTextFile(path, "x");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file " + path);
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

TEST_F(FileUtilsTest, RemoveDirRemovesTreeAndToleratesMissing) {
    fs::create_directories(dir / "tree" / "sub");
    Utils::WriteTextFile((dir / "tree" / "sub" / "f").string(), "x");
    Utils::RemoveDir((dir / "tree").string());
    EXPECT_FALSE(fs::exists(dir / "tree"));

    KzpTest::LogCapture log;
    Utils::RemoveDir((dir / "missing").string());
    EXPECT_TRUE(log.Has("Utils", debug, "Removing dir [" + (dir / "missing").string() + "]."));
    EXPECT_EQ(log.Entries().size(), 1u) << log.AllText();
}

TEST(GetMsgFromErrorJson, ReadsMessageOrLogsAndReturnsEmpty) {
    const struct {
        std::string json;
        std::string message;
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
    EXPECT_EQ(runs, 1);

    KzpTest::LogCapture log;
    { Finally guard([] { throw std::runtime_error("clean-up broke"); }); }
    EXPECT_TRUE(log.Has("Utils", error, "clean-up broke")) << log.AllText();
}

}  // namespace
