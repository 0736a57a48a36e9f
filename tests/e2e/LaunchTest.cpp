#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "AgentE2E.h"
#include "ScopedUmask.h"

namespace Zembrix::Kzp::Test {
namespace {

namespace fs = boost::filesystem;

const char* const kCacheFile = "/resources_cache.json";

class ForegroundStop : public AgentE2E, public ::testing::WithParamInterface<int> {};

TEST_P(ForegroundStop, EndsNormallyWithDriverEndsAndTheStopLine) {
    sandbox_.SeedRunnableConfig();
    sandbox_.SeedConfig("ynx-agent.yaml", kInfoLogging);
    auto agent = StartRunning();
    ASSERT_TRUE(agent.Signal(GetParam()));
    ASSERT_EQ(agent.Wait(), 0) << agent.Stdout() << agent.Stderr();
    const std::string out = agent.Stdout();
    EXPECT_NE(out.find(" Driver ends\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[E]"), std::string::npos) << out;
    const std::string log = Logs();
    EXPECT_EQ(Count(log, "[info] [agent] : stop()"), 1u) << log;
    EXPECT_NE(log.find("Received the STOP signal from user."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, ForegroundStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST_F(AgentE2E, EveryStopSignalIsServedAndTheTeardownRunsOnce) {
    sandbox_.SeedRunnableConfig();
    sandbox_.SeedConfig("ynx-agent.yaml", "logger:\n  global_log_level: trace\ntask_manager:\n  allow_work_without_pm: true\n");
    auto agent = StartRunning();
    agent.Signal(SIGTERM);
    agent.Signal(SIGINT);
    ASSERT_EQ(agent.Wait(), 0);
    const std::string log = Logs();
    // The second signal may come after the run has already returned and the
    // signals went back to their defaults: it then cannot be served, and the
    // run must still have ended normally.
    EXPECT_GE(Count(log, "Received the STOP signal from user."), 1u);
    EXPECT_EQ(Count(log, "The STOP signal was received"), 1u) << log;
}

TEST_F(AgentE2E, DaemonLauncherExitsAtOnceAndTheDaemonStopsCleanly) {
    sandbox_.SeedRunnableConfig();
    sandbox_.SeedConfig("ynx-agent.yaml", "logger:\n  global_log_level: debug\ntask_manager:\n  allow_work_without_pm: true\n");
    const bool hostCacheBefore = fs::exists(kCacheFile);
    // Some argument is needed: without any, the help is printed.
    auto launcher = sandbox_.Start({{"--log-level=1"}});
    ASSERT_EQ(launcher.Wait(), 0) << launcher.Stdout() << launcher.Stderr();
    // The daemon's own console lines go to the null device.
    EXPECT_EQ(launcher.Stdout().find("Driver ends"), std::string::npos);

    const auto daemon = sandbox_.AwaitDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(AwaitLog("Waiting for the STOP signal..."));
    const std::string proc = "/proc/" + std::to_string(*daemon);
    EXPECT_EQ(fs::read_symlink(proc + "/cwd").string(), "/");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/1").string(), "/dev/null");
    // No file the daemon creates without asking for a mode is writable by others.
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line) && line.rfind("Umask:", 0) != 0) {
    }
    EXPECT_EQ(line, "Umask:\t0022");

    ASSERT_EQ(::kill(*daemon, SIGTERM), 0);
    EXPECT_EQ(Sandbox::WaitPid(*daemon, std::chrono::seconds(30)), 0);
    EXPECT_NE(Logs().find("The STOP signal was received"), std::string::npos);
    // The agent-core link keeps its cache in the working directory, which for
    // the daemon is "/": the sandbox's own, not the host's.
    EXPECT_TRUE(sandbox_.Exists(kCacheFile));
    if (!hostCacheBefore) {
        EXPECT_FALSE(fs::exists(kCacheFile)) << "the sandboxed daemon wrote to the host's /";
    }
    // The daemon's records name the daemon, not the launcher that set up logging.
    char pid[16];
    std::snprintf(pid, sizeof pid, "[0x%08x]", static_cast<unsigned>(*daemon));
    const std::string log = Logs();
    const auto stopLine = log.find("Received the STOP signal from user.");
    ASSERT_NE(stopLine, std::string::npos);
    const auto lineStart = log.rfind('\n', stopLine) + 1;
    EXPECT_NE(log.substr(lineStart, stopLine - lineStart).find(pid), std::string::npos)
        << log.substr(lineStart, stopLine - lineStart) << " " << pid;
}

struct ModesCase {
    const char* name;
    bool daemon;
    mode_t inheritedMask;
    const char* runningMask;  // as /proc/<pid>/status shows it
    mode_t directories;       // of the installation's directories
    mode_t logs;              // of the log files and their compressed copies
};

void PrintTo(const ModesCase& c, std::ostream* os) { *os << c.name; }

std::string MaskOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", 6));
        }
    }
    return "no Umask line";
}

