/*
 * Tests the installer executor's shared steps on a support::TestExecutor wired to recording task
 * ops, a fake link and a scratch directory. Covered are copying the installer tree with retries,
 * checking the source path and writing the installer configuration. Further tests turn failures
 * into task errors, start and complete the task, and poll the start-status file. Waits run on a
 * virtual clock, so tests check elapsed time and each sleep step without real delays. Results are
 * read back through GetExecutionResult and counted log records on the BaseExecutor channel.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "ExecutorTestSupport.h"
#include "LogCapture.h"
#include "ScopedUmask.h"
#include "UpdateTestSupport.h"
#include "VirtualWaitClock.h"
#include "common/FileUtils.h"
#include "logger/Logger.h"

using namespace Zembrix::Kzp;
using namespace Zembrix::Kzp::RemInst;
namespace fs = boost::filesystem;
namespace support = Zembrix::Kzp::Test;
using namespace std::chrono_literals;

namespace {

const char* const kChannel = "BaseExecutor";

class Executor : public ::testing::Test {
protected:
    void SetUp() override {
        // Trace level lets every record reach the capture, including the per-attempt ones counted
        // below.
        Logger::Get().SetSeverityLevel(trace);
        ops_ = std::make_shared<support::RecordingTaskOps>();
    }

    // Each call replaces task_, so the fixture holds the task of the latest executor for tests
    // that cancel it.
    std::unique_ptr<support::TestExecutor> Make(const std::string& argument = R"({"a":1})", Tmgr::Id id = 42) {
        task_ = support::MakeTask(id, argument, false);
        auto executor = std::make_unique<support::TestExecutor>(task_, link_.Holder());
        executor->SetTaskOps(ops_);
        auto* raw = executor.get();
        // The lambda captures the raw pointer, so it must not outlive the returned executor; tests
        // request a stop by setting the executor's stop flag.
        executor->SetStopRequestedCallback([raw] { return raw->stop.load(); });
        return executor;
    }

    static std::set<std::string> Tree(const fs::path& root) {
        std::set<std::string> files;
        // Only regular files are listed, as "relative path=content", so empty directories and
        // modes do not show.
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
            if (fs::is_regular_file(it->path())) {
                files.insert(fs::relative(it->path(), root).string() + "=" +
                             Utils::ReadTextFile(it->path().string()));
            }
        }
        return files;
    }

    static int Mode(const fs::path& path) {
        struct stat info {};
        // Keeps the permission bits including the set-id and sticky bits; -1 means stat failed.
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    }

    support::ScratchDir dir_;
    support::FakeLink link_;
    // Records starts and completions, and acceptStart and acceptCompletion decide whether the
    // service takes them.
    std::shared_ptr<support::RecordingTaskOps> ops_;
    std::shared_ptr<support::TestTask> task_;
    support::LogCapture log_;
};

// --- Copying the installer -------------------------------------------------------

TEST_F(Executor, CopyLeavesOutTheOpenSslConfigurationsAtEveryDepthAndReplacesOldFiles) {
    dir_.Write("src/quindle2", "new binary");
    dir_.Write("src/lib/libq.so", "lib");
    dir_.Write("src/fipsmodule.cnf.template", "x");
    dir_.Write("src/openssl_fips.cnf", "x");
    dir_.Write("src/ssl/openssl_nofips.cnf", "x");
    dir_.Write("src/ssl/openssl_fips.cnf", "x");
    dir_.Write("src/ssl/Openssl_fips.cnf", "kept: the names compare exactly");
    dir_.Write("dst/quindle2", "old binary");
    dir_.Write("dst/logs/quindle2.dat", "earlier result");

    auto executor = Make();
    // The OpenSSL configuration files and the FIPS template are left out at the top level and in
    // subdirectories, while the differently capitalised Openssl_fips.cnf is copied. A destination
    // file with a source counterpart is overwritten, and one without stays.
    EXPECT_TRUE(executor->CopyDirWithRetries(dir_ / "src", dir_ / "dst", true, 8, false));
    EXPECT_EQ(Tree(dir_ / "dst"), (std::set<std::string>{"quindle2=new binary", "lib/libq.so=lib",
                                                          "ssl/Openssl_fips.cnf=kept: the names compare exactly",
                                                          "logs/quindle2.dat=earlier result"}));
}

// The copy keeps what the source allows its owner and others to read and
// run, but neither a loose source nor an empty inherited mask leaves any of
// it writable by group or others.
TEST_F(Executor, CopyIsWritableByItsOwnerOnlyWhateverTheSourceAndTheMask) {
    const auto tool = dir_.Write("src/bin/quindle2", "binary");
    const auto data = dir_.Write("src/data.txt", "data");
    fs::permissions(tool, static_cast<fs::perms>(0777));
    fs::permissions(data, static_cast<fs::perms>(0664));
    auto executor = Make();
    {
        const support::ScopedUmask mask(0);
        ASSERT_TRUE(executor->CopyDirWithRetries(dir_ / "src", dir_ / "dst", true, 8, false));
    }
    // With a zero umask the mask strips nothing, yet 0777 must become 0755 and 0664 become 0644,
    // and the created directories get 0755.
    EXPECT_EQ(Mode(dir_ / "dst"), 0755);
    EXPECT_EQ(Mode(dir_ / "dst" / "bin"), 0755);
    EXPECT_EQ(Mode(dir_ / "dst" / "bin" / "quindle2"), 0755);
    EXPECT_EQ(Mode(dir_ / "dst" / "data.txt"), 0644);
}

TEST_F(Executor, CopyOfAFileGoesToTheDestinationPathItself) {
    const auto file = dir_.Write("one.txt", "content");
    auto executor = Make();
    executor->CopyDir(file, dir_ / "copy.txt", false, false);
    EXPECT_EQ(Utils::ReadTextFile((dir_ / "copy.txt").string()), "content");
    // A second copy onto the existing file throws with these arguments instead of overwriting it.
    EXPECT_THROW(executor->CopyDir(file, dir_ / "copy.txt", false, false), std::runtime_error);
}

TEST_F(Executor, CopyRetriesEightTimesInSecondStepsAndKeepsTheLastError) {
    support::ScopedVirtualClock clock;
    auto executor = Make();
    const auto missing = dir_ / "no-such-source";
    EXPECT_FALSE(executor->CopyDirWithRetries(missing, dir_ / "dst", true, 8, false));
    // Each of the eight attempts fails and is logged, and the attempt counter reaches 8 once.
    EXPECT_EQ(log_.Count(kChannel, "Copy dir failed: " + missing.string() + " not dir or file"), 8u);
    EXPECT_EQ(log_.Count(kChannel, "CopyDir() attempt: 8."), 1u);
    // The waits add up to 120 s of virtual time, taken in sleeps of at most one second each.
    EXPECT_EQ(clock->Elapsed(), 120s);
    for (const auto step : clock->Requested()) {
        EXPECT_LE(step, 1s);
    }
    // The result keeps the last error text under CopyFilesFailed, marks the task failed and
    // carries the argument as payload.
    EXPECT_EQ(executor->GetExecutionResult()->error.ToString(),
              Err::RemInstInternalError("CopyFilesFailed", missing.string() + " not dir or file", "").ToString());
    EXPECT_EQ(executor->GetExecutionResult()->code, Tmgr::ErrorCode::error);
    EXPECT_EQ(executor->GetExecutionResult()->payload, R"({"a":1})");
}

TEST_F(Executor, CopyRetriesEndOnStopOrCancellation) {
    for (const bool cancel : {false, true}) {
        support::ScopedVirtualClock clock;
        support::LogCapture log;
        auto executor = Make();
        if (cancel) {
            task_->Cancel(Tmgr::AssignedTask::BY_USER);
        } else {
            executor->stop = true;
        }
        // A stop flag or a user cancellation set before the call ends the retries after the first
        // failed attempt, with no wait, and the limit message is still logged.
        EXPECT_FALSE(executor->CopyDirWithRetries(dir_ / "missing", dir_ / "dst", true, 8, false));
        EXPECT_EQ(log.Count(kChannel, "Copy dir failed: "), 1u) << cancel;
        EXPECT_EQ(clock->Elapsed(), 0s) << cancel;
        EXPECT_EQ(log.Count(kChannel, "Limit of retries reached, copying dir failed"), 1u);
    }
}

TEST_F(Executor, NoRetriesMeansNoAttempt) {
    auto executor = Make();
    // Zero retries makes no attempt, yet the error is set, with an empty message.
    EXPECT_FALSE(executor->CopyDirWithRetries(dir_ / "missing", dir_ / "dst", true, 0, false));
    EXPECT_EQ(log_.Count(kChannel, "Copy dir failed"), 0u);
    EXPECT_EQ(executor->GetExecutionResult()->error.ToString(),
              Err::RemInstInternalError("CopyFilesFailed", "", "").ToString());
}

TEST_F(Executor, MissingSourceDirectory) {
    auto executor = Make();
    auto settings = executor->Settings();
    settings.sourceDir = dir_ / "RemoteInstall";
    executor->SetInstallerSettings(settings);
    // The missing directory is reported by its path under SourcePathNotFound; once it exists the
    // check passes and GetSrcPath returns it.
    EXPECT_FALSE(executor->CheckSrcPath());
    EXPECT_EQ(executor->GetExecutionResult()->error.ToString(),
              Err::RemInstInternalError("SourcePathNotFound", (dir_ / "RemoteInstall").string(), "").ToString());
    fs::create_directories(dir_ / "RemoteInstall");
    EXPECT_TRUE(executor->CheckSrcPath());
    EXPECT_EQ(executor->GetSrcPath(), (dir_ / "RemoteInstall").string());
}

// --- The installer's configuration --------------------------------------------------

TEST_F(Executor, ConfigurationFileGoldenTextOwnerOnlyOverAWiderOlderFile) {
    const auto path = dir_.Write("quindle2.cfg", std::string(4000, 'x'));
    ::chmod(path.c_str(), 0644);
    auto executor = Make(R"({"installer_url":"https://dl.example.test/q","nested":{"list":[1,2]}})", -1);
    ASSERT_TRUE(executor->Init());
    ASSERT_TRUE(executor->SaveConfig(path.string()));
    // The older 4000-byte file is replaced whole, so no trailing bytes remain. The endpoint comes
    // from the link during Init, and id -1 is written as given. The argument is embedded as a JSON
    // object, written with four-space indentation and a final newline.
    EXPECT_EQ(Utils::ReadTextFile(path.string()), R"({
    "taskManagerEndpoint": "tm.example.test",
    "fallbackUpstreamToken": "",
    "regToken": "",
    "adDeployment": false,
    "task": {
        "id": -1,
        "type": "UpdateAgent",
        "agentId": "agent-7",
        "tenant": {
            "id": "00000000-0000-0000-0000-000000000000"
        },
        "argument": {
            "installer_url": "https://dl.example.test/q",
            "nested": {
                "list": [
                    1,
                    2
                ]
            }
        }
    }
}
)");
    // The earlier 0644 mode is narrowed to owner read and write.
    EXPECT_EQ(Mode(path), 0600);
}

TEST_F(Executor, ArgumentThatIsNotAnObjectWritesNoConfiguration) {
    for (const std::string argument : {"", "[1]", "not json", "\"text\""}) {
        support::LogCapture log;
        auto executor = Make(argument);
        const auto path = dir_ / "quindle2.cfg";
        // Each non-object argument, the empty one included, fails before the file is opened: no
        // file appears and both the parse error and the preparation failure are logged.
        EXPECT_FALSE(executor->SaveConfig(path.string())) << argument;
        EXPECT_FALSE(fs::exists(path)) << argument;
        EXPECT_EQ(log.Count(kChannel, "Cannot parse argument json: " + argument), 1u) << argument;
        EXPECT_EQ(log.Count(kChannel, "Couldn't prepare quindle2 config."), 1u) << argument;
    }
}

TEST_F(Executor, AFullDiskIsAFailureNotASavedFile) {
    auto executor = Make();
    ASSERT_TRUE(executor->Init());
    // /dev/full accepts the open but fails the write, so the write result itself must be checked;
    // a missing parent directory fails at the open instead.
    EXPECT_FALSE(executor->SaveConfig("/dev/full"));
    EXPECT_EQ(log_.Count(kChannel, "Cannot write file /dev/full: "), 1u);
    EXPECT_FALSE(executor->SaveConfig((dir_ / "no-dir" / "quindle2.cfg").string()));
    EXPECT_EQ(log_.Count(kChannel, "Cannot open file " + (dir_ / "no-dir" / "quindle2.cfg").string()), 1u);
}

TEST_F(Executor, TaskManagerAddress) {
    struct Case {
        const char* address;
        bool fail;
        const char* message;
    };
    // An empty address and a failing link both make Init fail, each with its own message recorded
    // as the task's error.
    for (const Case& c : {Case{"", false, "Agent is not registred"}, Case{"", true, "link down"}}) {
        support::LogCapture log;
        link_.backendAddress = c.address;
        link_.failBackendAddress = c.fail;
        auto executor = Make();
        EXPECT_FALSE(executor->Init());
        EXPECT_EQ(log.Count(kChannel, std::string("Failed to get task manager address: ") + c.message), 1u);
        EXPECT_EQ(executor->GetExecutionResult()->error.ToString(),
                  Err::RemInstInternalError("GetTaskManagerAddressFailed", c.message, "").ToString());
    }
}

// --- Errors as task results ---------------------------------------------------------

struct StatusCase {
    // A start-status text and the task error text it must become.
    const char* name;
    const char* status;
    std::string error;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StartStatusError : public Executor, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StartStatusError, BecomesTheTaskError) {
    auto executor = Make();
    executor->SetStartServiceError(GetParam().status);
    // Setting the start error also marks the task result as an error.
    EXPECT_EQ(executor->GetExecutionResult()->code, Tmgr::ErrorCode::error);
    EXPECT_EQ(executor->GetExecutionResult()->error.ToString(), GetParam().error);
}

std::string LaunchError(const std::string& message) {
    return Err::RemInstLaunchServiceError("", "StartInstallFailed", message, " ", "").ToString();
}

// An empty status gives a fixed message, and a plain code or even an empty object is quoted as
// unexpected. An object carrying domain and code is used verbatim as the error text, extra members
// included.
const StatusCase kStatusCases[] = {
    {"Empty", "",
     LaunchError("Failed to launch service and could not get error code. Please note that machine can't be "
                 "registered without preliminary agent installation.")},
    {"PlainCode", "E42", LaunchError("Failed to launch service with unexpected error code: E42")},
    {"EmptyObject", "{}", LaunchError("Failed to launch service with unexpected error code: {}")},
    {"ErrorObjectTakenUnchanged", R"({"domain":"Quindle2","code":"NoSpace","extra":[1]})",
     R"({"domain":"Quindle2","code":"NoSpace","extra":[1]})"},
};

INSTANTIATE_TEST_SUITE_P(Table, StartStatusError, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Executor, TaskServiceErrors) {
    auto executor = Make();
    struct Case {
        int code;
        const char* message;
        std::string error;
    };
    // Codes 1 and 4 become platform errors with the message as debug text. Codes 2 and -1 become a
    // communication error that carries errMsg only when the message is not empty.
    const Case cases[] = {
        {1, "boom", Err::PlatformInternalError("", "Service is not available", "TaskManager", "boom").ToString()},
        {4, "", Err::PlatformInternalError("", "Service error", "TaskManager", "").ToString()},
        {2, "boom",
         R"({"domain":"YNXAgent","code":"CommunicationError","reason":"CommunicationError","context":{"endpoint":"","serviceName":"TaskManager"},"debug":{"errMsg":"boom"}})"},
        {-1, "",
         R"({"domain":"YNXAgent","code":"CommunicationError","reason":"CommunicationError","context":{"endpoint":"","serviceName":"TaskManager"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(executor->GetTmgrServiceError(c.code, c.message).ToString(), c.error) << c.code;
    }
}

// --- Start and completion -----------------------------------------------------------

TEST_F(Executor, CompletionThatTheServiceRefusesIsOwedUntilItIsTaken) {
    auto executor = Make();
    ops_->acceptCompletion = false;
    ASSERT_TRUE(executor->StartTask());
    executor->SetError(Err::RemInstInternalError("UnexpectedError", "", ""));
    // A refused completion returns false and leaves the task owing its completion; once accepted,
    // one completion holding code "error" and the error name is sent, and further calls return
    // true without sending anything.
    EXPECT_FALSE(executor->TryToCompleteTask());
    EXPECT_TRUE(executor->NeedToCompleteTask());
    EXPECT_EQ(log_.Count(kChannel, "Cannot complete a task"), 1u);

    ops_->acceptCompletion = true;
    EXPECT_TRUE(executor->TryToCompleteTask());
    EXPECT_FALSE(executor->NeedToCompleteTask());
    ASSERT_EQ(ops_->completions.size(), 1u);
    EXPECT_NE(ops_->completions[0].find(R"("code":"error")"), std::string::npos) << ops_->completions[0];
    EXPECT_NE(ops_->completions[0].find("UnexpectedError"), std::string::npos) << ops_->completions[0];

    // Nothing more goes out for a completed task.
    EXPECT_TRUE(executor->TryToCompleteTask());
    EXPECT_EQ(ops_->completions.size(), 1u);
}

TEST_F(Executor, TaskThatCannotBeStartedIsNotCompleted) {
    ops_->acceptStart = false;
    auto executor = Make(R"({})", 5);
    EXPECT_FALSE(executor->StartTask());
    // The task id is appended to the message; a task that never started cannot be completed, so
    // the completion call fails and nothing is sent.
    EXPECT_EQ(log_.Count(kChannel, "Cannot start a task5"), 1u);
    EXPECT_FALSE(executor->TryToCompleteTask());
    EXPECT_TRUE(ops_->completions.empty());
}

// --- The start status ---------------------------------------------------------------

struct PollCase {
    // reads is the number of two-second waits expected before the status is returned.
    const char* name;
    const char* content;  // null: no file
    const char* status;
    int reads;
};

void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class StartStatusPoll : public Executor, public ::testing::WithParamInterface<PollCase> {};

TEST_P(StartStatusPoll, ReadsEveryTwoSecondsUntilTheStatusIsMentioned) {
    const auto& c = GetParam();
    support::ScopedVirtualClock clock;
    const auto path = dir_ / "quindle2.dat";
    if (c.content) {
        dir_.Write("quindle2.dat", c.content);
    }
    auto executor = Make();
    EXPECT_EQ(executor->CheckProcessStatus(path.string()), c.status);
    // Each read costs two seconds of virtual time, taken in sleeps of at most one second; 150
    // reads thus make 300 s.
    EXPECT_EQ(clock->Elapsed(), 2s * c.reads);
    for (const auto step : clock->Requested()) {
        EXPECT_LE(step, 1s);
    }
    // An empty result logs the file text, or nothing after it when there was no file.
    if (std::string(c.status).empty()) {
        EXPECT_EQ(log_.Count(kChannel, std::string("Cannot get code value ") + (c.content ? c.content : "")), 1u);
    }
}

// Polling stops at the first read whose text mentions startStatus: a string value is returned,
// while a number or non-JSON text gives "". Without a mention, or without a file, it gives up
// after 150 reads.
const PollCase kPollCases[] = {
    {"OkAtTheFirstRead", R"({"startStatus":"ok","other":1})", "ok", 1},
    {"ErrorCode", R"({"startStatus":"E42"})", "E42", 1},
    {"NumberEndsTheReadingWithoutAStatus", R"({"startStatus":5})", "", 1},
    {"NeverMentioned", R"({"progress":10})", "", 150},
    {"NoFile", nullptr, "", 150},
    {"NotJsonButMentioned", "startStatus: ok", "", 1},
};

INSTANTIATE_TEST_SUITE_P(Table, StartStatusPoll, ::testing::ValuesIn(kPollCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Executor, StartStatusPollEndsOnStop) {
    support::ScopedVirtualClock clock;
    auto executor = Make();
    int asked = 0;
    // The callback answers true from its sixth call on, so the poll ends within five seconds of
    // virtual time.
    executor->SetStopRequestedCallback([&] { return ++asked > 5; });
    EXPECT_EQ(executor->CheckProcessStatus((dir_ / "quindle2.dat").string()), "");
    EXPECT_LE(clock->Elapsed(), 5s);
}

}  // namespace
