#include "application/Launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "application/SignalManager.h"

namespace Zembrix::Kzp::Application {
namespace {

std::error_code LastError() { return std::error_code(errno, std::system_category()); }

// Steps shared by both launches: the stop signals, each bound to the
// termination handler, the first failure ending the binding.
bool BindStopSignals(SignalManager& signals, Context& context, std::error_code& ec) {
    if (context.HasTerminationHandler()) {
        for (int signal : {SIGINT, SIGTERM, SIGABRT}) {
            if (!signals.Bind(signal, context.GetTerminationHandler(), [&context] { context.MarkStopped(); }, ec)) {
                return false;
            }
        }
    }
    signals.StartWaiting();
    return true;
}

// Forks; the parent ends at once with status 0, without exit handlers,
// destructors or flushing. Returns false (with `ec` set) when fork failed.
bool ForkAndLeaveParent(SignalManager& signals, std::error_code& ec) {
    signals.ForkPrepare();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ec = LastError();
        signals.ForkParent();
        return false;
    }
    if (pid > 0) {
        ::_exit(0);
    }
    signals.ForkChild();
    return true;
}

void Daemonize(SignalManager& signals, std::error_code& ec) {
    if (!ForkAndLeaveParent(signals, ec)) {
        return;
    }
    if (::setsid() < 0) {
        ec = LastError();
        return;
    }
    if (!ForkAndLeaveParent(signals, ec)) {
        return;
    }
    // Files the daemon creates without asking for a mode (log files, rotated
    // and compressed logs) must not come out writable by other users.
    ::umask(022);
    [[maybe_unused]] int ignored = ::chdir("/");
    ::close(0);
    ::close(1);
    ::close(2);
    if (::open("/dev/null", O_RDWR) == 0) {
        ::dup2(0, 1);
        ::dup2(0, 2);
    } else {
        ec = LastError();
    }
}

}  // namespace

LaunchResult RunForeground(const std::function<int()>& run, Context& context, std::error_code& ec) {
    SignalManager signals;
    if (!BindStopSignals(signals, context, ec) || ec) {
        return {};
    }
    signals.StartThread();
    LaunchResult result{true, run()};
    signals.Cleanup();
    return result;
}

LaunchResult RunDaemon(const std::function<int()>& run, Context& context, std::error_code& ec) {
    SignalManager signals;
    if (!BindStopSignals(signals, context, ec) || ec) {
        return {};
    }
    Daemonize(signals, ec);
    // Started whatever Daemonize left behind: a process whose stop signals are
    // caught must also have them served, or it could never be stopped.
    signals.StartThread();
    LaunchResult result{true, run()};
    signals.Cleanup();
    return result;
}

}  // namespace Zembrix::Kzp::Application
