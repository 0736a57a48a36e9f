/*
 * Tests RebootDetector, which on Initialize reads the "init" stamp from a YAML file in its working
 * directory, compares it with the boot time (now minus uptime) and the configured uptime duration
 * to settle first launch and restart reason, and then stores the current time under "init". The
 * Environment hooks supply working directory, uptime, clock and a call made just before the new
 * file replaces the old, so tests fix time and can break a write midway. Further tests cover
 * per-event stamps, the /reboot route and reading the reboot_detector configuration section.
 */
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigText.h"
#include "LogCapture.h"
#include "RestModuleFakes.h"
#include "configuration/Configuration.h"
#include "modules/ModuleManager.h"
#include "rest/RebootDetector.h"

namespace Zembrix::Kzp::Test {
namespace {

// Fixed clock in milliseconds; every stamp in the cases is written relative to it.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
const char* const kFileName = "start_timestamps.yaml";

class RebootDetectorTest : public ::testing::Test {
protected:
    // The hooks capture this, so they read workingDir_, now_ and beforeRename_ at each call, and
    // later changes reach a detector already built; only upTime is fixed when the environment is
    // made.
    RebootDetector::Environment Environment(std::int64_t upTime) {
        RebootDetector::Environment environment;
        environment.workingDir = [this] { return workingDir_; };
        environment.upTimeMs = [this, upTime] { return upTime; };
        environment.nowMs = [this] { return now_; };
        environment.beforeRename = [this](const std::string& temp) {
            if (beforeRename_) {
                beforeRename_(temp);
            }
        };
        return environment;
    }

    // Durations are in milliseconds; 300000 is five minutes.
    RebootDetectorConfig Config(std::string fileName = kFileName, std::int64_t upTimeDuration = 300000) {
        RebootDetectorConfig config;
        config.start_timestamp_file_name = std::move(fileName);
        config.uptime_duration = upTimeDuration;
        return config;
    }

    // Runs Initialize as the framework would and returns its answer.
    bool Initialize(RebootDetector& detector) {
        ModuleManager manager;
        return detector.Initialize(ModuleDispatcher(manager, &detector));
    }

