#include "common/UnixUtils.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"

using namespace Zembrix::Kzp;
namespace KzpTest = Zembrix::Kzp::Test;
namespace fs = boost::filesystem;

namespace {

// Puts stand-in programs first on PATH for the scope of a test.
class StandInCommands {
public:
    StandInCommands() {
        fs::create_directories(dir);
        const char* path = std::getenv("PATH");
        oldPath = path ? path : "";
        ::setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
    }
    ~StandInCommands() {
        ::setenv("PATH", oldPath.c_str(), 1);
        fs::remove_all(dir);
    }
    void Add(const std::string& name, const std::string& body) {
        const fs::path file = dir / name;
        std::ofstream(file.string()) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(file, fs::owner_all | fs::group_read | fs::group_exe);
    }

private:
    fs::path dir = fs::temp_directory_path() / fs::unique_path("ynx-bin-%%%%-%%%%");
    std::string oldPath;
};

const char* const unameStandIn = R"(case "$1" in
  -s) echo Linux ;;
  -r) echo 6.1.0-test ;;
  -v) printf '#1 SMP Debian 6.1\nsecond line\n' ;;
esac)";

TEST(OSInfo, DistributionToolValues) {
    const struct {
        std::string lsbOutput;
        std::string version;
    } cases[] = {
        {"Distributor ID:\tUbuntu\nDescription:\tUbuntu 20.04 LTS\nRelease:\t20.04\nCodename:\tfocal\n",
         "Ubuntu 20.04 (focal)"},
        {"Distributor ID:\tDebian\nRelease:\tn/a\nCodename:\tn/a\n", "Debian n/a (n/a)"},
        {"Distributor ID:\tX\nCodename:\n", "X  ()"},
        {"Distributor ID: A:B \nRelease: 1\r\n", "A 1 ()"},  // cut at the second colon; trimmed
    };
    for (const auto& c : cases) {
        StandInCommands commands;
        commands.Add("which", "exit 0");
        commands.Add("lsb_release", "[ \"$1\" = -a ] || exit 3\nprintf '" + c.lsbOutput + "'");
        commands.Add("uname", unameStandIn);
        KzpTest::LogCapture log;
        OSInfo info;
        info.Init();
        EXPECT_EQ(info.GetVersion(), c.version);
        EXPECT_FALSE(info.architecture.empty());
        EXPECT_FALSE(log.Contains("failed")) << log.AllText();
    }
}

TEST(OSInfo, FallsBackToKernelNamesWithoutTheDistributionTool) {
    StandInCommands commands;
    commands.Add("which", "exit 1");
    commands.Add("lsb_release", "echo 'Distributor ID: wrong'");
    commands.Add("uname", unameStandIn);
    KzpTest::LogCapture log;
    OSInfo info;
    info.Init();
    EXPECT_EQ(info.GetVersion(), "Linux 6.1.0-test (#1 SMP Debian 6.1)");
    EXPECT_TRUE(log.Has("UnixUtils", fatal, "A command 'lsb_release -a' failed")) << log.AllText();
    EXPECT_FALSE(info.architecture.empty());
}

TEST(OSInfo, ProbeEndedBySignalAlsoFallsBack) {
    StandInCommands commands;
    commands.Add("which", "kill -TERM $$");
    commands.Add("uname", unameStandIn);
    OSInfo info;
    info.Init();
    EXPECT_EQ(info.name, "Linux");
}

TEST(OSInfo, InstanceIsGatheredOnce) {
    const OSInfo& first = OSInfo::Instance();
    EXPECT_EQ(&first, &OSInfo::Instance());
    EXPECT_FALSE(first.architecture.empty());
}

TEST(UnixUtils, SystemUpTimeAndNames) {
    const std::int64_t upTime = Utils::GetSystemUpTime();
    EXPECT_GT(upTime, 0);
    std::ifstream proc("/proc/uptime");
    double seconds = 0;
    if (proc >> seconds) {
        EXPECT_NEAR(static_cast<double>(upTime) / 1000.0, seconds, 5.0);
    }
    EXPECT_FALSE(GetProcUserName().empty());
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(GetComputerDnsName(), host);
    EXPECT_FALSE(IsInternetAvailablePlatformSpecific());
    try {
        FetchAllPidsByName("x");
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Not implemented");
    }
}

TEST(UnixUtils, SleepStubsWarn) {
    KzpTest::LogCapture log;
    AllowSystemSleep();
    DenySystemSleep();
    EXPECT_EQ(log.Count("UnixUtils", warning, "Not implemented."), 2u) << log.AllText();
}

// A child whose command line holds `marker` as one argument.
class MarkedProcess {
public:
    explicit MarkedProcess(const std::string& marker) {
        pid = ::fork();
        if (pid == 0) {
            // Its own process group, so the sleep it starts ends with it.
            ::setpgid(0, 0);
            // "; :" keeps the shell from replacing itself with sleep.
            ::execl("/bin/sh", "sh", "-c", "sleep 30; :", marker.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~MarkedProcess() {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid;
};

TEST(FetchPidByName, FindsAProcessByAPatternWithSpacesAndQuotes) {
    const std::string marker = "ynx marker 'a b' \"c\" " + std::to_string(::getpid());
    MarkedProcess process(marker);
    // The child needs a moment to exec; pgrep sees it only afterwards.
    int found = 0;
    for (int i = 0; i < 1000 && found == 0; ++i) {
        found = FetchPidByName(marker);
        if (found == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(found, process.pid);
}

TEST(FetchPidByName, NoMatchAndPatternsThatLookLikeOptions) {
    KzpTest::LogCapture log;
    EXPECT_EQ(FetchPidByName("ynx-no-such-process-" + std::to_string(::getpid())), 0);
    EXPECT_TRUE(log.Has("UnixUtils", debug, "wait ec [0], wait exit message [Success], exit code [1].")) << log.AllText();
    EXPECT_EQ(FetchPidByName("-x nothing " + std::to_string(::getpid())), 0);
    EXPECT_FALSE(log.Contains("Failed to get PID")) << log.AllText();
}

TEST(FetchPidByName, MissingPgrepIsLoggedAsAnError) {
    StandInCommands commands;
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", "/nonexistent-ynx", 1);
    KzpTest::LogCapture log;
    EXPECT_EQ(FetchPidByName("anything"), 0);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(log.Has("UnixUtils", error, "Failed to get PID by name anything. ")) << log.AllText();
}

}  // namespace
