/*
 * Starts the installer as a detached process and follows it until it ends. StartUpdate waits out
 * an earlier run under the caller's mutex, prepares the location and saves the config while
 * holding that mutex, then copies the installer, sets aside an old status file and has the
 * executor start the process. StartProcess writes a launch script and runs it through systemd-run
 * when that tool is found, falling back to running the script directly. RunCommand forks and execs
 * helpers with a fixed environment and a pipe that reports exec failures. WaitUpdateFinish polls
 * until the installer is gone and, if the task is not completed, builds its result from the last
 * update result.
 */
#include "update/InstallerLaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include <boost/filesystem/operations.hpp>

#include "common/FileUtils.h"
#include "common/UnixUtils.h"
#include "common/WaitClock.h"
#include "configuration/Layout.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "tasks/ExecutionResult.h"
#include "update/LastUpdateResultProvider.h"

namespace Zembrix::Kzp::RemInst {

namespace fs = boost::filesystem;

namespace {

const char* const kChannel = "UpdateExecutor";
const char* const kLaunchScriptName = "quindle2.sh";
const char* const kSetAsideSuffix = ".previous";
// Attempt count passed to the executor's copy of the installer directory.
constexpr int kCopyRetries = 8;

// The environment of every helper the launch starts: nothing of the agent's
// own environment but the locale and the time zone, so neither a proxy
// password nor a PATH or loader setting of the agent's caller reaches it.
std::vector<std::string> ChildEnvironment() {
    // PATH is fixed; only LANG, LC_ALL and TZ are copied, and only when set.
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* name : {"LANG", "LC_ALL", "TZ"}) {
        if (const char* value = std::getenv(name)) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    return env;
}

// A copy of `fd` at 10 or above, close-on-exec, so that the child's dup2 of
// its standard streams can never clobber it.
int HighFd(int fd) {
    // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above 10. The original is closed in
    // every case, and errno is saved first because close may change it.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    const int saved = errno;
    ::close(fd);
    if (high < 0) {
        throw std::system_error(saved, std::generic_category(), "fcntl(F_DUPFD_CLOEXEC) failed");
    }
    return high;
}

// Both ends are close-on-exec and at 10 or above. CloseRead and CloseWrite set the end to -1, so
// calling them again, or from the destructor, does nothing.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // O_CLOEXEC is set at creation, so a process another thread starts never inherits these
        // ends.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe(2) failed");
        }
        read = HighFd(fds[0]);
        write = HighFd(fds[1]);
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void CloseWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// Only async-signal-safe calls: the agent has many threads.
[[noreturn]] void ExecChild(const char* program, char* const* argv, char* const* envp, int devNull, int out,
                            int errorReport, long maxFd) {
    ::setsid();
    // The child starts in its own session with no blocked signals and default handlers, since fork
    // copies the forking thread's mask and exec keeps ignored dispositions.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    // dup2 clears close-on-exec on its target, so it is set again on fd 3. A successful exec then
    // closes fd 3, which the parent reads as end of file, meaning success. On a dup2 or fcntl
    // failure the child writes its errno there and exits with 127.
    if (::dup2(devNull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::dup2(errorReport, 3) < 0 ||
        ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) {
        const int err = errno;
        (void)!::write(errorReport, &err, sizeof err);
        ::_exit(127);
    }
    // Nothing of the agent's but the three streams: its listener and its
    // single-instance socket stay with it.
    if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
        // When close_range fails, for example on a kernel without it, every descriptor up to maxFd
        // is closed one by one.
        for (long fd = 4; fd < maxFd; ++fd) {
            ::close(static_cast<int>(fd));
        }
    }
    ::execve(program, argv, envp);
    // execve returns only on failure; its errno goes to the parent through fd 3.
    const int err = errno;
    (void)!::write(3, &err, sizeof err);
    ::_exit(127);
}

}  // namespace

