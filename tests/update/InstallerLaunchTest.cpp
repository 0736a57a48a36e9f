#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/Json.h"

#include "ExecutorTestSupport.h"
#include "LogCapture.h"
#include "Timing.h"
#include "UpdateTestSupport.h"
#include "VirtualWaitClock.h"
#include "common/FileUtils.h"
#include "logger/Logger.h"
#include "update/InstallerLaunch.h"

using namespace Zembrix::Kzp;
using namespace Zembrix::Kzp::RemInst;
namespace fs = boost::filesystem;
namespace support = Zembrix::Kzp::Test;
using namespace std::chrono_literals;

namespace {

const char* const kChannel = "UpdateExecutor";
const char* const kArgument = R"({"a":1})";
constexpr Tmgr::Id kTaskId = 77;

// The installer is a real process: polled in real time.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return support::Eventually(done, timeout, 10ms);
}

std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// An update executor's launch in a temporary installation: the test
// installer as the installer's source, short waits, no systemd.
class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::Get().SetSeverityLevel(trace);
        fs::create_directories(source_);
        fs::copy_file(YNX_TEST_INSTALLER, source_ / "quindle2");
        dir_.Write("RemoteInstall/openssl_fips.cnf", "not copied");
        ops_ = std::make_shared<support::RecordingTaskOps>();
        executor_ = MakeExecutor();
    }

    void TearDown() override {
        // A detached installer outlives the test otherwise.
        for (const auto pid : pids_) {
            KillInstaller(pid);
        }
        if (auto pid = RecordedPid()) KillInstaller(*pid);
    }

    void KillInstaller(int pid) {
        const std::string cmdline = ReadFileOr("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.find(location_.string()) != std::string::npos) {
            ::kill(pid, SIGKILL);
        }
    }

    static std::string ReadFileOr(const std::string& path) {
        try {
            return Utils::ReadTextFile(path);
        } catch (const std::exception&) {
            return {};
        }
    }

    InstallerSettings Settings() const {
        InstallerSettings settings;
        settings.location = location_;
        settings.sourceDir = source_;
        settings.resultPlaces = UpdateResultPlaces{location_, {dir_ / "var-log" / "logs" / "quindle2.dat"}};
        settings.processPattern = (location_ / "quindle2").string();
        settings.systemdRun = "ynx-no-such-helper";
        settings.copyRetryPause = 10ms;
        settings.statusPollInterval = 20ms;
        settings.statusPollCount = 500;
        settings.previousRunPause = 50ms;
        settings.previousRunLimit = 200ms;
        settings.finishPollInterval = 20ms;
        return settings;
    }

    std::unique_ptr<support::TestExecutor> MakeExecutor() {
        task_ = support::MakeTask(kTaskId, kArgument, false);
        auto executor = std::make_unique<support::TestExecutor>(task_, link_.Holder());
        executor->SetTaskOps(ops_);
        executor->SetInstallerSettings(Settings());
        auto* raw = executor.get();
        executor->SetStopRequestedCallback([raw] { return raw->stop.load(); });
        InstallerLaunch::Hooks hooks;
        hooks.standBy = [this](bool wanted, bool retry) {
            standBy_.push_back({wanted, retry});
            return true;
        };
        hooks.getTask = [this](Tmgr::Id id) -> std::unique_ptr<Tmgr::Task> {
            askedTask_.push_back(id);
            if (!serviceState_) return nullptr;
            auto task = std::make_unique<Tmgr::Task>();
            task->SetId(id);
            task->SetState(*serviceState_);
            return task;
        };
        launch_ = std::make_unique<InstallerLaunch>(*executor, hooks);
        executor->launch = launch_.get();
        EXPECT_TRUE(executor->Init());
        EXPECT_TRUE(executor->CheckSrcPath());
        return executor;
    }

    void Scenario(const std::string& json) { dir_.Write("RemoteInstall/scenario.json", json); }

    bool StartUpdate() { return launch_->StartUpdate(mutex_); }

    std::optional<int> RecordedPid() const {
        rapidjson::Document record;
        if (!ReadRecord(record)) return std::nullopt;
        return static_cast<int>(record["pid"].GetInt64());
    }

    bool ReadRecord(rapidjson::Document& record) const {
        const std::string text = ReadFileOr((location_ / "installer-record.json").string());
        record.Parse(text.c_str(), text.size());
        return !record.HasParseError() && record.IsObject();
    }

    rapidjson::Document AwaitRecord() const {
        rapidjson::Document record;
        EXPECT_TRUE(Eventually([&] { return ReadRecord(record); }));
        return record;
    }

    bool FetchGone() const {
        const auto pid = RecordedPid();
        if (!pid) return true;
        return ReadFileOr("/proc/" + std::to_string(*pid) + "/cmdline").find(location_.string()) ==
               std::string::npos;
    }

    std::string ErrorText() const { return executor_->GetExecutionResult()->error.ToString(); }

    support::ScratchDir dir_;
    fs::path source_ = dir_ / "RemoteInstall";
    fs::path location_ = dir_ / "Quindle2";
    support::FakeLink link_;
    std::shared_ptr<support::RecordingTaskOps> ops_;
    std::shared_ptr<support::TestTask> task_;
    std::unique_ptr<InstallerLaunch> launch_;
    std::unique_ptr<support::TestExecutor> executor_;
    std::mutex mutex_;
    std::vector<std::pair<bool, bool>> standBy_;
    std::vector<Tmgr::Id> askedTask_;
    std::optional<Tmgr::State> serviceState_;
    std::vector<int> pids_;
    support::LogCapture log_;
};

