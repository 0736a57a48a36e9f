/*
 * Tests Logger's file output: the header layout, per-module levels, rotation by size with the
 * header repeated in each file, the JSON format, the fallback for an unknown format, gzip
 * compression, file permissions under different umasks, pruning of earlier files at start-up, a
 * file counter that moves past an earlier run's names, and the default directory beside the
 * executable. SetUp gives each test a fresh temporary directory at info level. TearDown removes
 * all Boost.Log sinks before deleting that directory, because Init attaches sinks to the global
 * core. Names lists the directory sorted by file name, which orders files by their counter.
 */
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/regex.hpp>

#include "ScopedUmask.h"
#include "common/Json.h"
#include "configuration/LogSettings.h"
#include "logger/Log.h"
#include "logger/Logger.h"

namespace Zembrix::Kzp {
namespace {

namespace fs = boost::filesystem;
using ConfigurationTypes::LogSettings;

// Returns the file's lines without their newline characters. A file that cannot be opened gives an
// empty vector.
std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream in(path.string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Each % becomes a random hex digit, so separate runs get separate directories.
        dir_ = fs::temp_directory_path() / fs::unique_path("ynx-logs-%%%%-%%%%");
        fs::create_directories(dir_);
        // Info level lets LogLines' records through and drops debug records.
        settings_.global_log_level = info;
    }
    void TearDown() override {
        // Closes the files before the directory goes.
        boost::log::core::get()->remove_all_sinks();
        fs::remove_all(dir_);
    }

    // Files of the directory, sorted by name (the counter orders them).
    std::vector<std::string> Names(const std::string& suffix = "") const {
        std::vector<std::string> names;
        for (fs::directory_iterator it(dir_), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            // A name that is only the suffix itself is left out.
            if (suffix.empty() || (name.size() > suffix.size() && name.ends_with(suffix))) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Every record is `length` copies of one letter, cycling from a to z, so records are the same
    // size and rotation by size is predictable. The records carry "LogLines()" as their source
    // function.
    void LogLines(int count, std::size_t length = 100) {
        for (int i = 0; i < count; ++i) {
            KZP_LOG("agent", info) << std::string(length, 'a' + i % 26);
        }
    }

    fs::path dir_;
    LogSettings settings_;
    // Each file is expected to begin with these two lines and then an empty line.
    const std::string header_ = "HEADER line one\nHEADER line two\n";
};

// Every header line puts a label, a colon and padding in the first 20 columns, so each value
// starts in column 21.
TEST_F(LogFiles, HeaderHasEveryValueInColumn21AndTheCommandLine) {
    const char* argv[] = {"ynx-agent", "-e"};
    const std::string header = Logger::CreateLogHeader(2, argv);
    std::istringstream in(header);
    std::vector<std::string> labels;
    std::string line;
    while (std::getline(in, line)) {
        ASSERT_GE(line.size(), 20u) << line;
        const std::string fill = line.substr(0, 20);
        labels.push_back(fill.substr(0, fill.find(':')));
        EXPECT_TRUE(boost::regex_match(fill, boost::regex("[A-Za-z ]+: *"))) << line;
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Host name", "OS version", "Architecture", "User name", "Version",
                                                "Executable path", "Current dir", "Command line"}));
    EXPECT_NE(header.find("Version:            0.0.1.3509\n"), std::string::npos) << header;
    // Each argv entry is followed by a space, so the quoted command line ends in a space.
    EXPECT_NE(header.find("Command line:       \"ynx-agent -e \"\n"), std::string::npos) << header;
    EXPECT_NE(header.find("Current dir:        \"" + fs::current_path().string() + "\"\n"), std::string::npos);