std::string FindUtil(const std::string& name) {
    // Lookup starts from fixed system directories and adds only absolute PATH entries. Because a
    // std::set is iterated in sorted order, "/bin" is tried before "/sbin" and "/usr/bin",
    // whatever the PATH order.
    std::set<std::string> dirs{"/sbin", "/usr/sbin", "/usr/local/sbin", "/bin", "/usr/bin", "/usr/local/bin",
                               "/lib/udev"};
    const char* path = std::getenv("PATH");
    KZP_LOG(kChannel, debug) << "PATH: " << (path ? path : "");
    if (path) {
        const std::string text(path);
        std::size_t begin = 0;
        // Using <= lets a trailing colon produce a final empty entry, which is skipped. For
        // example, "/opt/x::bin:" adds only "/opt/x", and the loop ends when begin passes the
        // text's end.
        while (begin <= text.size()) {
            const std::size_t end = std::min(text.find(':', begin), text.size());
            const std::string dir = text.substr(begin, end - begin);
            // An empty or relative entry would make the lookup depend on the
            // current directory.
            if (!dir.empty() && dir.front() == '/') {
                dirs.insert(dir);
            }
            begin = end + 1;
        }
    }
    for (const auto& dir : dirs) {
        KZP_LOG(kChannel, debug) << dir;
    }
    for (const auto& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        struct stat info {};
        // A candidate must be a regular file that access reports as executable; otherwise the
        // search goes on, and it returns empty when nothing matches.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            KZP_LOG(kChannel, debug) << "Found path: " << candidate;
            return candidate;
        }
    }
    KZP_LOG(kChannel, debug) << name << " is not found.";
    return {};
}