std::string LaunchError(const std::string& message) {
    return Err::RemInstLaunchServiceError("", "StartInstallFailed", message, " ", "").ToString();
}

const char* const kEmptyStatusMessage =
    "Failed to launch service and could not get error code. Please note that machine can't be registered without "
    "preliminary agent installation.";

// --- End to end -----------------------------------------------------------------------

int OpenInheritableSockets(int& unixSocket) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(tcp, 1), 0);
    unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const char abstractName[] = "\0ynx-installer-test-lock";
    std::memcpy(name.sun_path, abstractName, sizeof abstractName);
    EXPECT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&name), sizeof(sa_family_t) + sizeof abstractName), 0);
    return tcp;
}

TEST_F(Launch, InstallerRunsDetachedWithItsConfigurationAndNothingElseOfTheAgent) {
    Scenario(R"({"startStatus":"ok","runMs":1500,"result":{"lastSentInfo":"{\"Result\": \"Success\"}"}})");
    ScopedEnv secret("HTTPS_PROXY", "http://user:s3cret@127.0.0.1:3128");
    ScopedEnv other("YNX_TEST_TOKEN", "t0ken");
    ScopedEnv library("LD_LIBRARY_PATH", "/opt/agent/lib");
    int unixSocket = -1;
    const int tcp = OpenInheritableSockets(unixSocket);

    ASSERT_TRUE(StartUpdate()) << ErrorText();
    const auto record = AwaitRecord();
    const int pid = static_cast<int>(record["pid"].GetInt64());

    // Looked at from outside while it runs.
    std::vector<std::string> links;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        links.push_back(fs::read_symlink(entry.path()).string());
    }
    EXPECT_EQ(links.size(), 3u);
    for (const auto& link : links) {
        EXPECT_EQ(link.find("socket:"), std::string::npos) << link;
    }
    const std::string stat = ReadFileOr("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_EQ(stat.find(") S " + std::to_string(::getpid()) + " "), std::string::npos) << "a child of the agent";

    // As the installer saw itself.
    EXPECT_EQ(Compact(record["argv"]), "[\"" + (location_ / "quindle2").string() + "\",\"-e\"]");
    EXPECT_EQ(Compact(record["fds"]), R"(["0 /dev/null","1 /dev/null","2 /dev/null"])");
    const auto& env = record["env"];
    EXPECT_FALSE(env.HasMember("HTTPS_PROXY"));
    EXPECT_FALSE(env.HasMember("YNX_TEST_TOKEN"));
    ASSERT_TRUE(env.HasMember("LD_LIBRARY_PATH"));
    EXPECT_EQ(std::string(env["LD_LIBRARY_PATH"].GetString()), location_.string() + ":/opt/agent/lib");
    EXPECT_TRUE(record["configFound"].GetBool());
    EXPECT_EQ(record["configMode"].GetInt(), 0600);
    EXPECT_EQ(std::string(record["config"].GetString()), Utils::ReadTextFile((location_ / "quindle2.cfg").string()));
    EXPECT_NE(std::string(record["config"].GetString()).find(R"("id": 77)"), std::string::npos);

    struct stat info {};
    ASSERT_EQ(::stat(location_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(location_ / "openssl_fips.cnf"));

    launch_->WaitUpdateFinish();
    EXPECT_TRUE(FetchGone());
    EXPECT_EQ(standBy_, (std::vector<std::pair<bool, bool>>{{false, true}}));
    EXPECT_EQ(askedTask_, std::vector<Tmgr::Id>{kTaskId});
    EXPECT_EQ(executor_->GetExecutionResult()->code, Tmgr::ErrorCode::ok);
    EXPECT_EQ(ErrorText(), "");
    EXPECT_EQ(executor_->GetExecutionResult()->payload, kArgument);
    EXPECT_TRUE(executor_->NeedToCompleteTask());
    ::close(tcp);
    ::close(unixSocket);
}

