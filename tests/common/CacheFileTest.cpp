/*
 * Tests `CacheFile`, a JSON file of key → {value, expiresAt} entries backed by an in-memory copy.
 * Entries expire one hour after they are set, measured on the virtual wall clock. Each write
 * rewrites the whole file. Loading covers a missing file, a damaged file that is removed,
 * migration from an earlier flat file, and names taken by a FIFO or a directory, which are left
 * untouched. The fixture gives each test a fresh directory and a scoped virtual clock, and the
 * tests compare the file text exactly with entries built by `Entry`.
 */
#include "common/CacheFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "FifoRelease.h"
#include "LogCapture.h"
#include "VirtualWaitClock.h"
#include "common/Json.h"

using namespace Zembrix::Kzp;
namespace KzpTest = Zembrix::Kzp::Test;
using Utils::CacheFile;
namespace fs = boost::filesystem;

namespace {

// The virtual wall clock starts at 1,800,000,000 s, so a value stored at once
// expires at 1,800,003,600.
constexpr const char* expiry = "1800003600";

// Every test gets its own unique directory, and TearDown removes it with everything inside.
class CacheFileTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    static std::string Read(const fs::path& p) {
        std::ifstream in(p.string());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Write(const fs::path& p, const std::string& text) { std::ofstream(p.string()) << text; }
    // Quotes a path the same way boost's stream output does, which is the form the cache's log
    // lines use.
    static std::string Quoted(const fs::path& p) {
        std::ostringstream out;
        out << p;
        return out.str();
    }
    // Builds one serialized entry exactly as the cache writes it, with the expiry stored as a
    // string.
    static std::string Entry(const std::string& key, const std::string& value, const std::string& expiresAt = expiry) {
        return "\"" + key + "\":{\"value\":\"" + value + "\",\"expiresAt\":\"" + expiresAt + "\"}";
    }

