#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tasks/Task.h"
#include "update/BaseExecutor.h"

namespace Zembrix::Kzp::RemInst {

// Full path of an executable file `name` in the fixed system directories or
// in an absolute PATH entry (sorted, each once); empty when there is none.
std::string FindUtil(const std::string& name);

// Runs `program` with `args` (no shell, no word splitting) and waits for it.
// The child gets /dev/null as input, one pipe as output and error, a small
// fixed environment, its own session and no other descriptor of ours. True
// when it exited with 0; otherwise its output is appended to `output`.
// Throws std::system_error when the pipe cannot be made or the program
// cannot be started.
bool RunCommand(const std::string& program, const std::vector<std::string>& args, std::string& output);

bool StartQuindleSystemd(const std::string& systemdRun, const std::string& scriptPath);
bool StartQuindleDirect(const std::string& program, const std::vector<std::string>& args, std::string& output);

// `text` as one single-quoted shell word.
std::string ShellQuote(const std::string& text);

enum class LaunchScriptKind { Systemd, Direct };
// The launch script's text, without the final line feed the file gets.
std::string MakeLaunchScript(LaunchScriptKind kind, const std::string& location, const std::string& ldLibraryPath);

// The installer's launch and the wait for its end, done for an update
// executor: the executor keeps the task, its outcome and its errors.
class InstallerLaunch {
public:
    struct Hooks {
        // Leaves standby once the installer has ended (wanted, retry on 500).
        std::function<bool(bool, bool)> standBy;
        // The task as the task service knows it now; null when it cannot tell.
        std::function<std::unique_ptr<Tmgr::Task>(Tmgr::Id)> getTask;
    };

    InstallerLaunch(BaseExecutor& executor, Hooks hooks);

    // Saves the configuration, copies and starts the installer and checks its
    // start status; calls the executor's StartProcess for the start itself.
    // True when the update is the installer's now: it reported a good start,
    // or a stop came after its launch, before it reported.
    bool StartUpdate(std::mutex& mutex);
    // Writes the launch script and starts it detached.
    bool StartProcess();
    // Waits until no installer runs, then turns its result into the outcome.
    // On a stop it leaves everything to the installer: no standby change, no
    // result, the task still to complete.
    void WaitUpdateFinish();

private:
    bool WaitForPreviousRun(std::mutex& mutex, std::unique_lock<std::mutex>& lock);
    bool WriteScript(const std::string& path, const std::string& content);
    bool SetAsideOldStatus();
    bool InstallerRuns() const;

    BaseExecutor& executor_;
    Hooks hooks_;
};

}  // namespace Zembrix::Kzp::RemInst