struct StartCase {
    const char* name;
    const char* scenario;
    int pollCount;
    bool started;
    std::string error;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartStatus : public Launch, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartStatus, DecidesTheLaunch) {
    const auto& c = GetParam();
    Scenario(c.scenario);
    auto settings = executor_->Settings();
    settings.statusPollCount = c.pollCount;
    executor_->SetInstallerSettings(settings);
    EXPECT_EQ(StartUpdate(), c.started);
    EXPECT_EQ(ErrorText(), c.error);
}

const StartCase kStartCases[] = {
    {"Ok", R"({"startStatus":"ok","startDelayMs":100})", 500, true, ""},
    {"ErrorCode", R"({"startStatus":"E42"})", 500, false,
     LaunchError("Failed to launch service with unexpected error code: E42")},
    {"ErrorObject", R"({"startStatus":"{\"domain\":\"Quindle2\",\"code\":\"NoSpace\",\"reason\":\"disk\"}"})", 500,
     false, R"({"domain":"Quindle2","code":"NoSpace","reason":"disk"})"},
    {"NumberInsteadOfText", R"({"dataFileText":"{\"startStatus\": 5}"})", 500, false,
     LaunchError(kEmptyStatusMessage)},
    {"NeverReported", R"({})", 20, false, LaunchError(kEmptyStatusMessage)},
};

INSTANTIATE_TEST_SUITE_P(Table, StartStatus, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Launch, StartStatusOfAnEarlierRunIsNeverTaken) {
    Scenario(R"({"startDelayMs":0})");
    dir_.Write("Quindle2/quindle2.dat", R"({"startStatus":"ok"})");
    auto settings = executor_->Settings();
    settings.statusPollCount = 20;
    executor_->SetInstallerSettings(settings);
    EXPECT_FALSE(StartUpdate());
    EXPECT_EQ(ErrorText(), LaunchError(kEmptyStatusMessage));
    EXPECT_EQ(Utils::ReadTextFile((location_ / "quindle2.dat.previous").string()), R"({"startStatus":"ok"})");
}

TEST_F(Launch, LibraryPathHoldingShellCommandsRunsNothing) {
    Scenario(R"({"startStatus":"ok"})");
    const std::string value = "/lib:$(touch " + (dir_ / "marker-a").string() + ");touch " +
                              (dir_ / "marker-b").string() + "`touch " + (dir_ / "marker-c").string() + "`'\"";
    ScopedEnv library("LD_LIBRARY_PATH", value.c_str());
    ASSERT_TRUE(StartUpdate()) << ErrorText();
    const auto record = AwaitRecord();
    EXPECT_EQ(std::string(record["env"]["LD_LIBRARY_PATH"].GetString()), location_.string() + ":" + value);
    for (const char* marker : {"marker-a", "marker-b", "marker-c"}) {
        EXPECT_FALSE(fs::exists(dir_ / marker)) << marker;
    }
}

TEST_F(Launch, FailedStartRemovesALocationItCreatedAndKeepsAnOlderOne) {
    Scenario(R"({"startStatus":"ok"})");
    // A directory where the launch script goes makes the script unwritable.
    fs::create_directories(source_ / "quindle2.sh");
    EXPECT_FALSE(StartUpdate());
    EXPECT_EQ(log_.Count(kChannel, "Cannot write to file " + (location_ / "quindle2.sh").string()), 1u);
    EXPECT_FALSE(fs::exists(location_));

    fs::create_directories(location_);
    EXPECT_FALSE(StartUpdate());
    EXPECT_TRUE(fs::exists(location_ / "quindle2.cfg"));
}