    ScratchDir dir_;
    // Declared after dir_, so it is initialized from a scratch directory that already exists.
    std::string workingDir_ = dir_.Path();
    std::int64_t now_ = kNow;
    std::function<void(const std::string&)> beforeRename_;
    LogCapture log_;
};

struct StartCase {
    const char* name;
    const char* file;  // nullptr: no file
    std::int64_t upTime;
    std::int64_t upTimeDuration;
    bool firstLaunch;
    int reason;
    const char* logged;  // error text expected on the channel, or ""
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// The machine booted at kNow - upTime.
const StartCase kStartCases[] = {
    {"FirstStartShortlyAfterBoot", nullptr, 2 * kMinute, 300000, true, 0, ""},
    {"FirstStartLongAfterBoot", nullptr, kHour, 300000, true, 1, ""},
    {"NegativeUptimeDurationNeverReboot", nullptr, 0, -1, true, 1, ""},
    {"PreviousStartBeforeBoot", "init: 1699999000000\n", 10 * kMinute, 300000, false, 0, ""},
    {"PreviousStartAfterBoot", "init: 1699999999000\n", kHour, 300000, false, 1, ""},
    {"NullStampUpBriefly", "init: ~\n", kMinute, 300000, false, 0, "failed to get timestamp for [init] : stoll"},
    {"WordStampUpLong", "init: yesterday\n", kHour, 300000, false, 1, "failed to get timestamp for [init] : stoll"},
    {"DigitsThenLettersReadAsDigits", "init: 1699999000000abc\n", 10 * kMinute, 300000, false, 0, ""},
    {"MissingInitUpLong", "other: 5\n", kHour, 300000, false, 1, "failed to get timestamp for [init] : "},
    {"NotYamlUpBriefly", "init: [unclosed\n", kMinute, 300000, false, 0, "failed to get timestamp for [init] : "},
    {"EmptyFileUpLong", "", kHour, 300000, false, 1, "failed to get timestamp for [init] : "},
};

class RebootDetectorStartTest : public RebootDetectorTest, public ::testing::WithParamInterface<StartCase> {};

// Trace with a duration of 300000: no file and 2 minutes up gives 0, an hour up gives 1. With a
// stamp, boot is at kNow minus upTime: 1699999000000 lies before a boot at 1699999400000 (10
// minutes up) and gives 0, while 1699999999000 lies after a boot an hour back and gives 1.
// Unreadable stamps follow the uptime comparison, as the paired cases show.
TEST_P(RebootDetectorStartTest, SettlesReasonAndStoresTheStartTime) {
    const StartCase& c = GetParam();
    if (c.file) {
        dir_.Write(kFileName, c.file);
    }
    RebootDetector detector(Config(kFileName, c.upTimeDuration), Environment(c.upTime));
    ASSERT_TRUE(Initialize(detector));

    // Any existing file, even an empty or damaged one, means this is not a first launch.
    EXPECT_EQ(detector.IsFirstLaunch(), c.firstLaunch);
    EXPECT_EQ(detector.GetRestartReason(), c.reason);
    // A case with logged text needs that text among RebootDetector errors; a case with none allows
    // no RebootDetector error at all.
    if (*c.logged) {
        EXPECT_TRUE(log_.Has("RebootDetector", error, c.logged)) << log_.AllText();
    } else {
        EXPECT_EQ(log_.Count("RebootDetector", error, ""), 0u) << log_.AllText();
    }
    // In every case, damaged files included, kNow ends up stored under "init".
    EXPECT_EQ(detector.GetTimestampFromFile("init"), kNow);
}

INSTANTIATE_TEST_SUITE_P(Cases, RebootDetectorStartTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RebootDetectorTest, FirstStartWritesOneBlockEntry) {
    RebootDetector detector(Config(), Environment(kMinute));
    ASSERT_TRUE(Initialize(detector));
    // A first start writes one line with no trailing newline.
    EXPECT_EQ(dir_.Read(kFileName), "init: 1700000000000");
}

TEST_F(RebootDetectorTest, RestartKeepsOtherEntriesInTheirPlaces) {
    dir_.Write(kFileName, "alpha: 1\ninit: 1699999000000\nzulu: 2\n");
    RebootDetector detector(Config(), Environment(kHour));
    ASSERT_TRUE(Initialize(detector));
    detector.NewEvent("beta");
    // Existing keys keep their order, "init" is rewritten in place, the new event goes last, and
    // the old trailing newline is not kept.
    EXPECT_EQ(dir_.Read(kFileName), "alpha: 1\ninit: 1700000000000\nzulu: 2\nbeta: 1700000000000");
}

TEST_F(RebootDetectorTest, DamagedFileIsReplacedByTheStartTimeAlone) {
    dir_.Write(kFileName, "alpha: 1\ninit: [unclosed\n");
    RebootDetector detector(Config(), Environment(kHour));
    ASSERT_TRUE(Initialize(detector));
    // A file that does not parse is dropped whole, so the "alpha" entry is lost.
    EXPECT_EQ(dir_.Read(kFileName), "init: 1700000000000");
}

TEST_F(RebootDetectorTest, ScalarDocumentIsLeftAsItIs) {
    dir_.Write(kFileName, "just text\n");
    RebootDetector detector(Config(), Environment(kHour));
    ASSERT_TRUE(Initialize(detector));
    // A scalar document cannot hold the stamp, so storing throws and is logged, the file is left
    // byte for byte, and with an hour up the reason is 1.
    EXPECT_EQ(detector.GetRestartReason(), 1);
    EXPECT_TRUE(log_.Has("RebootDetector", error, "Setting timestamp to [init] threw exception: "));
    EXPECT_EQ(dir_.Read(kFileName), "just text\n");
}

TEST_F(RebootDetectorTest, FailedPathCheckFailsTheStart) {
    // A regular file where the working directory should be: "Not a directory".
    dir_.Write("plain", "x");
    // The hook reads workingDir_ at each call, so this change reaches the detector built below.
    workingDir_ = dir_.File("plain");
    RebootDetector detector(Config(), Environment(kMinute));
    // The failed path check makes Initialize return false, and the error names the working
    // directory joined to the file name with "/".
    EXPECT_FALSE(Initialize(detector));
    EXPECT_TRUE(log_.Has("RebootDetector", error,
                         "file [" + dir_.File("plain") + "/" + kFileName + "] check failed: Not a directory"))
        << log_.AllText();
}

TEST_F(RebootDetectorTest, EmptyFileNameStoresNothingAndKeepsTheDirectory) {
    // Working under a parent directory lets the test show that nothing is created beside the
    // working directory either.
    ScratchDir parent;
    const std::string working = parent.File("ynx-agent");
    boost::filesystem::create_directory(working);
    workingDir_ = working;
    RebootDetector detector(Config(""), Environment(kMinute));

    ASSERT_TRUE(Initialize(detector));
    detector.NewEvent("update");

    // Nothing is read or written for an empty file name, yet this is not a first launch and the
    // reason is 0 after one minute up.
    EXPECT_FALSE(detector.IsFirstLaunch());
    EXPECT_EQ(detector.GetRestartReason(), 0);  // no readable stamp, up briefly
    EXPECT_TRUE(boost::filesystem::is_directory(working));
    EXPECT_TRUE(boost::filesystem::is_empty(working));
    EXPECT_EQ(parent.List(), std::vector<std::string>{"ynx-agent"});
    EXPECT_FALSE(detector.CheckIfEventExists("update"));
}

TEST_F(RebootDetectorTest, CrashBeforeRenameLeavesTheOldFileReadable) {
    dir_.Write(kFileName, "init: 1699999000000\n");
    std::string written;
    // The hook runs once the temp file is written and before the rename, so throwing here leaves
    // the rename undone.
    beforeRename_ = [&](const std::string& temp) {
        // The new content is complete on disk before it replaces the file.
        std::ifstream in(temp);
        written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        throw std::runtime_error("power lost");
    };
    RebootDetector detector(Config(), Environment(kHour));
    ASSERT_TRUE(Initialize(detector));

    EXPECT_EQ(written, "init: 1700000000000");
    // The old file survives unchanged and the temp file is gone, so the directory holds only the
    // stamp file.
    EXPECT_EQ(dir_.Read(kFileName), "init: 1699999000000\n");
    EXPECT_EQ(dir_.List(), std::vector<std::string>{kFileName});
    EXPECT_TRUE(log_.Has("RebootDetector", error, "Setting timestamp to [init] threw exception: power lost"));

    // The next start reads the surviving stamp.
    beforeRename_ = nullptr;
    // Trace: now is kNow plus one minute and uptime is 10 minutes, so boot is at 1699999460000;
    // the surviving stamp 1699999000000 lies before it, giving reason 0.
    now_ += kMinute;
    RebootDetector next(Config(), Environment(10 * kMinute));
    ASSERT_TRUE(Initialize(next));
    EXPECT_EQ(next.GetRestartReason(), 0);
    EXPECT_EQ(log_.Count("RebootDetector", error, "failed to get timestamp"), 0u);
}

// Boot lies at 1699996400000. A stamp below it reports a reboot since the event, but only positive
// stamps count as existing, so 0 and -5 report a reboot and no event; an absent or non-numeric
// entry reports neither.
struct EventCase {
    const char* name;
    const char* file;
    bool rebootSince;
    bool exists;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// Boot at kNow - kHour.
const EventCase kEventCases[] = {
    {"StoredBeforeBoot", "e: 1699990000000\n", true, true},
    {"StoredAfterBoot", "e: 1699999999999\n", false, true},
    {"StoredAsZero", "e: 0\n", true, false},
    {"StoredNegative", "e: -5\n", true, false},
    {"Absent", "other: 1\n", false, false},
    {"NotANumber", "e: soon\n", false, false},
};

class RebootDetectorEventTest : public RebootDetectorTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(RebootDetectorEventTest, AnswersFromTheStoredStamp) {
    dir_.Write(kFileName, GetParam().file);
    // No Initialize here: both queries read the file the test wrote.
    RebootDetector detector(Config(), Environment(kHour));
    EXPECT_EQ(detector.CheckRebootSinceEvent("e"), GetParam().rebootSince);
    EXPECT_EQ(detector.CheckIfEventExists("e"), GetParam().exists);
}

INSTANTIATE_TEST_SUITE_P(Cases, RebootDetectorEventTest, ::testing::ValuesIn(kEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RebootDetectorTest, UnreadableEventIsLoggedAtDebug) {
    dir_.Write(kFileName, "other: 1\n");
    RebootDetector detector(Config(), Environment(kHour));
    EXPECT_FALSE(detector.CheckIfEventExists("e"));
    // A missing event is reported at debug level, not as an error.
    EXPECT_TRUE(log_.Has("RebootDetector", debug, "no timestamp value for event [e]: ")) << log_.AllText();
}

Module* NewTestRebootDetector() {
    // Uses the system environment except for the working directory, which is the system temp
    // directory.
    RebootDetector::Environment environment = RebootDetector::Environment::System();
    environment.workingDir = [] { return boost::filesystem::temp_directory_path().string(); };
    return new RebootDetector(RebootDetectorConfig{}, environment);
}

TEST(RebootDetectorRoute, RebootIsNotImplementedAndGoesAtFinish) {
    FakeController& controller = AddFakeController();
    // The detector's route lands in the fake controller's table, where the test calls the handler
    // directly.
    RegisterModule<>("RebootDetector").Implements<RebootDetectorInterface>().CreateFromFunc<&NewTestRebootDetector>();
    ModuleManager manager;
    manager.StartAllModules();

    const Rest::RestResponse reply = controller.Call(Rest::RestOperation::POST, "/reboot", "{\"now\":true}");
    // /reboot answers 501 with an empty body, and its authorize check is the agent operation role
    // check.
    EXPECT_EQ(static_cast<int>(reply.code), 501);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(IsCallback(controller.Get(Rest::RestOperation::POST, "/reboot").authorize,
                           &Role::AgentOperationAuthorizeCb));

    manager.Destroy();
}

struct ConfigCase {
    const char* name;
    const char* yaml;
    std::int64_t upTimeDuration;
    const char* fileName;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// A bad duration keeps 300000 while the file name beside it is still read; a list for the name, or
// a section that is not a map, leaves the defaults.
const ConfigCase kConfigCases[] = {
    {"Absent", "logger:\n  global_log_level: info\n", 300000, ""},
    {"BothKeys", "reboot_detector:\n  uptime_duration: 1000\n  start_timestamp_file_name: ts.yaml\n", 1000, "ts.yaml"},
    {"BadDurationKeepsDefault", "reboot_detector:\n  uptime_duration: soon\n  start_timestamp_file_name: ts.yaml\n",
     300000, "ts.yaml"},
    {"ListNameKeepsDefault", "reboot_detector:\n  start_timestamp_file_name: [a]\n", 300000, ""},
    {"SectionNotAMap", "reboot_detector: 5\n", 300000, ""},
};

class RebootDetectorConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(RebootDetectorConfigTest, ReadsTheSection) {
    // config stays alive across the read on the next line.
    ConfigText config(GetParam().yaml);
    const auto read = Configuration::Get().GetSetting<RebootDetectorConfig>();
    EXPECT_EQ(read.uptime_duration, GetParam().upTimeDuration);
    EXPECT_EQ(read.start_timestamp_file_name, GetParam().fileName);
}

INSTANTIATE_TEST_SUITE_P(Cases, RebootDetectorConfigTest, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Zembrix::Kzp::Test