bool RunCommand(const std::string& program, const std::vector<std::string>& args, std::string& output) {
    Pipe out;
    Pipe errorReport;
    KZP_LOG(kChannel, debug) << "Command: " << program;
    KZP_LOG(kChannel, debug) << "Arguments:";
    for (const auto& arg : args) {
        KZP_LOG(kChannel, debug) << arg;
    }

    // argv, envp, /dev/null and maxFd are all prepared before fork, because the child of a
    // multi-threaded process may only make async-signal-safe calls. The char pointers point into
    // argvText and envText, which outlive the child's use of them.
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = ChildEnvironment();
    std::vector<char*> envp;
    for (auto& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const int rawNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (rawNull < 0) {
        throw std::system_error(errno, std::generic_category(), "open(/dev/null) failed");
    }
    const int devNull = HighFd(rawNull);
    long maxFd = ::sysconf(_SC_OPEN_MAX);
    // An unlimited (-1) or very large limit is capped at 65536 to bound the fallback close loop in
    // the child.
    if (maxFd < 0 || maxFd > 65536) maxFd = 65536;

    const pid_t pid = ::fork();
    if (pid == 0) {
        ExecChild(program.c_str(), argv.data(), envp.data(), devNull, out.write, errorReport.write, maxFd);
    }
    // errno is read at once, before the close calls below can change it.
    const int forkError = errno;
    ::close(devNull);
    // The parent's write ends must be closed, or the reads below would never see end of file.
    out.CloseWrite();
    errorReport.CloseWrite();
    if (pid < 0) {
        throw std::system_error(forkError, std::generic_category(), "fork(2) failed");
    }

    int childError = 0;
    ssize_t got;
    do {
        // Zero bytes means the exec succeeded. A full int is the child's errno from a failed dup2
        // or exec.
        got = ::read(errorReport.read, &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);

    std::string text;
    char buffer[4096];
    while (true) {
        // Reads until end of file, that is, until every holder of the pipe's write end has closed
        // it; a read interrupted by a signal is retried.
        const ssize_t n = ::read(out.read, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    const std::error_code waitError = waited < 0 ? std::error_code(errno, std::generic_category()) : std::error_code();

    // This throw comes only after waitpid, so a child whose exec failed has already been reaped.
    if (got == static_cast<ssize_t>(sizeof childError)) {
        throw std::system_error(childError, std::generic_category(), "Failed to start " + program);
    }

    // Success returns true and leaves output untouched.
    if (!waitError && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    // This is the exit status, the signal number for a killed child, or -1 otherwise.
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    KZP_LOG(kChannel, debug) << "wait ec [" << waitError.value() << "], wait exit message [" << waitError.message()
                             << "], exit code [" << exitCode << "].";
    std::size_t begin = 0;
    // Output is appended, not replaced, and each line ends in '\n'. For example, "a\nb" becomes
    // "a\nb\n", while "a\n" stays "a\n".
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        output.append(text, begin, end - begin);
        output += '\n';
        begin = end + 1;
    }
    KZP_LOG(kChannel, debug) << "Output: " << output;
    return false;
}

bool StartQuindleSystemd(const std::string& systemdRun, const std::string& scriptPath) {
    // Output of the systemd-run call is discarded; only success counts.
    std::string dropped;
    // bash reads its -c argument as a command line: the path goes in quoted.
    return RunCommand(systemdRun, {"--no-ask-password", "/bin/bash", "-c", ShellQuote(scriptPath)}, dropped);
}

bool StartQuindleDirect(const std::string& program, const std::vector<std::string>& args, std::string& output) {
    return RunCommand(program, args, output);
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Inside single quotes nothing is special except the quote itself, which becomes '\''.
            // For example, it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string MakeLaunchScript(LaunchScriptKind kind, const std::string& location, const std::string& ldLibraryPath) {
    // An empty element means the current directory to the loader: none is
    // passed on, neither for an unset variable nor from inside its value.
    std::string libraryPath = ShellQuote(location);
    // Example: location /opt/q with "/a::/b:" gives '/opt/q':'/a':'/b', with the location always
    // first.
    std::size_t begin = 0;
    while (begin < ldLibraryPath.size()) {
        std::size_t end = ldLibraryPath.find(':', begin);
        if (end == std::string::npos) end = ldLibraryPath.size();
        if (end > begin) {
            libraryPath += ":" + ShellQuote(ldLibraryPath.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    const std::string installer = ShellQuote(location + "/quindle2");
    std::string script = "#!/bin/sh\nexport LD_LIBRARY_PATH=" + libraryPath + "\n";
    if (kind == LaunchScriptKind::Systemd) {
        // In the systemd form the script runs the installer in the foreground with its streams
        // going to /dev/null.
        script += installer + " -e >/dev/null 2>&1";
    } else {
        // In the direct form the installer starts inside nested background subshells that end at
        // once, so the script returns while the installer keeps running. Its streams go to
        // /dev/null, so it does not hold RunCommand's output pipe open.
        script += "(\n  (\n    " + installer + " -e >/dev/null 2>&1 &\n  ) &\n) &\n";
    }
    return script;
}

InstallerLaunch::InstallerLaunch(BaseExecutor& executor, Hooks hooks) : executor_(executor), hooks_(std::move(hooks)) {}

// The installer counts as running while a process matches the settings' process pattern.
bool InstallerLaunch::InstallerRuns() const { return FetchPidByName(executor_.Settings().processPattern) != 0; }

bool InstallerLaunch::WaitForPreviousRun(std::mutex& mutex, std::unique_lock<std::mutex>& lock) {
    const auto& settings = executor_.Settings();
    const fs::path config = settings.ConfigFile();
    auto& clock = WaitClock::Get();
    const auto start = clock.Now();
    boost::system::error_code ec;
    // Both conditions are needed: a config file with no running installer, or a running installer
    // with no config file, does not cause a wait. An error from exists reads as absent.
    while (fs::exists(config, ec) && InstallerRuns()) {
        // Other executors may look in the meantime; the state is checked
        // again under the lock below.
        lock.unlock();
        // A stop or the previousRunLimit ends the wait; the state is then checked once more under
        // the lock.
        const bool goOn = executor_.PauseUnlessStopped(settings.previousRunPause);
        lock = std::unique_lock<std::mutex>(mutex);
        if (!goOn || clock.Now() - start > settings.previousRunLimit) {
            break;
        }
    }
    if (fs::exists(config, ec) && InstallerRuns()) {
        KZP_LOG(kChannel, error) << "Config file exists already: " << config.string();
        // A run still present after the wait fails the start with the "initiated already" error.
        executor_.SetError(Err::RemInstProcessInitiatedAlready(executor_.GetErrorResource(), ""));
        return false;
    }
    return true;
}

// A status file left by an earlier run would read as this run's start; it is
// moved aside (not deleted, it may help to explain that run).
bool InstallerLaunch::SetAsideOldStatus() {
    const fs::path dataFile = executor_.Settings().DataFile();
    const std::string aside = dataFile.string() + kSetAsideSuffix;
    // rename replaces an earlier ".previous" file. ENOENT means there is no old status file, which
    // is fine.
    if (::rename(dataFile.c_str(), aside.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    const std::string message = "Cannot move aside " + dataFile.string() + ": " + std::strerror(errno);
    KZP_LOG(kChannel, error) << message;
    executor_.SetError(Err::RemInstInternalError(ErrorName(Error::StartInstallFailed), message, ""));
    return false;
}

bool InstallerLaunch::StartUpdate(std::mutex& mutex) {
    ScopeTracer tracer(debug, "StartUpdate()", kChannel);
    const auto& settings = executor_.Settings();
    const std::string configPath = settings.ConfigFile().string();
    // The lock covers the wait, directory setup and config save, so the config file appears before
    // other executors can check for it. It is released before the slower copy.
    std::unique_lock<std::mutex> lock(mutex);
    if (!WaitForPreviousRun(mutex, lock)) {
        return false;
    }
    boost::system::error_code ec;
    bool created = false;
    // A failure to create the directory is only logged; the steps after it fail on their own.
    if (!fs::exists(settings.location, ec)) {
        try {
            CreateDirs(settings.location.string());
            // Records whether this call created the location, so that a failed start removes only
            // a directory it made.
            created = true;
        } catch (const fs::filesystem_error& e) {
            KZP_LOG(kChannel, error) << "Cannot create " << settings.location.string() << ": " << e.code().message();
        }
    }
    // A code of its own: permissions() leaves it untouched on success, and the
    // "not found" of the check above would read as its failure.
    boost::system::error_code modeError;
    fs::permissions(settings.location, fs::perms::owner_all, modeError);
    if (modeError) {
        KZP_LOG(kChannel, error) << "Cannot set the mode of " << settings.location.string() << ": "
                                 << modeError.message();
    }
    if (!executor_.SaveConfig(configPath)) {
        executor_.SetError(Err::RemInstInternalError(ErrorName(Error::SaveConfigFailed), configPath, ""));
        return false;
    }
    lock.unlock();

    if (!executor_.CopyDirWithRetries(executor_.GetSrcPath(), settings.location, true, kCopyRetries, false)) {
        return false;
    }
    const std::string installer = (settings.location / g_serviceName).string();
    KZP_LOG(kChannel, info) << "Installer copied from " << executor_.GetSrcPath() << " to " << installer;
    if (!SetAsideOldStatus()) {
        return false;
    }
    if (!executor_.StartProcess()) {
        if (created) {
            Utils::RemoveDir(settings.location.string());
        }
        return false;
    }
    KZP_LOG(kChannel, info) << "Installer launched: " << installer;
    // Reads the start status the installer writes to the data file; "ok" means it started.
    const std::string status = executor_.CheckProcessStatus(settings.DataFile().string());
    if (status.empty() && executor_.IsStopRequested()) {
        // The installer is on its own now: the task stays started, as after
        // a stop during the wait for its end, and the next start collects
        // its result.
        return true;
    }
    if (status != "ok") {
        // Any other status, including an empty one without a stop request, fails the start with
        // that status.
        executor_.SetStartServiceError(status);
        return false;
    }
    return true;
}

bool InstallerLaunch::WriteScript(const std::string& path, const std::string& content) {
    try {
        std::ofstream file;
        // With these exception flags, a failed open, write, flush or close all land in the catch
        // below.
        file.exceptions(std::ios::failbit | std::ios::badbit);
        file.open(path, std::ios::out | std::ios::trunc);
        file << content << '\n';
        file.flush();
        file.close();
    } catch (const std::ios_base::failure& e) {
        KZP_LOG(kChannel, error) << "Cannot write to file " << path << ": " << e.what();
        return false;
    }
    // The script must be executable: it is run by path through bash or execve.
    if (::chmod(path.c_str(), 0755) != 0) {
        KZP_LOG(kChannel, error) << "Cannot set execute permission on file " << path << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

bool InstallerLaunch::StartProcess() {
    ScopeTracer tracer(debug, "StartProcess()", kChannel);
    const auto& settings = executor_.Settings();
    try {
        const char* value = std::getenv("LD_LIBRARY_PATH");
        const std::string ldLibraryPath = value ? value : "";
        KZP_LOG(kChannel, debug) << "LD_LIBRARY_PATH: " << ldLibraryPath;
        const std::string location = settings.location.string();
        const std::string script = settings.LaunchScript().string();
        // The systemd form is tried first. A missing systemd-run, or a failing one, falls back to
        // the direct form without setting an error.
        if (!WriteScript(script, MakeLaunchScript(LaunchScriptKind::Systemd, location, ldLibraryPath))) {
            return false;
        }
        const std::string systemdRun = FindUtil(settings.systemdRun);
        if (!systemdRun.empty() && StartQuindleSystemd(systemdRun, script)) {
            return true;
        }
        boost::system::error_code ec;
        // The systemd script is removed before the direct form is written in its place; a removal
        // error is ignored.
        fs::remove(script, ec);
        if (!WriteScript(script, MakeLaunchScript(LaunchScriptKind::Direct, location, ldLibraryPath))) {
            return false;
        }
        std::string output;
        // The script runs with no arguments, so execve uses its "#!/bin/sh" line.
        if (!StartQuindleDirect(script, {}, output)) {
            throw std::runtime_error(std::string("Failed to start ") + kLaunchScriptName + ": " + output);
        }
        return true;
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, fatal) << e.what();
        executor_.SetError(
            Err::RemInstLaunchServiceError(executor_.GetErrorResource(), "", e.what(), g_userGuideLinkSolution, ""));
        return false;
    }
}

void InstallerLaunch::WaitUpdateFinish() {
    ScopeTracer tracer(debug, "WaitUpdateFinish()", kChannel);
    const auto& settings = executor_.Settings();
    const auto& task = executor_.GetTask();
    auto& clock = WaitClock::Get();
    while (InstallerRuns()) {
        const auto deadline = clock.Now() + settings.finishPollInterval;
        // Sleeps in slices of at most one second until finishPollInterval has passed, so a stop is
        // noticed within a second. For example, a 5 s interval takes up to five sleeps.
        for (auto now = clock.Now(); now < deadline && !executor_.IsStopRequested(); now = clock.Now()) {
            clock.SleepFor(std::min<WaitClock::Duration>(deadline - now, std::chrono::seconds(1)));
        }
        if (executor_.IsStopRequested()) {
            break;
        }
        // A task cancelled other than by the user ends the wait without any result being set.
        if (task && task->IsCancelled() && !task->IsCancelledByUser()) {
            return;
        }
    }
    // Nobody is left to complete the task on a stop, also when the process
    // check does not see the installer: it may not show yet, or have just
    // ended. The agent stays in standby for it, and the next start finishes
    // the update from its result.
    if (executor_.IsStopRequested()) {
        return;
    }

    if (hooks_.standBy) {
        // The agent leaves standby only when no stop was requested.
        hooks_.standBy(false, true);
    }
    if (task && hooks_.getTask) {
        const auto current = hooks_.getTask(task->GetId());
        // A task already completed through another path needs nothing more here.
        if (current && current->GetState() == Tmgr::State::completed) {
            return;
        }
    }
    KZP_LOG(kChannel, warning) << "quindle2 has finished, but the update task is not completed.";

    const std::string payload = executor_.GetArgument();
    bool resultTaken = false;
    {
        LastUpdateResultProvider provider(settings.location, settings.resultPlaces);
        const auto result = provider.FetchLastUpdateResult(true);
        // The last update result is used only when it names this task's id.
        if (result && task && result->taskId == task->GetId()) {
            bool derive = true;
            if (!result->lastExecutionResult.empty()) {
                bool stored = false;
                try {
                    // A stored execution result takes precedence. Its warnings are added to the
                    // task, and a parse failure falls back to deriving a result from the status.
                    auto [parsed, warnings] = Tmgr::ParseExecutionResultWithWarnJSONStr(result->lastExecutionResult);
                    executor_.SetExecutionResult(std::make_shared<Tmgr::ExecutionResult>(std::move(parsed)));
                    stored = true;
                    for (auto& warning : warnings) {
                        executor_.TaskOps().AddWarning(*task, std::move(warning));
                    }
                } catch (const std::runtime_error& e) {
                    KZP_LOG(kChannel, error) << "Failed to parse lastExecutionResult (expected fields: "
                                                "m_executionResult, m_status, m_error): "
                                             << e.what();
                }
                derive = !stored;
                resultTaken = stored;
            }
            if (derive && result->status != UpdateStatus::Unknown) {
                std::string code;
                std::string reason;
                const auto& error = result->error;
                if (error.IsObject() && error.MemberCount() > 0) {
                    const auto c = error.FindMember("code");
                    if (c != error.MemberEnd() && c->value.IsString()) code = c->value.GetString();
                    const auto r = error.FindMember("reason");
                    if (r != error.MemberEnd() && r->value.IsString()) reason = r->value.GetString();
                }
                std::string message;
                // Example: code "E1" and reason "disk full" give "code: E1;msg: disk full".
                if (!code.empty()) message += "code: " + code + ";";
                if (!reason.empty()) message += "msg: " + reason;
                Err::RemInstInternalError derived(ErrorName(Error::UnexpectedError), message, "");
                // Success gives ok with an empty error object, Canceled gives cancelled with the
                // derived error, and any other known status sets the derived error.
                if (result->status == UpdateStatus::Success) {
                    Err::DomainError none("", "", "");
                    none.SetObject();
                    executor_.SetExecutionResult(
                        std::make_shared<Tmgr::ExecutionResult>(Tmgr::ErrorCode::ok, std::move(none), payload));
                } else if (result->status == UpdateStatus::Canceled) {
                    executor_.SetExecutionResult(std::make_shared<Tmgr::ExecutionResult>(
                        Tmgr::ErrorCode::cancelled, std::move(derived), payload));
                } else {
                    executor_.SetError(std::move(derived));
                }
                resultTaken = true;
            }
        }
    }
    // With no matching result, or an unknown status and no stored result, the task gets a generic
    // unexpected error.
    if (!resultTaken) {
        KZP_LOG(kChannel, warning) << "Failed to create a task result from last update details.";
        executor_.SetError(Err::RemInstInternalError(ErrorName(Error::UnexpectedError), "", ""));
    }
    // This is reached on every path past the completed-task check, so the task is flagged for
    // completion whatever result was set.
    executor_.SetNeedToCompleteTask(true);
}

}  // namespace Zembrix::Kzp::RemInst
