#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zembrix::Kzp::Test {

// Private mount and network namespaces for running the agent's executable:
// a tmpfs over /opt/zembrix, /var/lib/Zembrix and /usr/lib/Zembrix (so every
// test has its own installation tree, its own single-instance lock and its
// own installer sources), only loopback up. The host's service manager and
// system bus are hidden, so nothing started in the sandbox can have the host
// run a program for it. Its "/" is its own too (a tmpfs that shows the
// host's entries through bind mounts): a daemon's working directory is "/",
// and what it writes there stays in the sandbox.
// A helper process holds the namespaces for the sandbox's lifetime; every
// process started here joins them, and the test reaches the sandbox's files
// from outside through the helper's root (/proc/<pid>/root).
//
// Needs root (CAP_SYS_ADMIN). When it cannot be set up, Unavailable() says
// why, and tests skip with that reason.
class Sandbox {
public:
    class Process;

    // Whether the sandbox has process ids of its own. With Own, its processes
    // see only each other in /proc (the agent finds a running installer by
    // its name, which would otherwise match every other test's installer);
    // a process left behind by one it started is adopted by the sandbox's
    // own init, not by this test process, so AwaitDaemon finds nothing.
    enum class Pids { Shared, Own };

    struct Options {
        Options(std::vector<std::string> args = {}, std::string cwd = "/", std::optional<rlimit> coreLimit = {})
            : args(std::move(args)), cwd(std::move(cwd)), coreLimit(coreLimit) {}

        std::vector<std::string> args;  // without the program itself
        std::string cwd;                // inside the sandbox
        // Soft and hard core-file limits to start with.
        std::optional<rlimit> coreLimit;
    };

    // Runs `executable` (a path valid inside and outside the sandbox).
    explicit Sandbox(std::string executable, Pids pids = Pids::Shared);
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    // Kills whatever still runs and drops the namespaces.
    ~Sandbox();

    // Empty when the sandbox works.
    const std::string& Unavailable() const noexcept { return unavailable_; }

    // Files of the sandbox, named by their paths inside it. The sandbox hands
    // out no host path for them: a library that resolves symbolic links
    // (SQLite does) would follow the way in to the host's "/" and open the
    // host's file of that name, or none.
    // Creates the parent directories.
    void WriteFile(const std::string& inside, const std::string& content) const;
    std::string ReadFile(const std::string& inside) const;
    // Copies a host file in (creating the parent directories) with `mode`.
    void CopyIn(const std::string& hostFile, const std::string& inside, mode_t mode) const;
    // Copies a sandbox file out to a host path; false when it does not exist.
    bool CopyOut(const std::string& inside, const std::string& hostFile) const;
    bool Exists(const std::string& inside) const;
    // Names of the entries of a directory, sorted.
    std::vector<std::string> List(const std::string& inside) const;
    // The mode (type and permissions) of a file, not following a final link.
    std::optional<mode_t> Mode(const std::string& inside) const;
    // Every path below a directory (recursively, not following links), sorted.
    std::vector<std::string> Tree(const std::string& inside) const;
    // One of the sandbox's namespaces ("net", "mnt"), for setns.
    std::string NamespacePath(const std::string& kind) const;

    // Files of the configuration directory /opt/zembrix/etc.
    void SeedConfig(const std::string& name, const std::string& content) const;
    // The TLS settings file and the component-feature map without which the
    // agent does not start.
    void SeedRunnableConfig() const;

    Process Start(const Options& options);

    struct Result {
        std::optional<int> status;  // nullopt: did not end in time (then killed)
        std::string out;
        std::string err;
    };
    // Starts and waits for the end.
    Result Run(const std::vector<std::string>& args,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The daemon left by a daemon launch: a process adopted by this test
    // process (a child subreaper) that is not a session leader. Reaps the
    // intermediate processes it meets.
    std::optional<pid_t> AwaitDaemon(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Exit status (0..255), or 128 + signal; nullopt when `pid` did not end in time.
    static std::optional<int> WaitPid(pid_t pid, std::chrono::milliseconds timeout);

private:
    // The way in from outside: only for plain system calls, made here.
    std::string HostPath(const std::string& inside) const;

    std::string executable_;
    Pids pids_;
    std::string unavailable_;
    std::string scratch_;
    pid_t holder_ = -1;
    int holdFd_ = -1;
    std::vector<pid_t> started_;
};

// A process started in the sandbox with its standard output and error captured.
class Sandbox::Process {
public:
    Process(pid_t pid, int outFd, int errFd) : pid_(pid), outFd_(outFd), errFd_(errFd) {}
    Process(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t Pid() const noexcept { return pid_; }
    bool Signal(int signal) const;
    std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string Stdout() const;
    std::string Stderr() const;
    // Polls standard output (real time) until it holds `text`.
    bool AwaitStdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    pid_t pid_;
    int outFd_;
    int errFd_;
    std::optional<int> status_;
};

}  // namespace Zembrix::Kzp::Test