class CreatedModes : public AgentE2E, public ::testing::WithParamInterface<ModesCase> {};

// Every file and directory a run leaves under /opt/zembrix/var: the
// installation's directories, the working directory and its files, the log
// files, and the rotated and compressed logs. The agent inherits a mask from
// a careless shell or service manager (empty) or from a careful one (strict):
// it never makes anything writable by others, and it keeps private what a
// strict mask keeps private.
TEST_P(CreatedModes, RunCreatesNothingWritableByOthersAndKeepsAStrictMask) {
    const ModesCase& c = GetParam();
    sandbox_.SeedRunnableConfig();
    // Small files, so that even the info lines of a short run are rotated.
    sandbox_.SeedConfig("ynx-agent.yaml", "logger:\n  global_log_level: info\n  rotation_size: 512\n"
                                          "  compression_active: true\n");
    if (c.daemon) {
        auto launcher = [&] {
            const ScopedUmask inherited(c.inheritedMask);
            // Without any option the program prints its help instead.
            return sandbox_.Start({{"--log-level=2"}});
        }();
        ASSERT_EQ(launcher.Wait(), 0) << launcher.Stdout() << launcher.Stderr();
        const auto daemon = sandbox_.AwaitDaemon();
        ASSERT_TRUE(daemon);
        // The log files come and go while the daemon rotates them: they are
        // read only once it has ended.
        ASSERT_TRUE(AwaitStopSignalsBound(*daemon));
        EXPECT_EQ(MaskOf(*daemon), c.runningMask);
        ASSERT_EQ(::kill(*daemon, SIGTERM), 0);
        // The bound only catches a daemon that does not end: rotating and
        // compressing logs at its stop takes seconds on a loaded machine.
        ASSERT_EQ(Sandbox::WaitPid(*daemon, std::chrono::seconds(75)), 0);
    } else {
        auto agent = [&] {
            const ScopedUmask inherited(c.inheritedMask);
            return sandbox_.Start({{"-e"}});
        }();
        ASSERT_TRUE(AwaitStopSignalsBound(agent.Pid()));
        EXPECT_EQ(MaskOf(agent.Pid()), c.runningMask);
        agent.Signal(SIGTERM);
        ASSERT_EQ(agent.Wait(), 0) << agent.Stdout() << agent.Stderr();
    }

    std::size_t files = 0;
    std::size_t compressed = 0;
    for (const std::string& path : sandbox_.Tree("/opt/zembrix/var")) {
        const auto mode = sandbox_.Mode(path);
        ASSERT_TRUE(mode) << path;
        EXPECT_EQ(*mode & (S_IWGRP | S_IWOTH), 0u) << path << " has mode " << std::oct << (*mode & 07777);
        if (S_ISREG(*mode)) {
            ++files;
            compressed += fs::path(path).extension() == ".gz" ? 1 : 0;
        }
    }
    for (const char* dir : {"/opt/zembrix/var", "/opt/zembrix/var/log", kLogDir, "/opt/zembrix/var/ynx-agent"}) {
        const auto mode = sandbox_.Mode(dir);
        ASSERT_TRUE(mode) << dir;
        EXPECT_EQ(*mode & 07777, c.directories) << dir << " has mode " << std::oct << (*mode & 07777);
    }
    for (const std::string& name : sandbox_.List(kLogDir)) {
        const std::string path = std::string(kLogDir) + "/" + name;
        const auto mode = sandbox_.Mode(path);
        ASSERT_TRUE(mode) << path;
        EXPECT_EQ(*mode & 07777, c.logs) << path << " has mode " << std::oct << (*mode & 07777);
    }
    // The run rotated at least once, so it created files of its own.
    EXPECT_GE(files, 2u);
    EXPECT_GE(compressed, 1u);
}

INSTANTIATE_TEST_SUITE_P(Launches, CreatedModes,
                         ::testing::Values(ModesCase{"DaemonUnderEmptyMask", true, 0, "0022", 0755, 0644},
                                           ModesCase{"ForegroundUnderEmptyMask", false, 0, "0022", 0755, 0644},
                                           ModesCase{"ForegroundUnderStrictMask", false, 077, "0077", 0700, 0600}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Zembrix::Kzp::Test
