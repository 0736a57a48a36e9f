// The ynx-devcore executable: options, port and state files, scripts, stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DevCoreClient.h"
#include "qmb/qmb.h"

// Passed to posix_spawn so the spawned core inherits this test process's environment as it stands
// at spawn time.
extern char** environ;

namespace Zembrix::Kzp::Test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the whole file as text; if the file is missing or cannot be opened, nothing is copied
// and the result is an empty string.
std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls (real time) until `done` holds.
template <class Done>
bool Eventually(Done done, std::chrono::milliseconds timeout = 10s) {
    // The condition is checked before the deadline is, so a condition already true returns at
    // once, and one more check always follows the last 20 ms sleep.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class DevCoreProcess : public ::testing::Test {
protected:
    // The directory name holds only the process id, so every test in this binary shares one path;
    // TearDown removes it after each test and SetUp recreates it.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ynx-devcore-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // pid_ is positive only while a spawned child has not been reaped; Stop and the
        // bad-options test set it back to -1 after waitpid, so an already reaped pid is never
        // signalled.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    // argv points into the strings of args, which outlive the posix_spawn call; stdout of the
    // child is truncated into out.txt with mode 0600, while stderr stays shared with the test.
    void Start(std::vector<std::string> args) {
        args.insert(args.begin(), YNX_DEVCORE_PATH);
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (dir_ / "out.txt").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Exit status, or -1 when it did not end in time.
    int Stop(int signal) {
        ::kill(pid_, signal);
        // Polls without blocking every 20 ms for up to 10 s; death by a signal maps to 128 plus
        // its number, so SIGKILL (9) gives 137, and a timeout leaves pid_ set for TearDown to
        // kill.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    fs::path dir_;
    pid_t pid_ = -1;
};

// The script posts a registration 100 ms after start, and the state file must then show both that
// server and the notification made below; the token must never appear in it.
TEST_F(DevCoreProcess, ServesWithItsOptionsRunsTheScriptAndStopsOnSigterm) {
    {
        std::ofstream script(dir_ / "script.json");
        script << R"([{"afterMs": 100, "path": "/control/registration", "body": {"server": "https://127.0.0.1:9443"}}])";
    }
    Start({"--unit", "update-controller", "--agent-id", "agent-7", "--port-file", (dir_ / "port").string(),
           "--state-file", (dir_ / "state.json").string(), "--script", (dir_ / "script.json").string()});
    // The port file only appears once the executable has chosen its port, so its content gives the
    // library its endpoint.
    ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "port"); }));
    const auto port = static_cast<std::uint16_t>(std::stoi(Read(dir_ / "port")));

    // The library reaches it through the port it wrote.
    ScopedQmbEndpoint endpoint("127.0.0.1:" + std::to_string(port));
    qmb_client_t* client = nullptr;
    qmb_error_t* error = qmb_connect_sso(&client);
    ASSERT_EQ(error, nullptr);
    char buffer[64];
    std::size_t needed = 0;
    // The 64-byte buffer is ample for "agent-7", so one call suffices here.
    ASSERT_EQ(qmb_client_get_server_id(client, buffer, sizeof buffer, &needed), nullptr);
    EXPECT_STREQ(buffer, "agent-7");
    ASSERT_EQ(qmb_client_notify_unit_ready(client, "127.0.0.1", 9772), nullptr);
    qmb_error_free(qmb_client_destroy(client));

    // The state file follows the events, and keeps the token out.
    ASSERT_TRUE(Eventually([&] {
        const auto state = Read(dir_ / "state.json");
        return state.find(R"("server":"https://127.0.0.1:9443")") != std::string::npos &&
               state.find(R"("notifications":[{"host":"127.0.0.1","port":9772}])") != std::string::npos;
    })) << Read(dir_ / "state.json");
    const auto state = Read(dir_ / "state.json");
    EXPECT_NE(state.find(R"("unit":"update-controller")"), std::string::npos);
    EXPECT_EQ(state.find("\"token\""), std::string::npos);

    // SIGTERM must end the process with exit status 0, not by the signal, which Stop would report
    // as 143; out.txt is read only afterwards, once the child can write no more.
    EXPECT_EQ(Stop(SIGTERM), 0);
    const auto out = Read(dir_ / "out.txt");
    EXPECT_NE(out.find("registration: backend address https://127.0.0.1:9443"), std::string::npos) << out;
    EXPECT_NE(out.find("unit ready: REST server on 127.0.0.1:9772"), std::string::npos) << out;
}

// Each case must make the process exit on its own with a nonzero status; 70000 lies above the
// largest TCP port, 65535.
TEST_F(DevCoreProcess, BadOptionsAndScriptsEndItWithAnError) {
    {
        std::ofstream script(dir_ / "bad.json");
        script << R"({"not": "an array"})";
    }
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"},
        {"--no-such-option"},
        {"--script", (dir_ / "missing.json").string()},
        {"--script", (dir_ / "bad.json").string()},
    };
    for (const auto& args : cases) {
        Start(args);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        // On a 10 s timeout ended is 0, the assertion stops the test, and pid_ stays set so
        // TearDown kills the child.
        ASSERT_EQ(ended, pid_) << args[0];
        // Cleared before the next Start overwrites pid_, so TearDown never signals a reaped
        // process.
        pid_ = -1;
        // A death by signal fails here rather than counting as an error exit.
        ASSERT_TRUE(WIFEXITED(status)) << args[0];
        EXPECT_NE(WEXITSTATUS(status), 0) << args[0];
    }
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