// The installer's folder is owner-only whether the launch made it or found
// it; an error is logged only when its mode cannot be set.
struct ModeCase {
    const char* name;
    const char* folder;  // "missing", "wide" (there with mode 0755) or "under-a-file"
    bool started;
    const char* error;  // the reason logged after the path, "" for no line
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class FolderMode : public Launch, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FolderMode, IsOwnerOnlyAndOnlyAFailureIsLogged) {
    const auto& c = GetParam();
    Scenario(R"({"startStatus":"ok"})");
    fs::path location = location_;
    if (std::string(c.folder) == "wide") {
        fs::create_directories(location);
        ASSERT_EQ(::chmod(location.c_str(), 0755), 0);
    } else if (std::string(c.folder) == "under-a-file") {
        location = dir_.Write("a-file", "") / "Quindle2";
    }
    auto settings = executor_->Settings();
    settings.location = location;
    executor_->SetInstallerSettings(settings);

    EXPECT_EQ(StartUpdate(), c.started) << ErrorText();

    const auto lines = log_.Matching(kChannel, "Cannot set the mode of ");
    if (*c.error) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines.front().severity, error);
        const std::string tail = "Cannot set the mode of " + location.string() + ": " + c.error;
        EXPECT_TRUE(lines.front().message.ends_with(tail)) << lines.front().message;
    } else {
        EXPECT_TRUE(lines.empty()) << lines.front().message;
        struct stat info {};
        ASSERT_EQ(::stat(location.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

const ModeCase kModeCases[] = {
    {"FirstUpdateMakesTheFolder", "missing", true, ""},
    {"FolderWithAWiderMode", "wide", true, ""},
    {"LocationUnderAFile", "under-a-file", false, "Not a directory"},
};

INSTANTIATE_TEST_SUITE_P(Table, FolderMode, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a user follows in the log: the copy and the launch, with the path.
TEST_F(Launch, CopyAndLaunchAreLoggedAtInfoWithTheInstallersPath) {
    Scenario(R"({"startStatus":"ok"})");
    ASSERT_TRUE(StartUpdate()) << ErrorText();
    const std::string installer = (location_ / "quindle2").string();
    EXPECT_TRUE(log_.Has(kChannel, info, "Installer copied from " + source_.string() + " to " + installer));
    EXPECT_TRUE(log_.Has(kChannel, info, "Installer launched: " + installer));
}

// --- The installer's result -----------------------------------------------------------

struct ResultCase {
    const char* name;
    const char* result;  // the scenario's "result" member, empty for none
    Tmgr::ErrorCode code;
    std::string error;
    std::vector<std::string> warnings = {};
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class InstallerResult : public Launch, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(InstallerResult, BecomesTheOutcome) {
    const auto& c = GetParam();
    std::string scenario = R"({"startStatus":"ok","runMs":200)";
    if (*c.result) scenario += std::string(R"(,"result":)") + c.result;
    Scenario(scenario + "}");
    ASSERT_TRUE(StartUpdate()) << ErrorText();
    launch_->WaitUpdateFinish();
    EXPECT_EQ(executor_->GetExecutionResult()->code, c.code);
    EXPECT_EQ(ErrorText(), c.error);
    EXPECT_EQ(ops_->warnings, c.warnings);
    EXPECT_TRUE(executor_->NeedToCompleteTask());
}

std::string Unexpected(const std::string& message) {
    return Err::RemInstInternalError("UnexpectedError", message, "").ToString();
}

const ResultCase kResultCases[] = {
    {"Success", R"({"lastSentInfo":"{\"Result\": \"Success\"}"})", Tmgr::ErrorCode::ok, ""},
    {"SuccessAtTheInstallerFolder", R"({"place":"dir","lastSentInfo":"{\"Result\": \"Success\"}"})",
     Tmgr::ErrorCode::ok, ""},
    {"FailedCarriesCodeAndReason",
     R"({"lastSentInfo":"{\"Result\": \"Failed\", \"Code\": \"E1\", \"Description\": \"disk full\"}"})",
     Tmgr::ErrorCode::error, Unexpected("code: E1;msg: disk full")},
    {"Canceled", R"({"lastSentInfo":"{\"Result\": \"Canceled\"}"})", Tmgr::ErrorCode::cancelled, Unexpected("")},
    {"Reboot", R"({"lastSentInfo":"{\"Result\": \"Reboot\"}"})", Tmgr::ErrorCode::error, Unexpected("")},
    {"ExecutionResultWithWarningsWins",
     R"({"lastSentInfo":"{\"Result\": \"Failed\", \"Code\": \"E1\", \"Description\": \"x\"}","lastExecutionResult":"{\"code\":\"warning\",\"error\":{\"domain\":\"Quindle2\",\"code\":\"W\",\"reason\":\"r\"},\"warnings\":[{\"domain\":\"Quindle2\",\"code\":\"W2\",\"reason\":\"r2\"}]}"})",
     Tmgr::ErrorCode::warning, R"({"domain":"Quindle2","code":"W","reason":"r"})",
     {R"({"domain":"Quindle2","code":"W2","reason":"r2"})"}},
    {"UnreadableExecutionResultFallsBackToTheStatus",
     R"({"lastSentInfo":"{\"Result\": \"Canceled\"}","lastExecutionResult":"not json"})",
     Tmgr::ErrorCode::cancelled, Unexpected("")},
    {"AnotherTasksResult", R"({"taskId":999,"lastSentInfo":"{\"Result\": \"Success\"}"})", Tmgr::ErrorCode::error,
     Unexpected("")},
    {"NoResult", "", Tmgr::ErrorCode::error, Unexpected("")},
};