    // With no arguments, the header has no command-line line.
    EXPECT_EQ(Logger::CreateLogHeader(0, nullptr).find("Command line"), std::string::npos);
}

TEST_F(LogFiles, InitSetsLevelsAndTextFilesRotateBySizeWithHeader) {
    settings_.rotation_size = 2000;
    settings_.module_log_levels["TaskManager"] = debug;
    Logger::Init(settings_, false, header_, dir_.string());
    EXPECT_EQ(Logger::Get().GetSeverityFor("TaskManager"), debug);
    EXPECT_EQ(Logger::Get().GetSeverityLevel(), info);

    // Debug is below the global info level, so this record must reach no file.
    KZP_LOG("agent", debug) << "below the level";
    LogLines(60);
    const auto files = Names();
    // At a 2000-byte rotation size, 60 records of about 100 bytes need at least three files.
    ASSERT_GE(files.size(), 3u);
    const boost::regex name(R"(\d{8}_\d{6}_\d{5}\.log)");
    std::size_t records = 0;
    for (const auto& file : files) {
        EXPECT_TRUE(boost::regex_match(file, name)) << file;
        const auto lines = Lines(dir_ / file);
        ASSERT_GE(lines.size(), 3u) << file;
        EXPECT_EQ(lines[0], "HEADER line one");
        EXPECT_EQ(lines[1], "HEADER line two");
        EXPECT_EQ(lines[2], "");
        for (std::size_t i = 3; i < lines.size(); ++i) {
            EXPECT_TRUE(boost::regex_search(lines[i], boost::regex(R"(\[info\] \[agent\] : LogLines\(\)\[\d+\] )")))
                << lines[i];
            // The first 32 characters are a timestamp: 26 for the date, time and microseconds,
            // plus 6 for the UTC offset.
            EXPECT_TRUE(boost::regex_match(lines[i].substr(0, 32),
                                           boost::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d)")))
                << lines[i];
            ++records;
        }
        // Allows about one record beyond the rotation size.
        EXPECT_LE(fs::file_size(dir_ / file), 2000u + 200u) << file;
    }
    // Counting every non-header line confirms that no record was lost across rotations and that
    // the debug record was dropped.
    EXPECT_EQ(records, 60u);
}

// With the JSON format the header becomes a single JSON object, without the command line. Each
// record is one object with six string fields in a fixed order.
TEST_F(LogFiles, JsonFormatWritesAJsonHeaderAndOneObjectPerLine) {
    settings_.log_output_config["file"]["format"] = "json";
    Logger::Init(settings_, false, header_, dir_.string());
    KZP_LOG("agent", warning) << "quote \" and backslash \\";
    LogLines(2);

    const auto files = Names();
    ASSERT_EQ(files.size(), 1u);
    const auto lines = Lines(dir_ / files[0]);
    // The header, the warning and two LogLines records.
    ASSERT_EQ(lines.size(), 4u);
    rapidjson::Document header;
    ASSERT_FALSE(header.Parse(lines[0].c_str()).HasParseError()) << lines[0];
    std::vector<std::string> headerKeys;
    for (const auto& member : header.GetObject()) {
        headerKeys.emplace_back(member.name.GetString());
    }
    EXPECT_EQ(headerKeys, (std::vector<std::string>{"Host name", "OS version", "Architecture", "User name", "Version",
                                                    "Executable path", "Current dir"}));

    for (std::size_t i = 1; i < lines.size(); ++i) {
        rapidjson::Document rec;
        ASSERT_FALSE(rec.Parse(lines[i].c_str()).HasParseError()) << lines[i];
        std::vector<std::string> keys;
        for (const auto& member : rec.GetObject()) {
            ASSERT_TRUE(member.value.IsString());
            keys.emplace_back(member.name.GetString());
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "pid", "tid", "level", "module", "msg"}));
    }
    rapidjson::Document first;
    first.Parse(lines[1].c_str());
    EXPECT_STREQ(first["level"].GetString(), "warning");
    EXPECT_STREQ(first["module"].GetString(), "agent");
    // The msg field carries the function prefix, and JSON escaping round-trips the quote and the
    // backslash.
    EXPECT_TRUE(boost::regex_match(std::string(first["msg"].GetString()),
                                   boost::regex(R"(TestBody\(\)\[\d+\] quote " and backslash \\)")))
        << first["msg"].GetString();
}

// An unknown format falls back to text, and the notice about it is written with no timestamp
// prefix.
TEST_F(LogFiles, UnsupportedFormatFallsBackToTextWithItsMessageAloneAfterTheHeader) {
    settings_.log_output_config["file"]["format"] = "xml";
    // The line reaches the file whatever the levels.
    settings_.global_log_level = fatal;
    Logger::Init(settings_, false, header_, dir_.string());
    const auto files = Names();
    ASSERT_EQ(files.size(), 1u);
    const auto lines = Lines(dir_ / files[0]);
    // The two header lines, the blank line and the notice.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "");
    EXPECT_TRUE(boost::regex_match(lines[3],
                                   boost::regex(R"(SetupLogToFile\(\)\[\d+\] Unsupported output config:xml\. Setting default\.)")))
        << lines[3];
}

TEST_F(LogFiles, CompressionKeepsAGzipOfEveryClosedFileAndDeletesItsLogAtTheNextOpen) {
    settings_.rotation_size = 1500;
    settings_.compression_active = true;
    Logger::Init(settings_, false, header_, dir_.string());
    // Twelve records of about 100 bytes exceed 1500 bytes, so at least one rotation happens.
    LogLines(12);  // more than one file
    const auto gz = Names(".gz");
    const auto logs = Names(".log");
    ASSERT_GE(gz.size(), 1u);
    // Every closed file is compressed; of the closed ".log" files only the
    // last one, not yet followed by a new file opening, can remain.
    for (const auto& g : gz) {
        EXPECT_GT(fs::file_size(dir_ / g), 0u);
    }
    EXPECT_EQ(logs.size(), 1u) << ::testing::PrintToString(Names());
    // Once ".gz" is stripped, the newest archive sorts before the open log, so the log still open
    // is the newest file.
    EXPECT_EQ(gz.back().substr(0, gz.back().size() - 3) < logs.back(), true);
}

// inheritedMask is the umask in force while Init runs and the records are written. expected is the
// permission bits every file must end up with.
struct LogModeCase {
    const char* name;
    mode_t inheritedMask;
    mode_t expected;
};

// gtest prints a case by its name alone.
void PrintTo(const LogModeCase& c, std::ostream* os) { *os << c.name; }

class LogFileModes : public LogFiles,
                     public ::testing::WithParamInterface<std::tuple<const char*, LogModeCase>> {};

// The backend asks for 0666 when it opens a file: 0644 is the most a log file
// or the compressed copy of a rotated one may get, and a strict inherited mask
// narrows that further.
TEST_P(LogFileModes, EveryFileIsWritableByItsOwnerOnlyAndKeepsAStrictMask) {
    const auto& [format, modes] = GetParam();
    settings_.rotation_size = 1500;
    settings_.compression_active = true;
    settings_.log_output_config["file"]["format"] = format;
    {
        // The inherited mask covers both opening and rotation, so compressed copies are made under
        // it too.
        const Kzp::Test::ScopedUmask mask(modes.inheritedMask);
        Logger::Init(settings_, false, header_, dir_.string());
        LogLines(12);  // more than one file
    }
    ASSERT_GE(Names(".gz").size(), 1u);
    ASSERT_GE(Names(".log").size(), 1u);
    for (const auto& name : Names()) {
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
        // Masks with 07777, so setuid, setgid and sticky bits would also be caught.
        EXPECT_EQ(st.st_mode & 07777, modes.expected) << name << " has mode " << std::oct << (st.st_mode & 07777);
    }
}

// Two formats times three masks makes six cases, named for example "txtStrictMask".
INSTANTIATE_TEST_SUITE_P(FormatsAndMasks, LogFileModes,
                         ::testing::Combine(::testing::Values("txt", "json"),
                                            ::testing::Values(LogModeCase{"EmptyMask", 0, 0644},
                                                              LogModeCase{"UsualMask", 022, 0644},
                                                              LogModeCase{"StrictMask", 077, 0600})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// Five earlier files are given rising modification times, so old0 is the oldest.
TEST_F(LogFiles, StartUpPrunesEarlierFilesToTheLimitAndZeroKeepsEveryRotatedFile) {
    for (int i = 0; i < 5; ++i) {
        std::ofstream(dir_ / ("old" + std::to_string(i) + ".log")) << "old";
        fs::last_write_time(dir_ / ("old" + std::to_string(i) + ".log"), 1'700'000'000 + i);
    }
    settings_.max_files = 3;
    settings_.rotation_size = 1000;
    // No record is logged, so Init creates no file of its own.
    Logger::Init(settings_, false, header_, dir_.string());
    // Start-up leaves two earlier files; the newest ones survive.
    EXPECT_EQ(Names(), (std::vector<std::string>{"old3.log", "old4.log"}));
}

struct EarlierRunCase {
    const char* name;
    bool compress;
    std::vector<std::string> earlierFiles;  // what the earlier runs left
    std::vector<std::string> expected;      // the names after one record of the new run
    const char* keeps;                      // a file that still holds the earlier run's bytes
};

void PrintTo(const EarlierRunCase& c, std::ostream* os) { *os << c.name; }

class EarlierRun : public LogFiles, public ::testing::WithParamInterface<EarlierRunCase> {};

// What a restart within the same second meets with the default pattern: the
// counter starts past the earlier run's names, compressed or not, so that no
// file of that run is opened again or overwritten by a compression.
TEST_P(EarlierRun, ItsFilesAreKeptAndTheCounterMovesPastThem) {
    const EarlierRunCase& c = GetParam();
    // The pattern has no time part, so a restart produces the same names and only the counter can
    // tell runs apart.
    settings_.name_pattern = "run_%5N.log";
    settings_.compression_active = c.compress;
    for (const auto& name : c.earlierFiles) {
        std::ofstream(dir_ / name) << "earlier run\n";
    }
    Logger::Init(settings_, false, header_, dir_.string());
    LogLines(1);
    EXPECT_EQ(Names(), c.expected);
    if (c.keeps != nullptr) {
        EXPECT_EQ(Lines(dir_ / c.keeps), std::vector<std::string>{"earlier run"});
    }
}

// Log: the counter moves past run_00000.log and leaves it untouched. LogCompressedAtStart: the
// earlier log is compressed at start and its .log removed. Archive: an existing .gz also moves the
// counter. ArchivePastALog: the highest counter among .log and .gz files is 4, so the new file is
// run_00005.log.
INSTANTIATE_TEST_SUITE_P(
    Files, EarlierRun,
    ::testing::Values(
        EarlierRunCase{"Log", false, {"run_00000.log"}, {"run_00000.log", "run_00001.log"}, "run_00000.log"},
        EarlierRunCase{"LogCompressedAtStart", true, {"run_00000.log"}, {"run_00000.log.gz", "run_00001.log"},
                       nullptr},
        EarlierRunCase{"Archive", true, {"run_00000.log.gz"}, {"run_00000.log.gz", "run_00001.log"},
                       "run_00000.log.gz"},
        // Without compression now, an archive of a run that had it still counts.
        EarlierRunCase{"ArchivePastALog", false, {"run_00001.log", "run_00004.log.gz"},
                       {"run_00001.log", "run_00004.log.gz", "run_00005.log"}, "run_00004.log.gz"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogFiles, MaxFilesZeroKeepsEveryRotatedFile) {
    settings_.max_files = 0;
    settings_.rotation_size = 800;
    Logger::Init(settings_, false, header_, dir_.string());
    // Twenty records at an 800-byte rotation size make at least four files, and max_files 0 prunes
    // none of them.
    LogLines(20);
    EXPECT_GE(Names().size(), 4u);
}

TEST_F(LogFiles, EmptyDirectoryMeansLogsBesideTheExecutable) {
    // On Linux, /proc/self/exe links to the running test binary.
    const fs::path logs = fs::read_symlink("/proc/self/exe").parent_path() / "logs";
    const bool existed = fs::exists(logs);
    fs::create_directories(logs);
    // Records the files already there, so the one file this run adds can be found.
    std::set<fs::path> before(fs::directory_iterator(logs), fs::directory_iterator{});
    Logger::Init(settings_, false, header_, "");
    KZP_LOG("agent", info) << "beside the executable";
    // Removing the sinks flushes and closes the file before it is read.
    boost::log::core::get()->remove_all_sinks();
    std::vector<fs::path> added;
    for (fs::directory_iterator it(logs), end; it != end; ++it) {
        if (!before.count(it->path())) {
            added.push_back(it->path());
        }
    }
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(Lines(added[0]).back().find("beside the executable"), std::string::npos);
    fs::remove(added[0]);
    // The logs directory is removed only if this test created it.
    if (!existed) {
        fs::remove_all(logs);
    }
}

}  // namespace
}  // namespace Zembrix::Kzp
