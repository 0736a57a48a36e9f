#pragma once
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Sandbox.h"

namespace Zembrix::Kzp::Test {

inline constexpr const char* kLogDir = "/opt/zembrix/var/log/ynx-agent";
// Lets the agent's info lines reach its log, where the tests look for them.
inline constexpr const char* kInfoLogging = "logger:\n  global_log_level: info\n";

class AgentE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandbox_.Unavailable().empty()) {
            GTEST_SKIP() << "sandbox unavailable: " << sandbox_.Unavailable();
        }
    }

    // Every log file of the unit, concatenated in name order.
    std::string Logs(const std::string& dir = kLogDir) const {
        std::string text;
        for (const auto& name : sandbox_.List(dir)) {
            text += sandbox_.ReadFile(dir + "/" + name);
        }
        return text;
    }

    bool AwaitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Logs().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A foreground agent that has reached its wait for the stop signal.
    Sandbox::Process StartRunning(std::vector<std::string> args = {"-e"}) {
        auto process = sandbox_.Start({args});
        EXPECT_TRUE(AwaitLog("Waiting for the STOP signal...")) << process.Stdout() << process.Stderr();
        return process;
    }

    // Whether `pid` has its stop signals bound (SIGINT and SIGTERM caught):
    // from then on a stop signal is served, not fatal.
    static bool AwaitStopSignalsBound(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigCgt:", 0) == 0) {
                    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                    const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
                    if ((caught & wanted) == wanted) {
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    Sandbox sandbox_{YNX_AGENT_PATH};
};

inline std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) {
        ++n;
    }
    return n;
}

}  // namespace Zembrix::Kzp::Test