INSTANTIATE_TEST_SUITE_P(Table, InstallerResult, ::testing::ValuesIn(kResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Launch, TaskCompletedOnTheServiceIsLeftAsItIs) {
    Scenario(R"({"startStatus":"ok","result":{"lastSentInfo":"{\"Result\": \"Failed\", \"Code\": \"E\"}"}})");
    serviceState_ = Tmgr::State::completed;
    ASSERT_TRUE(StartUpdate()) << ErrorText();
    launch_->WaitUpdateFinish();
    EXPECT_EQ(standBy_.size(), 1u);
    EXPECT_EQ(ErrorText(), "");
    EXPECT_FALSE(executor_->NeedToCompleteTask());
}

// --- Waits that end -------------------------------------------------------------------

TEST_F(Launch, StopEndsTheWaitForTheInstallerWithinASecondEvenAfterTheUserCancelled) {
    Scenario(R"({"startStatus":"ok","runMs":60000})");
    auto settings = executor_->Settings();
    settings.finishPollInterval = 1s;
    executor_->SetInstallerSettings(settings);
    ASSERT_TRUE(StartUpdate()) << ErrorText();
    task_->Cancel(Tmgr::AssignedTask::BY_USER);

    auto waiting = std::async(std::launch::async, [&] { launch_->WaitUpdateFinish(); });
    // The user's cancellation alone does not end the wait.
    EXPECT_EQ(waiting.wait_for(1500ms), std::future_status::timeout);
    const auto stoppedAt = std::chrono::steady_clock::now();
    executor_->stop = true;
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 1100ms);
    EXPECT_TRUE(standBy_.empty());
    EXPECT_FALSE(executor_->NeedToCompleteTask());
    EXPECT_FALSE(FetchGone()) << "the installer goes on";
}

TEST_F(Launch, CancellationForAnotherReasonEndsTheWait) {
    Scenario(R"({"startStatus":"ok","runMs":60000})");
    ASSERT_TRUE(StartUpdate()) << ErrorText();
    task_->Cancel(Tmgr::AssignedTask::ON_SERVICE_STOP);
    auto waiting = std::async(std::launch::async, [&] { launch_->WaitUpdateFinish(); });
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(standBy_.empty());
    EXPECT_EQ(ErrorText(), "");
}

