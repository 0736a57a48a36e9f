#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include "DevCore.h"
#include "HttpTestServerSocket.h"
#include "Sandbox.h"

namespace Zembrix::Kzp::Test {

inline constexpr const char* kLogDir = "/opt/zembrix/var/log/ynx-agent";
// Lets the agent's info lines reach its log, where the tests look for them.
inline constexpr const char* kInfoLogging = "logger:\n  global_log_level: info\ntask_manager:\n  allow_work_without_pm: true\n";

// Runs `action` on a thread that has joined the sandbox's network namespace:
// sockets it opens live on the sandbox's loopback, where the agent can reach
// them.
template <typename Action>
void InSandboxNetwork(const Sandbox& sandbox, Action action) {
    const std::string ns = sandbox.NamespacePath("net");
    std::exception_ptr failure;
    std::thread joined([&] {
        try {
            const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                throw std::runtime_error("cannot join the network namespace " + ns);
            }
            ::close(fd);
            action();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    joined.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

struct HttpReply {
    unsigned status = 0;
    std::string contentType;
    std::string body;
};

// One GET on a new connection ("Connection: close") from the sandbox's
// loopback; `authorization` is the whole header value, none when empty.
inline HttpReply FetchInSandbox(const Sandbox& sandbox, std::uint16_t port, const std::string& target,
                                const std::string& authorization = {}) {
    std::string raw;
    InSandboxNetwork(sandbox, [&] {
        const int fd = SocketUtil::Connect("127.0.0.1", port);
        if (fd < 0) {
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        }
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!authorization.empty()) {
            request += "Authorization: " + authorization + "\r\n";
        }
        SocketUtil::SendAll(fd, request + "\r\n");
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            raw.append(buffer, static_cast<std::size_t>(n));
        }
        SocketUtil::CloseFd(fd);
    });
    HttpReply reply;
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12 || headEnd == std::string::npos) {
        throw std::runtime_error("not an HTTP reply: " + raw);
    }
    reply.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
    reply.body = raw.substr(headEnd + 4);
    for (std::size_t line = raw.find("\r\n") + 2; line < headEnd;) {
        const std::size_t end = raw.find("\r\n", line);
        std::string field = raw.substr(line, end - line);
        line = end + 2;
        std::string name = field.substr(0, field.find(':'));
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (name == "content-type") {
            const std::size_t value = field.find_first_not_of(' ', name.size() + 1);
            reply.contentType = value == std::string::npos ? std::string() : field.substr(value);
        }
    }
    return reply;
}

// Marks this process's listening sockets on `ports` close-on-exec. The
// sockets of the transport are inheritable, so every agent started from here
// would keep a copy of the development agent core's listeners open, and the
// core could not bind its port again after going down.
inline void KeepListenersFromChildren(const std::vector<std::uint16_t>& ports) {
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t optionLength = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) != 0 || listening == 0) {
            continue;
        }
        for (const std::uint16_t port : ports) {
            if (ntohs(address.sin_port) == port) {
                ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
            }
        }
    }
}

class AgentE2E : public ::testing::Test {
protected:
    explicit AgentE2E(Sandbox::Pids pids = Sandbox::Pids::Shared) : sandbox_(YNX_AGENT_PATH, pids) {}

    void SetUp() override {
        if (!sandbox_.Unavailable().empty()) {
            GTEST_SKIP() << "sandbox unavailable: " << sandbox_.Unavailable();
        }
        // Every agent of the test talks to a development agent core on the
        // sandbox's loopback, registered unless a test says otherwise.
        InSandboxNetwork(sandbox_, [&] { devCore_ = std::make_unique<DevCore>(DevCore::Options::Registered()); });
        KeepListenersFromChildren({devCore_->LibraryPort(), devCore_->ApiPort()});
        ::setenv("QMB_ENDPOINT", devCore_->Endpoint().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("QMB_ENDPOINT"); }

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

    Sandbox sandbox_;
    std::unique_ptr<DevCore> devCore_;
};

inline std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) {
        ++n;
    }
    return n;
}

}  // namespace Zembrix::Kzp::Test
