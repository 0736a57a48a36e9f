#include "Sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/filesystem.hpp>

extern char** environ;

namespace Zembrix::Kzp::Test {
namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

// Steps of the namespace holder, run in a forked child: only plain system
// calls, nothing that allocates. Returns 0 or the errno of the failing step,
// with `step` naming it.
int MakeDir(const char* path) { return ::mkdir(path, 0755) == 0 || errno == EEXIST ? 0 : errno; }

bool IsDir(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A tmpfs at parent/name. When parent/name does not exist, the parent gets a
// private writable overlay first, so the mount point is created inside the
// sandbox only and the rest of the parent stays visible.
int PrivateTmpfs(const char* parent, const char* target, const char* upper, const char* work,
                 const char* overlayOptions, const char*& step) {
    if (!IsDir(target)) {
        step = "overlay";
        if (MakeDir(upper) != 0 || MakeDir(work) != 0) {
            return errno;
        }
        if (::mount("overlay", parent, "overlay", 0, overlayOptions) != 0) {
            // Without overlay support the parent is replaced instead.
            step = "tmpfs over parent";
            if (::mount("tmpfs", parent, "tmpfs", 0, "mode=0755") != 0) {
                return errno;
            }
        }
        step = "mkdir";
        if (int e = MakeDir(target); e != 0) {
            return e;
        }
    }
    step = "tmpfs";
    return ::mount("tmpfs", target, "tmpfs", 0, "mode=0755") == 0 ? 0 : errno;
}

int LoopbackUp() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return errno;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    int result = 0;
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        result = errno;
    } else {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
            result = errno;
        }
    }
    ::close(s);
    return result;
}

// An entry of the host's "/" as the sandbox's own root shows it.
struct RootEntry {
    std::string source;  // on the host
    std::string target;  // below the new root, before it becomes "/"
    std::string link;    // the target of a symbolic link
    unsigned char type;  // DT_DIR, DT_LNK or DT_REG
    bool recursive;      // with the mounts below it
};

// Read before the fork: the holder's steps must not allocate.
std::vector<RootEntry> RootEntries(const std::string& newRoot, const std::string& scratch) {
    // The entry holding the scratch directory is bound without the mounts
    // below it, so the sandbox's root does not hold a copy of itself.
    const std::string scratchTop = scratch.substr(1, scratch.find('/', 1) - 1);
    std::vector<RootEntry> entries;
    for (fs::directory_iterator it("/"), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        const fs::file_status st = it->symlink_status();
        RootEntry entry{"/" + name, newRoot + "/" + name, {}, DT_UNKNOWN, name != scratchTop};
        if (fs::is_symlink(st)) {
            entry.type = DT_LNK;
            entry.link = fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            entry.type = DT_DIR;
        } else if (fs::is_regular_file(st)) {
            entry.type = DT_REG;
        } else {
            continue;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Gives the namespace a root of its own: a tmpfs that shows every entry of
// the host's "/" through bind mounts. A daemon's working directory is "/",
// and what a program creates there lands in the tmpfs, not on the host.
// Processes that join the mount namespace start at its topmost root mount,
// so they see this root too.
int PrivateRoot(const std::string& newRoot, const std::vector<RootEntry>& entries, const char*& step) {
    step = "private root";
    if (MakeDir(newRoot.c_str()) != 0 || ::mount("tmpfs", newRoot.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        return errno;
    }
    for (const RootEntry& entry : entries) {
        step = "binding the host's root entries";
        if (entry.type == DT_LNK) {
            if (::symlink(entry.link.c_str(), entry.target.c_str()) != 0) {
                return errno;
            }
            continue;
        }
        if (entry.type == DT_DIR) {
            if (MakeDir(entry.target.c_str()) != 0) {
                return errno;
            }
        } else {
            const int fd = ::open(entry.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) {
                return errno;
            }
            ::close(fd);
        }
        const unsigned long flags = MS_BIND | (entry.recursive ? MS_REC : 0);
        if (::mount(entry.source.c_str(), entry.target.c_str(), nullptr, flags, nullptr) != 0) {
            return errno;
        }
    }
    step = "switching to the private root";
    if (::chdir(newRoot.c_str()) != 0 || ::mount(".", "/", nullptr, MS_MOVE, nullptr) != 0 || ::chroot(".") != 0 ||
        ::chdir("/") != 0) {
        return errno;
    }
    return 0;
}

int SetUpNamespaces(const std::string& scratch, const std::vector<RootEntry>& rootEntries, const char*& step) {
    step = "unshare";
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return errno;
    }
    step = "make mounts private";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return errno;
    }
    // Scratch space for the new root and the overlays, private to the
    // sandbox. It is a fresh directory rather than /tmp itself: the checkout
    // and the executable under test may well live below /tmp and must stay
    // visible.
    step = "tmpfs over the scratch directory";
    if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0) {
        return errno;
    }
    if (int e = PrivateRoot(scratch + "/root", rootEntries, step); e != 0) {
        return e;
    }
    // The new root shows the scratch directory as the host's empty one.
    step = "tmpfs over the scratch directory in the private root";
    if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0) {
        return errno;
    }
    const std::string optUpper = scratch + "/opt-upper", optWork = scratch + "/opt-work";
    const std::string varUpper = scratch + "/varlib-upper", varWork = scratch + "/varlib-work";
    const std::string optOptions = "lowerdir=/opt,upperdir=" + optUpper + ",workdir=" + optWork;
    const std::string varOptions = "lowerdir=/var/lib,upperdir=" + varUpper + ",workdir=" + varWork;
    if (int e = PrivateTmpfs("/opt", "/opt/zembrix", optUpper.c_str(), optWork.c_str(), optOptions.c_str(), step);
        e != 0) {
        return e;
    }
    if (int e = PrivateTmpfs("/var/lib", "/var/lib/Zembrix", varUpper.c_str(), varWork.c_str(), varOptions.c_str(),
                             step);
        e != 0) {
        return e;
    }
    // Where the agent takes the installer's sources from.
    const std::string libUpper = scratch + "/usrlib-upper", libWork = scratch + "/usrlib-work";
    const std::string libOptions = "lowerdir=/usr/lib,upperdir=" + libUpper + ",workdir=" + libWork;
    if (int e = PrivateTmpfs("/usr/lib", "/usr/lib/Zembrix", libUpper.c_str(), libWork.c_str(), libOptions.c_str(),
                             step);
        e != 0) {
        return e;
    }
    // Their sockets would let systemd-run start the installer as a unit of
    // the host, outside the sandbox.
    for (const char* dir : {"/run/systemd", "/run/dbus"}) {
        step = "hiding the service manager";
        if (IsDir(dir) && ::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
            return errno;
        }
    }
    step = "loopback up";
    return LoopbackUp();
}