// A stop once the installer is launched leaves the update to it, also when
// the process check cannot see it (any more) when the wait for its end begins:
// the agent stays in standby, reads no result and completes nothing.
struct StopCase {
    const char* name;
    const char* scenario;
    bool patternMatches;  // whether the process check can see the installer at all
    bool stopDuringPoll;  // otherwise the stop comes after a good start
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopAfterLaunch : public Launch, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAfterLaunch, LeavesStandbyAndTheTaskAlone) {
    const auto& c = GetParam();
    Scenario(c.scenario);
    auto settings = executor_->Settings();
    if (!c.patternMatches) settings.processPattern = (location_ / "ynx-no-such-installer").string();
    // Only the stop ends the poll; the count bounds a hang.
    settings.statusPollCount = 6000;
    executor_->SetInstallerSettings(settings);

    bool started = false;
    if (c.stopDuringPoll) {
        auto starting = std::async(std::launch::async, [&] { return StartUpdate(); });
        AwaitRecord();
        if (c.patternMatches) {
            ASSERT_TRUE(Eventually([&] { return FetchGone(); }, 60s));
        }
        executor_->stop = true;
        ASSERT_EQ(starting.wait_for(60s), std::future_status::ready);
        started = starting.get();
        EXPECT_TRUE(log_.Has("BaseExecutor", info, "Stop requested before the installer reported its start"));
    } else {
        started = StartUpdate();
        AwaitRecord();
        ASSERT_TRUE(Eventually([&] { return FetchGone(); }, 60s));
        executor_->stop = true;
    }
    ASSERT_TRUE(started) << ErrorText();

    launch_->WaitUpdateFinish();
    EXPECT_TRUE(standBy_.empty());
    EXPECT_TRUE(askedTask_.empty());
    EXPECT_EQ(log_.Count(kChannel, "quindle2 has finished, but the update task is not completed."), 0u);
    EXPECT_FALSE(executor_->NeedToCompleteTask());
    EXPECT_TRUE(ops_->completions.empty());
    EXPECT_EQ(executor_->GetExecutionResult()->code, Tmgr::ErrorCode::ok);
}

const StopCase kStopCases[] = {
    {"InstallerInvisibleToTheProcessCheck", R"({"startDelayMs":60000,"startStatus":"ok"})", false, true},
    {"InstallerEndedWithoutAReport", R"({})", true, true},
    {"InstallerEndedAfterAGoodStart", R"({"startStatus":"ok"})", true, false},
};

INSTANTIATE_TEST_SUITE_P(Table, StopAfterLaunch, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Launch, PreviousRunIsAwaitedWithoutHoldingTheExecutorLock) {
    Scenario(R"({"startStatus":"ok","runMs":60000})");
    ASSERT_TRUE(StartUpdate()) << ErrorText();
    AwaitRecord();

    // A second update while the first installer still runs, in virtual time
    // with the production pauses.
    support::ScopedVirtualClock clock;
    auto settings = executor_->Settings();
    settings.previousRunPause = InstallerSettings{}.previousRunPause;
    settings.previousRunLimit = InstallerSettings{}.previousRunLimit;
    auto second = MakeExecutor();
    second->SetInstallerSettings(settings);
    std::optional<bool> lockFreeDuringTheWait;
    second->SetStopRequestedCallback([&] {
        if (!lockFreeDuringTheWait && clock->Elapsed() > 0s) {
            lockFreeDuringTheWait = std::async(std::launch::async, [&] {
                                        const bool free = mutex_.try_lock();
                                        if (free) mutex_.unlock();
                                        return free;
                                    }).get();
        }
        return false;
    });
    EXPECT_FALSE(launch_->StartUpdate(mutex_));
    EXPECT_EQ(lockFreeDuringTheWait, std::optional<bool>(true));
    EXPECT_EQ(clock->Elapsed(), 960s);
    for (const auto step : clock->Requested()) {
        EXPECT_LE(step, 1s);
    }
    EXPECT_EQ(log_.Count(kChannel, "Config file exists already: " + (location_ / "quindle2.cfg").string()), 1u);
    EXPECT_EQ(second->GetExecutionResult()->error.ToString(), Err::RemInstProcessInitiatedAlready("", "").ToString());
    EXPECT_TRUE(mutex_.try_lock());
    mutex_.unlock();
}

// --- Pieces of the launch ---------------------------------------------------------------

