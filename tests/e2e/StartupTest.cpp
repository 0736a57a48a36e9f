/*
 * Starts the agent binary in the sandbox and checks its start-up from outside: help and version
 * output, the single-instance refusal next to parallel update controllers, close-on-exec sockets,
 * warnings on unknown tokens, the working directory, bad option values, a missing TLS settings
 * file, the core-dump limit and the log file's name and header. Each case runs under the AgentE2E
 * fixture with a development agent core on the sandbox loopback. Tests that need a running agent
 * seed a runnable config, wait for its stop-signal wait, then send SIGTERM and expect status 0.
 * Console lines are matched with a regex that allows for their local-time prefix.
 */
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include "AgentE2E.h"

namespace Zembrix::Kzp::Test {
namespace {

namespace fs = boost::filesystem;

// Console lines carry the local time in the "%c" form first.
const boost::regex kTimed(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4} )");

struct HelpCase {
    const char* name;
    std::vector<std::string> args;
};

// Lets gtest show a failing case by its name instead of the raw bytes of the struct.
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

const HelpCase kHelpCases[] = {
    {"NoArguments", {}},
    {"HelpWithOtherOptions", {"--help", "--log-level=1", "-e"}},
    {"ShortHelp", {"-h"}},
};

class Help : public AgentE2E, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(Help, PrintsTheOptionsAndExitsWithoutStarting) {
    const auto result = sandbox_.Run(GetParam().args);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // regex_search, not match: only the header line after the time prefix is pinned, and the
    // option list below it is checked piece by piece.
    EXPECT_TRUE(boost::regex_search(result.out, boost::regex(kTimed.str() + "Agent options:\n")))
        << result.out;
    for (const char* text : {"-h [ --help ]", "produce a help message", "--log-level arg",
                             "print the YNX agent version number", "-e ", "execute as application",
                             "\"bvf-update-controller\""}) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
    // A help run must neither announce the driver nor create the log directory, which shows it
    // stopped before start-up.
    EXPECT_EQ(result.out.find("Driver starts"), std::string::npos);
    EXPECT_FALSE(sandbox_.Exists(kLogDir));
}

INSTANTIATE_TEST_SUITE_P(Cases, Help, ::testing::ValuesIn(kHelpCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
    const char* name;
    std::vector<std::string> args;
    const char* line;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

// The agent case uses --version and the controller case the short -v, so both spellings are
// covered.
const VersionCase kVersionCases[] = {
    {"Agent", {"--version"}, "ynx-agent 0.0.1.3509\n"},
    {"UpdateController", {"-v", "--update-controller"}, "update-controller 0.0.1.3509\n"},
};

class Version : public AgentE2E, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(Version, PrintsUnitAndVersionEvenWhileAnotherInstanceRuns) {
    sandbox_.SeedRunnableConfig();
    sandbox_.SeedConfig("ynx-agent.yaml", kInfoLogging);
    // With a first agent already waiting for its stop signal, the version query must not stop at
    // the already-running check that a second -e run hits.
    auto first = StartRunning();

    const auto result = sandbox_.Run(GetParam().args);
    EXPECT_EQ(result.status, 0);
    // regex_match pins the whole output: one timed line with the unit name and version, nothing
    // more.
    EXPECT_TRUE(boost::regex_match(result.out, boost::regex(kTimed.str() + GetParam().line))) << result.out;

    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Version, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentE2E, SecondAgentIsRefusedWhileUpdateControllersRunSideBySide) {
    sandbox_.SeedRunnableConfig();
    sandbox_.SeedConfig("ynx-agent.yaml", kInfoLogging);
    // Both controllers read this file: on one fixed REST port the second
    // could not listen.
    sandbox_.SeedConfig("update-controller.yaml", std::string(kInfoLogging) + "listen:\n  http: 127.0.0.1:0\n");
    auto first = StartRunning();

    // A second -e run while the first is up is refused with status 1 and a single timed line.
    const auto second = sandbox_.Run({"-e"});
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(boost::regex_match(second.out, boost::regex(kTimed.str() + "application process already running\n")))
        << second.out;

    // Started rather than run, since controllers keep running until signalled.
    auto controllerA = sandbox_.Start({{"-e", "--update-controller"}});
    auto controllerB = sandbox_.Start({{"-e", "--update-controller"}});
    // Both run side by side (their log files may share a name when they start
    // within the same second, so their stop-signal binding shows that they run).
    EXPECT_TRUE(AwaitStopSignalsBound(controllerA.Pid())) << controllerA.Stdout();
    EXPECT_TRUE(AwaitStopSignalsBound(controllerB.Pid())) << controllerB.Stdout();
    EXPECT_EQ(controllerA.Stdout().find("already running"), std::string::npos);
    EXPECT_EQ(controllerB.Stdout().find("already running"), std::string::npos);

    // All three, the agent included, must end normally on SIGTERM.
    for (auto* process : {&first, &controllerA, &controllerB}) {
        process->Signal(SIGTERM);
        EXPECT_EQ(process->Wait(), 0) << process->Stdout();
    }
}

TEST_F(AgentE2E, SingleInstanceSocketIsNotInheritedByLaunchedPrograms) {
    sandbox_.SeedRunnableConfig();
    sandbox_.SeedConfig("ynx-agent.yaml", kInfoLogging);
    auto agent = StartRunning();

    const std::string fdDir = "/proc/" + std::to_string(agent.Pid()) + "/fd";
    int sockets = 0;
    // Walks the agent's fd table and looks only at links reading socket:; an entry whose link
    // cannot be read, such as one closed meanwhile, is skipped.
    for (fs::directory_iterator it(fdDir), end; it != end; ++it) {
        boost::system::error_code ec;
        const std::string target = fs::read_symlink(it->path(), ec).string();
        if (ec || target.rfind("socket:", 0) != 0) {
            continue;
        }
        ++sockets;
        std::ifstream info("/proc/" + std::to_string(agent.Pid()) + "/fdinfo/" + it->path().filename().string());
        std::string key;
        unsigned long flags = 0;
        // fdinfo lists key and value pairs; the flags value is octal, hence std::oct.
        while (info >> key) {
            if (key == "flags:") {
                info >> std::oct >> flags;
                break;
            }
        }
        // 02000000 is O_CLOEXEC in the octal flags fdinfo shows on Linux.
        EXPECT_NE(flags & 02000000, 0u) << "socket fd " << it->path().filename().string() << " lacks O_CLOEXEC";
    }
    // At least one socket must be seen, so the loop cannot pass by finding none.
    EXPECT_GE(sockets, 1);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(AgentE2E, UnrecognisedTokensAreWarnedAboutAndTheStartGoesOn) {
    sandbox_.SeedRunnableConfig();
    sandbox_.SeedConfig("ynx-agent.yaml", kInfoLogging);
    // Tokens around -e show that an unknown option and a stray word are both reported while -e
    // still takes effect.
    auto agent = StartRunning({"--foo", "-e", "bar"});
    const std::string out = agent.Stdout();
    // rfind at position 0 is a prefix check: both warnings, untimed and in argument order, must
    // come before anything else on the console.
    EXPECT_EQ(out.rfind(" warning: unrecognized command line option '--foo'\n"
                        " warning: unrecognized command line option 'bar'\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("Driver starts"), std::string::npos);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(AgentE2E, RelativeWorkingDirIsMadeAbsoluteCreatedAndCurrent) {
    sandbox_.SeedRunnableConfig();
    sandbox_.SeedConfig("ynx-agent.yaml", kInfoLogging);
    sandbox_.WriteFile("/opt/zembrix/start/.keep", "");
    // The second argument is where the agent starts, so rel/work resolves to
    // /opt/zembrix/start/rel/work; writing .keep makes that start directory exist.
    auto agent = sandbox_.Start({{"-e", "--working-dir", "rel/work"}, "/opt/zembrix/start"});
    ASSERT_TRUE(AwaitLog("Waiting for the STOP signal...")) << agent.Stdout();
    EXPECT_TRUE(boost::regex_search(agent.Stdout(),
                                    boost::regex(kTimed.str() + "Working dir: /opt/zembrix/start/rel/work\n")))
        << agent.Stdout();
    // The process's cwd link shows the directory was created and entered, not only printed.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(agent.Pid()) + "/cwd").string(),
              "/opt/zembrix/start/rel/work");
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(AgentE2E, NonIntegerLogLevelEndsWithTheParsersMessage) {
    sandbox_.SeedRunnableConfig();
    const auto result = sandbox_.Run({"-e", "--log-level", "abc"});
    EXPECT_EQ(result.status, 255);
    // The parser's message is the whole output, with no time prefix.
    EXPECT_EQ(result.out, "the argument ('abc') for option '--log-level' is invalid\n");
}

TEST_F(AgentE2E, MissingTlsSettingsFileEndsStartUpAfterTheLogsDirLine) {
    // Nothing is seeded here, so the TLS settings file is absent.
    const auto result = sandbox_.Run({"-e"});
    EXPECT_EQ(result.status, 255);
    // The four start-up lines are timed; the optional path line and the bad file line are not, and
    // follow the Logs dir line directly.
    const boost::regex expected(kTimed.str() + "Driver starts\n" + kTimed.str() +
                                "Working dir: /opt/zembrix/var/ynx-agent\n" + kTimed.str() +
                                "Config dir: /opt/zembrix/etc\n" + kTimed.str() +
                                "Logs dir: /opt/zembrix/var/log/ynx-agent\n"
                                // the probe for the distribution tool prints where it found it
                                "(/\\S+\n)?"
                                "bad file: /opt/zembrix/etc/ynx_tls_config.yaml\n");
    EXPECT_TRUE(boost::regex_match(result.out, expected)) << result.out;
    EXPECT_NE(Logs().find("[error] [OpenSSLConfig] : InitConfigFromFile()"), std::string::npos) << Logs();
    EXPECT_NE(Logs().find("Couldn't read openssl_utils lib config from file\"/opt/zembrix/etc/ynx_tls_config.yaml\". "
                          "Reason: bad file: /opt/zembrix/etc/ynx_tls_config.yaml"),
              std::string::npos)
        << Logs();
}

struct DumpsCase {
    const char* name;
    const char* config;
    // Whether the soft core limit must end up at the hard one.
    bool raised;
};

void PrintTo(const DumpsCase& c, std::ostream* os) { *os << c.name; }

// Only the word yes enables dumps: 1 and a missing key both leave the soft limit at 0.
const DumpsCase kDumpsCases[] = {
    {"Enabled", "dumps:\n  enabled: yes\n", true},
    {"NotABooleanWord", "dumps:\n  enabled: 1\n", false},
    {"Absent", "", false},
};

class Dumps : public AgentE2E, public ::testing::WithParamInterface<DumpsCase> {};

TEST_P(Dumps, EnabledRaisesTheSoftCoreLimitToTheHardOne) {
    sandbox_.SeedRunnableConfig();
    sandbox_.SeedConfig("ynx-agent.yaml", std::string(kInfoLogging) + GetParam().config);
    // A soft core limit of 0 and a hard one of 1 << 20 = 1048576 bytes make any raise visible.
    auto agent = sandbox_.Start({{"-e"}, "/", rlimit{0, 1 << 20}});
    ASSERT_TRUE(AwaitLog("Waiting for the STOP signal...")) << agent.Stdout();
    std::ifstream limits("/proc/" + std::to_string(agent.Pid()) + "/limits");
    std::string line;
    // Skips to the Max core file size row of /proc/<pid>/limits.
    while (std::getline(limits, line) && line.rfind("Max core file size", 0) != 0) {
    }
    boost::smatch m;
    // The first number is the soft limit, the second the hard one; the hard one stays 1048576 in
    // every case.
    ASSERT_TRUE(boost::regex_search(line, m, boost::regex(R"((\d+)\s+(\d+)\s+bytes)"))) << line;
    EXPECT_EQ(m[2].str(), "1048576");
    EXPECT_EQ(m[1].str(), GetParam().raised ? "1048576" : "0");
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dumps, ::testing::ValuesIn(kDumpsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentE2E, LogFileHasThePatternNameAndHeaderAndLogPathChangesNothing) {
    sandbox_.SeedRunnableConfig();
    sandbox_.SeedConfig("ynx-agent.yaml", kInfoLogging);
    // --log-path is accepted but ignored: logs still go to kLogDir and the other directory is
    // never created.
    auto agent = StartRunning({"-e", "--log-path=/opt/zembrix/elsewhere"});
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);

    const auto files = sandbox_.List(kLogDir);
    ASSERT_EQ(files.size(), 1u);
    // The single file's name follows a pattern of eight, six and five digits.
    EXPECT_TRUE(boost::regex_match(files[0], boost::regex(R"(\d{8}_\d{6}_\d{5}\.log)"))) << files[0];
    EXPECT_FALSE(sandbox_.Exists("/opt/zembrix/elsewhere"));
    const std::string log = Logs();
    // The header begins the file, its field names padded to one column.
    EXPECT_EQ(log.rfind("Host name:          ", 0), 0u) << log;
    EXPECT_NE(log.find("Version:            0.0.1.3509\n"), std::string::npos);
    EXPECT_NE(log.find("Current dir:        \"/opt/zembrix/var/ynx-agent\"\n"), std::string::npos) << log;
    // The command line is quoted with a space before the closing quote, and a blank line ends the
    // header.
    EXPECT_NE(log.find(std::string("Command line:       \"") + YNX_AGENT_PATH +
                       " -e --log-path=/opt/zembrix/elsewhere \"\n\n"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