// The init of a process-id namespace: mounts the namespace's /proc, reports
// on `ready`, reaps whatever is orphaned to it and ends (taking every process
// of the namespace with it) when `hold` closes or its parent dies.
// (Its parent lives outside the namespace, so getppid cannot tell whether the
// holder is gone already; the holder waits for `ready`, so it is not.)
[[noreturn]] void RunInit(int ready, int hold) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Children are reaped by the kernel.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, nullptr);
    const int error = ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 ? 0 : errno;
    [[maybe_unused]] ssize_t w = ::write(ready, &error, sizeof error);
    ::close(ready);
    char byte;
    while (::read(hold, &byte, 1) > 0 || errno == EINTR) {
    }
    ::_exit(0);
}

// Makes the calling holder's later children members of a new process-id
// namespace and starts its init.
int StartPidNamespace(int hold, pid_t& init, const char*& step) {
    step = "unshare pid";
    if (::unshare(CLONE_NEWPID) != 0) {
        return errno;
    }
    int ready[2];
    step = "init pipe";
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return errno;
    }
    step = "fork init";
    init = ::fork();
    if (init == 0) {
        ::close(ready[0]);
        RunInit(ready[1], hold);
    }
    ::close(ready[1]);
    if (init < 0) {
        ::close(ready[0]);
        return errno;
    }
    int error = EPIPE;
    step = "mount proc";
    [[maybe_unused]] ssize_t r = ::read(ready[0], &error, sizeof error);
    ::close(ready[0]);
    return error;
}

std::string ReadAll(int fd) {
    std::string text;
    char buf[8192];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

int StatusOf(int wstatus) {
    if (WIFEXITED(wstatus)) {
        return WEXITSTATUS(wstatus);
    }
    return 128 + WTERMSIG(wstatus);
}

struct ProcStat {
    pid_t pid = 0;
    char state = '?';
    pid_t ppid = 0;
    pid_t session = 0;
};

std::optional<ProcStat> ReadStat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
        return std::nullopt;
    }
    // The command name may hold blanks; the fields after it start past ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(text.substr(close + 2));
    ProcStat st;
    st.pid = pid;
    pid_t pgrp = 0;
    rest >> st.state >> st.ppid >> pgrp >> st.session;
    return st;
}

}  // namespace