struct ScriptCase {
    const char* name;
    LaunchScriptKind kind;
    const char* location;
    const char* ldLibraryPath;
    const char* script;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class LaunchScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(LaunchScript, QuotesEveryValueAndAddsNoEmptyElement) {
    const auto& c = GetParam();
    EXPECT_EQ(MakeLaunchScript(c.kind, c.location, c.ldLibraryPath), c.script);
}

const ScriptCase kScriptCases[] = {
    {"SystemdRun", LaunchScriptKind::Systemd, "/opt/zembrix/Quindle2", "/usr/lib/x",
     "#!/bin/sh\nexport LD_LIBRARY_PATH='/opt/zembrix/Quindle2':'/usr/lib/x'\n"
     "'/opt/zembrix/Quindle2/quindle2' -e >/dev/null 2>&1"},
    {"Direct", LaunchScriptKind::Direct, "/opt/zembrix/Quindle2", "/usr/lib/x",
     "#!/bin/sh\nexport LD_LIBRARY_PATH='/opt/zembrix/Quindle2':'/usr/lib/x'\n"
     "(\n  (\n    '/opt/zembrix/Quindle2/quindle2' -e >/dev/null 2>&1 &\n  ) &\n) &\n"},
    {"EmptyLibraryPathAddsNoTrailingColon", LaunchScriptKind::Systemd, "/opt/zembrix/Quindle2", "",
     "#!/bin/sh\nexport LD_LIBRARY_PATH='/opt/zembrix/Quindle2'\n"
     "'/opt/zembrix/Quindle2/quindle2' -e >/dev/null 2>&1"},
    {"EmptyElementsInsideAreDropped", LaunchScriptKind::Systemd, "/q", "::/a::/b:",
     "#!/bin/sh\nexport LD_LIBRARY_PATH='/q':'/a':'/b'\n'/q/quindle2' -e >/dev/null 2>&1"},
    {"CommandAndQuotesStayText", LaunchScriptKind::Systemd, "/q it's", "$(reboot);`id`'",
     "#!/bin/sh\nexport LD_LIBRARY_PATH='/q it'\\''s':'$(reboot);`id`'\\'''\n"
     "'/q it'\\''s/quindle2' -e >/dev/null 2>&1"},
};

INSTANTIATE_TEST_SUITE_P(Table, LaunchScript, ::testing::ValuesIn(kScriptCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FindCase {
    const char* name;
    std::optional<std::string> path;  // with "<bin>" for the directory holding the helper
    bool found;
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class FindUtility : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindUtility, SearchesOnlyAbsoluteDirectories) {
    const auto& c = GetParam();
    support::ScratchDir dir;
    const auto helper = dir.Write("bin/ynx-helper-tool", "#!/bin/sh\n");
    ::chmod(helper.c_str(), 0755);
    dir.Write("bin/ynx-plain-file", "");
    fs::create_directories(dir / "bin" / "ynx-a-directory");
    ASSERT_EQ(::chdir((dir / "bin").c_str()), 0);
    std::optional<std::string> path = c.path;
    if (path) {
        const auto at = path->find("<bin>");
        if (at != std::string::npos) path->replace(at, 5, (dir / "bin").string());
    }
    ScopedEnv env("PATH", path ? path->c_str() : nullptr);
    EXPECT_EQ(FindUtil("ynx-helper-tool"), c.found ? helper.string() : "");
    EXPECT_EQ(FindUtil("ynx-plain-file"), "");
    EXPECT_EQ(FindUtil("ynx-a-directory"), "");
}

const FindCase kFindCases[] = {
    {"AbsoluteEntry", std::string("/nonexistent:<bin>"), true},
    {"EmptyEntryIsNotTheCurrentDirectory", std::string("/nonexistent::"), false},
    {"DotIsNotTheCurrentDirectory", std::string("."), false},
    {"RelativeEntry", std::string("bin:../bin"), false},
    {"Unset", std::nullopt, false},
};

INSTANTIATE_TEST_SUITE_P(Table, FindUtility, ::testing::ValuesIn(kFindCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FindUtilOrder, FixedDirectoriesSortedAndEachOnce) {
    Logger::Get().SetSeverityLevel(trace);
    ScopedEnv env("PATH", "/usr/bin:/usr/bin:");
    support::LogCapture log;
    FindUtil("ynx-no-such-helper");
    std::vector<std::string> dirs;
    for (const auto& entry : log.ForChannel(kChannel)) {
        const auto at = entry.message.find("] ");
        const std::string text = entry.message.substr(at + 2);
        if (!text.empty() && text.front() == '/') dirs.push_back(text);
    }
    EXPECT_EQ(dirs, (std::vector<std::string>{"/bin", "/lib/udev", "/sbin", "/usr/bin", "/usr/local/bin",
                                              "/usr/local/sbin", "/usr/sbin"}));
    EXPECT_EQ(log.Count(kChannel, "ynx-no-such-helper is not found."), 1u);
}

TEST(RunCommandTest, OutputOfAFailureComesBackLineByLine) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string output;
    };
    const Case cases[] = {
        {{"-c", "echo out; echo err >&2; exit 0"}, true, "before\n"},
        {{"-c", "echo x; exit 3"}, false, "before\nx\n"},
        {{"-c", "printf 'a\\nb'; kill -9 $$"}, false, "before\na\nb\n"},
    };
    for (const auto& c : cases) {
        std::string output = "before\n";
        EXPECT_EQ(RunCommand("/bin/sh", c.args, output), c.ok) << c.args[1];
        EXPECT_EQ(output, c.output) << c.args[1];
    }
}

TEST(RunCommandTest, ChildGetsNeitherOurDescriptorsNorOurEnvironment) {
    support::ScratchDir dir;
    const auto file = dir.Write("open-without-cloexec", "x");
    const int opened = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(opened, 0);
    // Above the three streams and the child's own start-report descriptor.
    const int fd = ::fcntl(opened, F_DUPFD, 50);
    ::close(opened);
    ASSERT_GE(fd, 50);
    ScopedEnv secret("YNX_TEST_TOKEN", "t0ken");
    std::string output;
    EXPECT_FALSE(RunCommand("/bin/sh", {"-c", "ls -l /proc/$$/fd; env; exit 1"}, output));
    EXPECT_EQ(output.find(file.string()), std::string::npos) << output;
    EXPECT_EQ(output.find("socket:"), std::string::npos) << output;
    EXPECT_EQ(output.find("t0ken"), std::string::npos) << output;
    EXPECT_NE(output.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << output;
    ::close(fd);
}

TEST(RunCommandTest, ProgramThatCannotStartThrows) {
    std::string output;
    EXPECT_THROW(RunCommand("/nonexistent/program", {}, output), std::system_error);
    // The path is one word: nothing is split off it.
    EXPECT_THROW(RunCommand("/bin/sh -c true", {}, output), std::system_error);
}

}  // namespace

namespace {

// A stand-in for systemd-run in an absolute PATH entry: records its
// arguments, then either refuses or starts the command it was given.
struct HelperCase {
    const char* name;
    bool helperStarts;
    const char* scriptEnd;  // how the launch script that stays behind ends
};

void PrintTo(const HelperCase& c, std::ostream* os) { *os << c.name; }

class TransientUnitHelper : public Launch, public ::testing::WithParamInterface<HelperCase> {};

TEST_P(TransientUnitHelper, StartsTheInstallerOrFallsBackToTheDirectStart) {
    const auto& c = GetParam();
    Scenario(R"({"startStatus":"ok"})");
    const auto calls = dir_ / "helper-calls";
    const std::string body = c.helperStarts ? "setsid \"$2\" \"$3\" \"$4\" </dev/null >/dev/null 2>&1 &\nexit 0\n"
                                            : "exit 1\n";
    const auto helper =
        dir_.Write("helper-bin/ynx-test-systemd-run", "#!/bin/sh\nprintf '%s|' \"$@\" >>'" + calls.string() + "'\n" + body);
    ::chmod(helper.c_str(), 0755);
    ScopedEnv path("PATH", (dir_ / "helper-bin").c_str());
    auto settings = executor_->Settings();
    settings.systemdRun = "ynx-test-systemd-run";
    executor_->SetInstallerSettings(settings);

    ASSERT_TRUE(StartUpdate()) << ErrorText();
    AwaitRecord();
    const std::string script = (location_ / "quindle2.sh").string();
    EXPECT_EQ(Utils::ReadTextFile(calls.string()), "--no-ask-password|/bin/bash|-c|'" + script + "'|");
    const std::string text = Utils::ReadTextFile(script);
    EXPECT_EQ(text.substr(text.size() - std::string(c.scriptEnd).size()), c.scriptEnd);
}

const HelperCase kHelperCases[] = {
    {"HelperStartsIt", true, "quindle2' -e >/dev/null 2>&1\n"},
    {"HelperFailsDirectStartFollows", false, "  ) &\n) &\n\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, TransientUnitHelper, ::testing::ValuesIn(kHelperCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Launch, StopEndsTheWaitForAPreviousRun) {
    Scenario(R"({"startStatus":"ok","runMs":60000})");
    ASSERT_TRUE(StartUpdate()) << ErrorText();
    AwaitRecord();
    support::ScopedVirtualClock clock;
    auto second = MakeExecutor();
    second->stop = true;
    EXPECT_FALSE(launch_->StartUpdate(mutex_));
    EXPECT_EQ(clock->Elapsed(), 0s);
    EXPECT_EQ(second->GetExecutionResult()->error.ToString(), Err::RemInstProcessInitiatedAlready("", "").ToString());
}

}  // namespace
