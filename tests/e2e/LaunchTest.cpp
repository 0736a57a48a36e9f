#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "AgentE2E.h"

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

// Every file and directory a daemon run leaves under /opt/zembrix/var: the
// working directory, the log files, and the rotated and compressed logs that
// only the daemon itself creates.
TEST_F(AgentE2E, DaemonRunCreatesNothingWritableByOthers) {
    sandbox_.SeedRunnableConfig();
    sandbox_.SeedConfig("ynx-agent.yaml",
                        "logger:\n  global_log_level: trace\n  rotation_size: 512\n  compression_active: true\n");
    auto launcher = sandbox_.Start({{"--log-level=0"}});
    ASSERT_EQ(launcher.Wait(), 0) << launcher.Stdout() << launcher.Stderr();
    const auto daemon = sandbox_.AwaitDaemon();
    ASSERT_TRUE(daemon);
    // The log files come and go while the daemon rotates them: they are read
    // only once it has ended.
    ASSERT_TRUE(AwaitStopSignalsBound(*daemon));
    ASSERT_EQ(::kill(*daemon, SIGTERM), 0);
    // At trace level every few records rotate and compress a file, so the
    // teardown's lines alone take many seconds on a loaded machine under the
    // sanitizers: the bound only catches a daemon that does not end.
    ASSERT_EQ(Sandbox::WaitPid(*daemon, std::chrono::seconds(75)), 0);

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
    // The run rotated at least once, so the daemon created files of its own.
    EXPECT_GE(files, 2u);
    EXPECT_GE(compressed, 1u);
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