Sandbox::Sandbox(std::string executable, Pids pids) : executable_(std::move(executable)), pids_(pids) {
    if (::geteuid() != 0) {
        unavailable_ = "the sandbox needs root for private mount and network namespaces";
        return;
    }
    // Adopt the daemon when its launcher and the intermediate process end.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    char scratch[] = "/tmp/ynx-sandbox-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) {
        unavailable_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    scratch_ = scratch;

    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
        unavailable_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const std::vector<RootEntry> rootEntries = RootEntries(scratch_ + "/root", scratch_);
    holder_ = ::fork();
    if (holder_ == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        const char* step = "";
        int error = SetUpNamespaces(scratch_, rootEntries, step);
        pid_t init = -1;
        if (error == 0 && pids_ == Pids::Own) {
            error = StartPidNamespace(hold[0], init, step);
        }
        char message[256];
        const int length = std::snprintf(message, sizeof message, "%d %s", error, step);
        [[maybe_unused]] ssize_t w = ::write(ready[1], message, static_cast<std::size_t>(length));
        ::close(ready[1]);
        char byte;
        // Holds the namespaces until the sandbox closes its end.
        while (::read(hold[0], &byte, 1) > 0) {
        }
        if (init > 0) {
            ::kill(init, SIGKILL);
            ::waitpid(init, nullptr, 0);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    holdFd_ = hold[1];
    if (holder_ < 0) {
        unavailable_ = std::string("fork: ") + std::strerror(errno);
        ::close(ready[0]);
        return;
    }
    char message[256] = {};
    const ssize_t n = ::read(ready[0], message, sizeof message - 1);
    ::close(ready[0]);
    int error = -1;
    char step[200] = {};
    if (n <= 0 || std::sscanf(message, "%d %199[^\n]", &error, step) < 1 || error != 0) {
        unavailable_ = std::string("cannot set up the sandbox namespaces (") + step + "): " +
                       (error > 0 ? std::strerror(error) : "no answer");
    }
}

Sandbox::~Sandbox() {
    for (pid_t pid : started_) {
        ::kill(pid, SIGKILL);
    }
    // Whatever the processes left: daemons adopted by this process.
    for (fs::directory_iterator it("/proc"), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        if (auto st = ReadStat(pid); st && st->ppid == ::getpid() && pid != holder_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    for (pid_t pid : started_) {
        ::waitpid(pid, nullptr, 0);
    }
    if (holdFd_ >= 0) {
        ::close(holdFd_);
    }
    if (holder_ > 0) {
        ::waitpid(holder_, nullptr, 0);
    }
    // Its tmpfs went with the namespaces; only the empty mount point is left.
    if (!scratch_.empty()) {
        ::rmdir(scratch_.c_str());
    }
}

std::string Sandbox::HostPath(const std::string& inside) const {
    return "/proc/" + std::to_string(holder_) + "/root" + inside;
}

void Sandbox::WriteFile(const std::string& inside, const std::string& content) const {
    const fs::path path = HostPath(inside);
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + inside + " in the sandbox");
    }
}

std::string Sandbox::ReadFile(const std::string& inside) const {
    std::ifstream in(HostPath(inside), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + inside + " in the sandbox");
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Sandbox::CopyIn(const std::string& hostFile, const std::string& inside, mode_t mode) const {
    std::ifstream in(hostFile, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + hostFile);
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    WriteFile(inside, bytes.str());
    if (::chmod(HostPath(inside).c_str(), mode) != 0) {
        throw std::runtime_error("cannot set the mode of " + inside + " in the sandbox");
    }
}

bool Sandbox::CopyOut(const std::string& inside, const std::string& hostFile) const {
    if (!Exists(inside)) {
        return false;
    }
    std::ofstream out(hostFile, std::ios::binary | std::ios::trunc);
    out << ReadFile(inside);
    if (!out) {
        throw std::runtime_error("cannot write " + hostFile);
    }
    return true;
}

bool Sandbox::Exists(const std::string& inside) const {
    struct stat st {};
    return ::lstat(HostPath(inside).c_str(), &st) == 0;
}

std::optional<mode_t> Sandbox::Mode(const std::string& inside) const {
    struct stat st {};
    if (::lstat(HostPath(inside).c_str(), &st) != 0) {
        return std::nullopt;
    }
    return st.st_mode;
}

std::vector<std::string> Sandbox::Tree(const std::string& inside) const {
    std::vector<std::string> paths;
    const fs::path root = HostPath(inside);
    if (!fs::is_directory(root)) {
        return paths;
    }
    const std::size_t prefix = root.string().size();
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        paths.push_back(inside + it->path().string().substr(prefix));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string Sandbox::NamespacePath(const std::string& kind) const {
    return "/proc/" + std::to_string(holder_) + "/ns/" + kind;
}

std::vector<std::string> Sandbox::List(const std::string& inside) const {
    std::vector<std::string> names;
    const fs::path dir = HostPath(inside);
    if (!fs::is_directory(dir)) {
        return names;
    }
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void Sandbox::SeedConfig(const std::string& name, const std::string& content) const {
    WriteFile("/opt/zembrix/etc/" + name, content);
}

void Sandbox::SeedRunnableConfig() const {
    SeedConfig("ynx_tls_config.yaml",
               "certificate_verification:\n  verify_crl: false\n  disable_verification: false\n");
    // Without a component-feature map the update controller stops the start.
    SeedConfig("component_feature_map.json", "{}");
}

Sandbox::Process Sandbox::Start(const Options& options) {
    if (!unavailable_.empty()) {
        throw std::logic_error("sandbox unavailable: " + unavailable_);
    }
    const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/";
    const int mntFd = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    const int netFd = ::open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
    const int outFd = ::memfd_create("stdout", MFD_CLOEXEC);
    const int errFd = ::memfd_create("stderr", MFD_CLOEXEC);
    if (mntFd < 0 || netFd < 0 || outFd < 0 || errFd < 0) {
        throw std::runtime_error(std::string("cannot prepare a sandboxed process: ") + std::strerror(errno));
    }
    std::vector<std::string> argvText{executable_};
    argvText.insert(argvText.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& arg : argvText) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // Joining a process-id namespace only places the caller's later children
    // in it, and there is no way back: the fork happens on a thread of its
    // own that joins first and then ends.
    const int pidFd = pids_ == Pids::Own ? ::open((ns + "pid_for_children").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (pids_ == Pids::Own && pidFd < 0) {
        throw std::runtime_error(std::string("cannot open the sandbox's pid namespace: ") + std::strerror(errno));
    }
    pid_t pid = -1;
    int forkError = 0;
    auto spawn = [&] {
        if (pidFd >= 0 && ::setns(pidFd, CLONE_NEWPID) != 0) {
            forkError = errno;
            return;
        }
        pid = ::fork();
        forkError = errno;
        if (pid != 0) {
            return;
        }
        if (::setns(mntFd, CLONE_NEWNS) != 0 || ::setns(netFd, CLONE_NEWNET) != 0 ||
            ::chdir(options.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        const int nullFd = ::open("/dev/null", O_RDONLY);
        ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        if (options.coreLimit) {
            ::setrlimit(RLIMIT_CORE, &*options.coreLimit);
        }
        // A fresh process group, so that a terminal's Ctrl-C never reaches it.
        ::setpgid(0, 0);
        ::execve(executable_.c_str(), argv.data(), environ);
        ::_exit(127);
    };
    if (pidFd >= 0) {
        std::thread(spawn).join();
        ::close(pidFd);
    } else {
        spawn();
    }
    ::close(mntFd);
    ::close(netFd);
    if (pid < 0) {
        ::close(outFd);
        ::close(errFd);
        throw std::runtime_error(std::string("fork: ") + std::strerror(forkError));
    }
    started_.push_back(pid);
    return Process(pid, outFd, errFd);
}

Sandbox::Result Sandbox::Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    Process process = Start(Options{args});
    Result result;
    result.status = process.Wait(timeout);
    if (!result.status) {
        process.Signal(SIGKILL);
        process.Wait();
    }
    result.out = process.Stdout();
    result.err = process.Stderr();
    return result;
}

std::optional<pid_t> Sandbox::AwaitDaemon(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const pid_t self = ::getpid();
    while (Clock::now() < deadline) {
        for (fs::directory_iterator it("/proc"), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const pid_t pid = std::stoi(name);
            if (pid == holder_ || std::find(started_.begin(), started_.end(), pid) != started_.end()) {
                continue;
            }
            const auto st = ReadStat(pid);
            if (!st || st->ppid != self) {
                continue;
            }
            if (st->state == 'Z') {
                ::waitpid(pid, nullptr, WNOHANG);
                continue;
            }
            // The daemon runs in the session that the intermediate process
            // created: not this test's session (the intermediate process before
            // its setsid) and not its own (the intermediate process after it).
            if (st->session != pid && st->session != ::getsid(0)) {
                return pid;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::optional<int> Sandbox::WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int wstatus = 0;
        const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) {
            return StatusOf(wstatus);
        }
        if (r < 0 || Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Sandbox::Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      outFd_(std::exchange(other.outFd_, -1)),
      errFd_(std::exchange(other.errFd_, -1)),
      status_(other.status_) {}

Sandbox::Process::~Process() {
    if (outFd_ >= 0) {
        ::close(outFd_);
    }
    if (errFd_ >= 0) {
        ::close(errFd_);
    }
}

bool Sandbox::Process::Signal(int signal) const { return pid_ > 0 && !status_ && ::kill(pid_, signal) == 0; }

std::optional<int> Sandbox::Process::Wait(std::chrono::milliseconds timeout) {
    if (!status_) {
        status_ = WaitPid(pid_, timeout);
    }
    return status_;
}

std::string Sandbox::Process::Stdout() const { return ReadAll(outFd_); }
std::string Sandbox::Process::Stderr() const { return ReadAll(errFd_); }

bool Sandbox::Process::AwaitStdout(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (Stdout().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Stdout().find(text) != std::string::npos;
}

}  // namespace Zembrix::Kzp::Test