    KzpTest::ScopedVirtualClock clock;
    fs::path dir = fs::temp_directory_path() / fs::unique_path("ynx-cache-%%%%-%%%%");
    fs::path file = dir / "resources_cache.json";
    fs::path oldFile = dir / "tulvon_proxy_cache.json";
};

TEST_F(CacheFileTest, ValueExpiresAtItsSecondAndExpiredCountsAsAbsent) {
    CacheFile cache(file);
    cache.Set("agentId", "A");
    EXPECT_EQ(Read(file), "{" + Entry("agentId", "A") + "}");

    // At 3599 s the value is still one second short of 1,800,003,600 and stays readable. At 3600 s
    // it counts as expired, because reaching the expiry second is already past.
    clock->Advance(std::chrono::seconds(3599));
    EXPECT_TRUE(cache.Contains("agentId"));
    EXPECT_EQ(cache.Get("agentId"), "A");

    clock->Advance(std::chrono::seconds(1));
    EXPECT_FALSE(cache.Contains("agentId"));
    try {
        cache.Get("agentId");
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cache does not contain key agentId");
    }
    // Dropped from memory only; the file keeps it until the next write.
    EXPECT_EQ(Read(file), "{" + Entry("agentId", "A") + "}");
    cache.Set("other", "B");
    // Rewriting the file drops the expired entry. The new one is stamped 3600 s after the current
    // time: 1,800,003,600 + 3600 = 1,800,007,200.
    EXPECT_EQ(Read(file), "{" + Entry("other", "B", "1800007200") + "}");
}

TEST_F(CacheFileTest, GetOfExpiredValueSaysSoOnce) {
    // "k" expires exactly at the clock's start time, so it is already expired when the cache
    // loads.
    Write(file, "{" + Entry("k", "v", "1800000000") + "," + Entry("n", "v", "not a number") + "}");
    CacheFile cache(file);
    try {
        cache.Get("k");
        FAIL();
    } catch (const std::logic_error& e) {
        // The first Get reports the expiry and drops the entry. After that it counts as absent.
        EXPECT_STREQ(e.what(), "Cache value has expired k");
    }
    EXPECT_FALSE(cache.Contains("k"));
    EXPECT_FALSE(cache.Contains("n"));  // a non-numeric expiry is already past
}

TEST_F(CacheFileTest, SetKeepsPlaceAndRemoveMovesTheLastEntryIntoTheGap) {
    CacheFile cache(file);
    cache.Set("a", "1");
    cache.Set("b", "2");
    cache.Set("c", "3");
    clock->Advance(std::chrono::seconds(10));
    // Setting an existing key updates it where it is and restamps only that entry: 10 s later,
    // 1,800,003,610.
    cache.Set("a", "1b");
    EXPECT_EQ(Read(file),
              "{" + Entry("a", "1b", "1800003610") + "," + Entry("b", "2") + "," + Entry("c", "3") + "}");
    cache.Remove("a");
    // Removing the first of three entries moves the last one into its slot, which gives the order
    // c, b. A missing key is ignored and the file stays unchanged.
    EXPECT_EQ(Read(file), "{" + Entry("c", "3") + "," + Entry("b", "2") + "}");
    cache.Remove("missing");
    EXPECT_EQ(Read(file), "{" + Entry("c", "3") + "," + Entry("b", "2") + "}");
}

TEST_F(CacheFileTest, ReadsItsFileBack) {
    // The stored value contains a JSON-escaped quote, and it is read back unescaped.
    Write(file, "{" + Entry("resourceId", "R\\\"x") + "}");
    CacheFile cache(file);
    EXPECT_EQ(cache.Get("resourceId"), "R\"x");
}

TEST_F(CacheFileTest, DamagedFileIsLoggedRemovedAndTheCacheStartsEmpty) {
    // Each damaged content is logged with its parse error and offset, and the file is removed. For
    // the deep-nesting row, "{\"a\":" is 5 bytes and opens level 1; the array at offset 5 + k is
    // level k + 2, so level kMaxDepth + 1 opens at offset 5 + kMaxDepth - 1. Padding the brackets
    // to 2^20 - 5 makes the whole file 1 MiB.
    const std::pair<std::string, std::string> cases[] = {
        {"[1,2]", "content in cache file is not json object."},
        {"", "couldn't parse json: The document is empty. (0)"},
        {"{\"a\":", "couldn't parse json: Invalid value. (5)"},
        // Nesting deep enough to overflow a recursive parser's stack, refused
        // where the first level over the limit opens.
        {"{\"a\":" + std::string((1 << 20) - 5, '['),
         "couldn't parse json: Invalid value. (" + std::to_string(5 + json::kMaxDepth - 1) + ")"},
        {R"({"agentId":"A"})", "pair's value is not json object."},  // the earlier format at the new path
        {R"({"a":{"value":"v"}})", "pair's value lacks string members"},
        {R"({"a":{"value":1,"expiresAt":"1900000000"}})", "pair's value lacks string members"},
        {R"({"a":{"value":"v","expiresAt":1900000000}})", "pair's value lacks string members"},
    };
    // Each case writes its own file, captures its own log and builds a new cache, so no case
    // depends on the one before it.
    for (const auto& [content, failure] : cases) {
        SCOPED_TRACE(content);
        Write(file, content);
        KzpTest::LogCapture log;
        CacheFile cache(file);
        EXPECT_TRUE(log.Has("CacheFile", warning, "Couldn't read file " + Quoted(file) + ": " + failure))
            << log.AllText();
        EXPECT_TRUE(log.Has("CacheFile", warning, " Removing it.")) << log.AllText();
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(cache.Contains("a"));
        EXPECT_FALSE(cache.Contains("agentId"));
    }
}

// A missing file is not an error: the cache starts empty, logs at debug level and does not create
// the file.
TEST_F(CacheFileTest, MissingFileStartsEmptyWithDebugLine) {
    KzpTest::LogCapture log;
    CacheFile cache(file);
    EXPECT_TRUE(log.Has("CacheFile", debug, "Cache file " + Quoted(file) + " does not exist")) << log.AllText();
    EXPECT_FALSE(cache.Contains("agentId"));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CacheFileTest, MigratesTheEarlierFileOnce) {
    // The earlier format maps keys straight to values. Migration stores each one with a fresh
    // expiry, writes the new file, then deletes the old one; the non-string 5 becomes an empty
    // value.
    Write(oldFile, R"({"agentId":"A","resourceId":"R","odd":5})");
    KzpTest::LogCapture log;
    CacheFile cache(oldFile, file);
    EXPECT_TRUE(log.Has("CacheFile", debug, "Migrating from " + Quoted(oldFile) + " to " + Quoted(file)));
    EXPECT_FALSE(fs::exists(oldFile));
    EXPECT_EQ(Read(file), "{" + Entry("agentId", "A") + "," + Entry("resourceId", "R") + "," + Entry("odd", "") + "}");
    EXPECT_EQ(cache.Get("resourceId"), "R");
}

TEST_F(CacheFileTest, ExistingFileWinsOverTheEarlierOne) {
    Write(oldFile, R"({"agentId":"OLD"})");
    Write(file, "{" + Entry("agentId", "NEW") + "}");
    CacheFile cache(oldFile, file);
    EXPECT_EQ(cache.Get("agentId"), "NEW");
    // The earlier file is neither read nor removed when the new file already exists.
    EXPECT_TRUE(fs::exists(oldFile));
}

// A damaged earlier file is logged and removed like a damaged own file, and loading then continues
// with the new path, which does not exist here.
TEST_F(CacheFileTest, DamagedEarlierFileIsRemovedAndTheOwnFileRead) {
    Write(oldFile, "[\"x\"]");
    KzpTest::LogCapture log;
    CacheFile cache(oldFile, file);
    EXPECT_TRUE(log.Has("CacheFile", warning,
                        "Couldn't read file " + Quoted(oldFile) + ": content in cache file is not json object. Removing it."))
        << log.AllText();
    EXPECT_FALSE(fs::exists(oldFile));
    EXPECT_TRUE(log.Has("CacheFile", debug, "Cache file " + Quoted(file) + " does not exist")) << log.AllText();
}

TEST_F(CacheFileTest, DeleteCache) {
    CacheFile cache(file);
    cache.Set("a", "1");
    EXPECT_TRUE(cache.DeleteCache());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(cache.Contains("a"));

    // DeleteCache clears memory even when the file is already gone; in that case it warns and
    // returns false.
    cache.Set("b", "2");
    fs::remove(file);
    KzpTest::LogCapture log;
    EXPECT_FALSE(cache.DeleteCache());
    EXPECT_TRUE(log.Has("CacheFile", warning, "File doesn't exist: " + Quoted(file))) << log.AllText();
    EXPECT_FALSE(cache.Contains("b"));
}

// The cache holds identities and tokens.
TEST_F(CacheFileTest, FileIsReadableByItsOwnerOnly) {
    // umask 0 removes its effect, so the 0600 checked below comes from the cache's own file
    // creation and not from the process mask.
    const mode_t saved = ::umask(0);
    {
        CacheFile cache(file);
        cache.Set("agentId", "A");
    }
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// One kind of non-regular file placed at the cache's name.
struct NotAFileCase {
    const char* name;
    bool fifo;        // else a directory
    bool fifoReader;  // the FIFO has a reader while the cache writes
};

void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }

class NotAFileAtTheName : public CacheFileTest, public ::testing::WithParamInterface<NotAFileCase> {};

// What sits at the cache's name and is not a regular file is not the cache's:
// reading and writing leave it as it is, and a FIFO holds neither of them.
TEST_P(NotAFileAtTheName, IsLeftAloneWithAWarningAndTheValueKeptInMemory) {
    const NotAFileCase& c = GetParam();
    // After creation, chmod resets the mode exactly, since mkfifo and mkdir apply the umask; the
    // final check then compares against `mode`.
    const mode_t mode = c.fifo ? 0644 : 0755;
    ASSERT_EQ(c.fifo ? ::mkfifo(file.c_str(), mode) : ::mkdir(file.c_str(), mode), 0);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    // Opened non-blocking so that this open returns at once; with a reader present, a blocking
    // open for writing by the cache would succeed, so this case checks that nothing is written
    // anyway.
    const int reader = c.fifoReader ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    ASSERT_EQ(reader >= 0, c.fifoReader);
    KzpTest::LogCapture log;
    std::unique_ptr<CacheFile> cache;
    // The construction runs inside `EndsWithoutFifoPeer`, whose failure message reports that it
    // blocked on the FIFO.
    EXPECT_TRUE(KzpTest::EndsWithoutFifoPeer(file.string(), [&] { cache = std::make_unique<CacheFile>(file); }))
        << "blocked reading the FIFO";
    EXPECT_TRUE(log.Has("CacheFile", warning, "Cache file " + Quoted(file) + " is not a regular file; left alone."))
        << log.AllText();
    bool thrown = false;
    EXPECT_TRUE(KzpTest::EndsWithoutFifoPeer(file.string(), [&] {
        try {
            cache->Set("agentId", "A");
        } catch (const std::runtime_error& e) {
            // Only a runtime error whose text starts with "Couldn't open <quoted path>: " counts
            // as the expected refusal.
            thrown = std::string(e.what()).rfind("Couldn't open " + Quoted(file) + ": ", 0) == 0;
        }
    })) << "blocked writing the FIFO";
    EXPECT_TRUE(thrown);
    // The failed write still keeps the value in memory.
    EXPECT_EQ(cache->Get("agentId"), "A");

    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(c.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true);
    // lstat shows that the node's type and permission bits are exactly as they were created.
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (reader >= 0) {
        char byte;
        // Read returns 0 (end of file, no writer left) only if the cache wrote no byte into the
        // FIFO.
        EXPECT_EQ(::read(reader, &byte, 1), 0) << "bytes written into the FIFO";
        ::close(reader);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotAFileAtTheName,
                         ::testing::Values(NotAFileCase{"Fifo", true, false}, NotAFileCase{"FifoWithAReader", true, true},
                                           NotAFileCase{"Directory", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO at the earlier file's name is not read, renamed or removed, and no new file is created
// from it.
TEST_F(CacheFileTest, AFifoAtTheEarlierFilesNameIsNotTakenOver) {
    ASSERT_EQ(::mkfifo(oldFile.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(oldFile.c_str(), 0644), 0);
    std::unique_ptr<CacheFile> cache;
    EXPECT_TRUE(
        KzpTest::EndsWithoutFifoPeer(oldFile.string(), [&] { cache = std::make_unique<CacheFile>(oldFile, file); }))
        << "blocked reading the FIFO";
    struct stat st {};
    ASSERT_EQ(::lstat(oldFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CacheFileTest, UnwritableFileThrowsButKeepsTheValue) {
    // The parent directory does not exist, so opening the file fails with ENOENT, and that error
    // text ends the exception message.
    const fs::path unreachable = dir / "no-such-dir" / "c.json";
    CacheFile cache(unreachable);
    try {
        cache.Set("a", "1");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Couldn't open " + Quoted(unreachable) + ": No such file or directory");
    }
    EXPECT_EQ(cache.Get("a"), "1");
}

TEST_F(CacheFileTest, PathQuotingEscapesQuotesWithAmpersand) {
    const fs::path odd = dir / "a\"b&c.json";
    KzpTest::LogCapture log;
    CacheFile cache(odd);
    // Boost's path quoting escapes with "&": a quote becomes &" and an ampersand becomes &&.
    EXPECT_TRUE(log.Contains("Cache file \"" + (dir / "a&\"b&&c.json").string() + "\" does not exist")) << log.AllText();
}

}  // namespace
