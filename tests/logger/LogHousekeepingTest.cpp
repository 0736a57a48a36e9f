/*
 * Checks how Logger manages a log directory: listing log files, deleting by age, pruning by count,
 * compressing the newest log, and one start-up case through Init. Each test gets a fresh directory
 * from the fixture and creates files with Make. Make sets each file's modification time
 * explicitly, so the order the Logger functions see comes from those times, not from creation
 * order. The test then calls a Logger function on Dir() and compares what remains, usually through
 * Names().
 */
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>

#include "configuration/LogSettings.h"
#include "logger/Logger.h"

namespace Zembrix::Kzp {
namespace {

namespace fs = boost::filesystem;

class LogHousekeeping : public ::testing::Test {
protected:
    void SetUp() override {
        // Boost replaces each % in the model with a random hex digit, so repeated or parallel runs
        // each get their own directory, and TearDown removes it with everything left in it.
        dir_ = fs::temp_directory_path() / fs::unique_path("ynx-logs-%%%%-%%%%");
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The trailing separator lets tests build sub-paths such as Dir() + "missing" by plain
    // concatenation.
    std::string Dir() const { return dir_.string() + "/"; }

    void Make(const std::string& name, std::time_t modified, const std::string& content = "x") {
        // The temporary stream is flushed and closed at the end of this statement. The write
        // therefore lands before the next line sets the modification time, and cannot overwrite it
        // afterwards.
        std::ofstream(dir_ / name) << content;
        fs::last_write_time(dir_ / name, modified);
    }

    // Sorted by name because directory iteration order is unspecified, so the expected vectors can
    // be written alphabetically.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (fs::directory_iterator it(dir_), end; it != end; ++it) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

// The files are created newest first, so an order by name or by creation would differ from the
// expected order by modification time.
TEST_F(LogHousekeeping, ListingIsOrderedByModificationTimeAndFiltered) {
    const std::time_t t = 1'700'000'000;
    Make("b.log", t + 20);
    Make("a.log", t + 10);
    Make("c.log.gz", t + 5);
    Make("stdout.log", t + 1);
    Make("stderr.log", t + 2);
    fs::create_directory(dir_ / "sub.log");

    // With the pattern's ".log" extension and the flag set, only a.log and b.log are expected. The
    // .gz file, stdout.log, stderr.log and the sub.log directory are all left out.
    const auto files = Logger::GetLogFilesFromDir(Dir(), "%Y%m%d_%H%M%S_%5N.log", true);
    std::vector<std::string> names;
    // Each listed entry is a pair of time and path; only the path's file name is compared, in the
    // order returned.
    for (const auto& [time, path] : files) {
        names.push_back(fs::path(path).filename().string());
    }
    // a.log (t+10) comes before b.log (t+20) although it was made later, so the listing runs
    // oldest first.
    EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.log"}));

    // With an empty pattern and the flag off, five of the six entries are listed.
    EXPECT_EQ(Logger::GetLogFilesFromDir(Dir(), "", false).size(), 5u);
    // A missing directory gives an empty listing instead of an exception.
    EXPECT_TRUE(Logger::GetLogFilesFromDir(Dir() + "missing", "x.log", false).empty());
    // A pattern without a dot raises std::out_of_range.
    EXPECT_THROW(Logger::GetLogFilesFromDir(Dir(), "no-extension", false), std::out_of_range);
}

struct AgeCase {
    long hoursAgo;       // whole hours before the current hour
    long secondsInHour;  // position inside that hour
    bool deleted;
};

void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.hoursAgo << "h" << c.secondsInHour << "s"; }

// Retention of one day: only an age of more than 24 whole hours deletes.
const AgeCase kAgeCases[] = {
    {25, 0, true}, {25, 3599, true}, {24, 0, false}, {24, 3599, false}, {0, 0, false},
};

class LogRetention : public LogHousekeeping, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(LogRetention, AgeIsComparedInWholeHours) {
    const AgeCase& c = GetParam();
    // The file is placed relative to the start of the current hour, so the outcome depends on
    // whole-hour boundaries and not on the minute the test runs. For example, at 10:37, {25, 3599}
    // gives 09:59:59 the day before, which is deleted. {24, 0} gives 10:00:00 the day before,
    // which is kept.
    const std::time_t hourStart = std::time(nullptr) / 3600 * 3600;
    // Whatever its name: retention is not limited to log files.
    Make("anything.txt", hourStart - c.hoursAgo * 3600 + c.secondsInHour);
    Logger::DeleteOldLogs(Dir(), 1);
    EXPECT_EQ(fs::exists(dir_ / "anything.txt"), !c.deleted);
}

// Produces names such as "H25S3599", so each row can be told apart in the test output.
INSTANTIATE_TEST_SUITE_P(Table, LogRetention, ::testing::ValuesIn(kAgeCases), [](const auto& info) {
    return "H" + std::to_string(info.param.hoursAgo) + "S" + std::to_string(info.param.secondsInHour);
});

// A limit of 3 leaves two files. Every regular file counts regardless of name, so 1.log (t+1),
// 2.log.gz (t+2) and stdout.log (t+3) go first. A limit of 1 then leaves nothing.
TEST_F(LogHousekeeping, PruningLeavesOneFileLessThanTheLimitOldestFirst) {
    const std::time_t t = 1'700'000'000;
    Make("1.log", t + 1);
    Make("2.log.gz", t + 2);
    Make("stdout.log", t + 3);
    Make("4.log", t + 4);
    Make("5.log", t + 5);
    Logger::DeleteOldLogsUntilMaxFiles(Dir(), 3);
    EXPECT_EQ(Names(), (std::vector<std::string>{"4.log", "5.log"}));

    Logger::DeleteOldLogsUntilMaxFiles(Dir(), 1);
    EXPECT_TRUE(Names().empty());
}

// The decompressor is pushed before the file, so reads pass through it; the binary mode keeps the
// gzip bytes untranslated.
std::string Gunzip(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    boost::iostreams::filtering_streambuf<boost::iostreams::input> gz;
    gz.push(boost::iostreams::gzip_decompressor());
    gz.push(in);
    std::ostringstream out;
    boost::iostreams::copy(gz, out);
    return out.str();
}

// Only files with the pattern's ".log" extension are candidates, and of those only the newest
// (00003) is compressed and replaced by its ".gz". The older log stays plain, and stdout.log stays
// although it is newer still.
TEST_F(LogHousekeeping, CompressPrevLogCompressesOnlyTheNewestLog) {
    const std::time_t t = 1'700'000'000;
    Make("20261213_084512_00001.log", t + 1, "older");
    Make("20261213_084512_00003.log", t + 3, "newest run\n");
    Make("stdout.log", t + 9, "console");
    Logger::CompressPrevLog(Dir(), "%Y%m%d_%H%M%S_%5N.log");

    EXPECT_EQ(Names(), (std::vector<std::string>{"20261213_084512_00001.log", "20261213_084512_00003.log.gz",
                                                 "stdout.log"}));
    EXPECT_EQ(Gunzip(dir_ / "20261213_084512_00003.log.gz"), "newest run\n");
}

struct BlockedArchiveCase {
    const char* name;
    bool directory;  // else an earlier archive
};

void PrintTo(const BlockedArchiveCase& c, std::ostream* os) { *os << c.name; }

class BlockedArchive : public LogHousekeeping, public ::testing::WithParamInterface<BlockedArchiveCase> {};

// Whatever already has the compressed file's name stays as it is, and the
// log it was to hold is kept uncompressed.
TEST_P(BlockedArchive, CompressionFailsAndKeepsBothTheLogAndWhatHadTheName) {
    const std::time_t t = 1'700'000'000;
    const fs::path log = dir_ / "20261213_084512_00003.log";
    const fs::path archive = dir_ / "20261213_084512_00003.log.gz";
    Make(log.filename().string(), t + 3, "newest run\n");
    if (GetParam().directory) {
        fs::create_directory(archive);
    } else {
        Make(archive.filename().string(), t + 2, "an earlier run's archive");
    }
    ::testing::internal::CaptureStderr();
    Logger::CompressPrevLog(Dir(), "%Y%m%d_%H%M%S_%5N.log");
    const std::string err = ::testing::internal::GetCapturedStderr();

    // Only the prefix up to ": " is checked, because the reason that follows depends on what
    // blocked the name.
    EXPECT_NE(err.find("Couldn't compress log file " + log.string() + ": "), std::string::npos) << err;
    // ASSERT so the content checks below never read a log that is gone.
    ASSERT_TRUE(fs::is_regular_file(log));
    std::ifstream kept(log.string());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "newest run\n");
    if (GetParam().directory) {
        EXPECT_TRUE(fs::is_directory(archive));
    } else {
        std::ifstream earlier(archive.string(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "an earlier run's archive");
    }
}

// The name field becomes the test name, giving "Directory" and "EarlierArchive".
INSTANTIATE_TEST_SUITE_P(Kinds, BlockedArchive,
                         ::testing::Values(BlockedArchiveCase{"Directory", true},
                                           BlockedArchiveCase{"EarlierArchive", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A count beyond what the pruning takes means "no practical limit"; narrowed
// as it stands it would be -1 and leave no file at all.
TEST_F(LogHousekeeping, HugeMaxFilesDeletesNothingAtStartUp) {
    const std::time_t t = 1'700'000'000;
    Make("1.log", t + 1);
    Make("2.log", t + 2);
    ConfigurationTypes::LogSettings settings;
    settings.max_files = 4294967295UL;
    // Init runs with the two flags off on the test directory; both pre-existing logs must still be
    // there afterwards.
    Logger::Init(settings, false, false, Dir(), "header");
    EXPECT_EQ(Names(), (std::vector<std::string>{"1.log", "2.log"}));
}

// Neither an empty directory nor a missing one may raise; an exception would fail the test here.
TEST_F(LogHousekeeping, CompressPrevLogWithoutFilesChangesNothing) {
    Logger::CompressPrevLog(Dir(), "%Y%m%d_%H%M%S_%5N.log");
    Logger::CompressPrevLog(Dir() + "missing/", "%Y%m%d_%H%M%S_%5N.log");
    EXPECT_TRUE(Names().empty());
}

}  // namespace
}  // namespace Zembrix::Kzp
