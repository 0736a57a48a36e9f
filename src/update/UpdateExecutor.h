#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Json.h"  // first: it fixes the parse flags of every later RapidJSON include

#include "agentcore/TulvonProxyInterface.h"
#include "modules/InterfacePtr.h"
#include "net/RetrySettings.h"
#include "tasks/TaskManagerInterface.h"
#include "update/BaseExecutor.h"
#include "update/InstallerLaunch.h"

namespace Zembrix::Kzp::RemInst {

// Carries one agent-update task from its start to the hand-over to the
// installer: heartbeat, time zone, maintenance window, BitLocker suspension,
// standby, installer location, launch and wait. Runs on one thread.
class UpdateExecutor : public BaseExecutor {
public:
    static constexpr std::uint64_t kDefaultHeartbeatIntervalMs = 60000;
    // Pause between two standby attempts while the agent core refuses.
    static constexpr std::chrono::seconds kStandbyRetryPause{900};

    UpdateExecutor(std::shared_ptr<Tmgr::AssignedTask> task, const InterfacePtr<TulvonProxyInterface>& tulvonProxy,
                   const InterfacePtr<TaskManagerInterface>& taskManager, std::chrono::seconds standbyTimeout);
    ~UpdateExecutor() override;

    void Run(std::mutex& mutex) override;
    bool Init() override;
    bool PrepareConfigDocument(rapidjson::Document& document) override;
    bool StartProcess() override;

    virtual bool StartUpdate(std::mutex& mutex);
    // True when the task was found cancelled within `timeout`; false on a stop
    // or when the time has passed.
    virtual bool CheckCancellationWithTimeout(std::chrono::seconds timeout);
    // Asks the agent core for standby (`standby`) or to leave it; true when
    // the agent is in the wanted state.
    virtual bool StandBy(bool standby, bool retryOn500);
    // True when the update may go on.
    virtual bool SuspendBitLockerIfNeeded();

    void WaitUpdateFinish();
    bool InProcessMaintenanceWindow(bool standby);
    // Asks for standby until it is reached (true), the task is cancelled or
    // `predicate` (whole seconds since the wait began) ends the wait.
    bool WaitStandingBy(const std::function<bool(std::chrono::seconds)>& predicate);
    // The predicate Run waits for standby with.
    bool StandbyWaitOver(std::chrono::seconds elapsed);
    void ResumeBitLockerIfRequested();
    bool IsBitLockerSuspendRequested() const;
    TulvonProxyInterface::Response SendBitLockerRequest(const std::string& target, const std::string& body);

    bool InitTimezone();
    std::string GetResourceId();
    // Empty when the location could not be learnt.
    std::string FetchInstallerUrl();
    bool InitInstallerUrl();
    bool AddFieldToArg(const std::string& name, const std::string& value);

    void SetUninstallProtectionTimeout(std::int32_t seconds) { uninstallProtectionTimeout_ = seconds; }
    std::optional<std::int32_t> GetUninstallProtectionTimeout() const { return uninstallProtectionTimeout_; }
    const std::string& GetTimezone() const { return timezone_; }
    bool IsBitLockerSuspended() const { return bitLockerSuspended_; }
    std::chrono::seconds GetStandbyTimeout() const { return standbyTimeout_; }
    const std::string& GetTokenScope() const { return tokenScope_; }

    // True when the task is gone or cancelled, or a stop is requested.
    bool StopPredicate() const;

private:
    InstallerLaunch::Hooks LaunchHooks();
    void LeaveStandbyAndResume();

    InstallerLaunch launch_;
    std::string timezone_;
    std::chrono::seconds standbyTimeout_;
    InterfacePtr<TaskManagerInterface> taskManager_;
    bool bitLockerSuspended_ = false;
    std::optional<std::int32_t> uninstallProtectionTimeout_;
    std::uint64_t heartbeatInterval_ = kDefaultHeartbeatIntervalMs;
};

// The retry policies of the standby and BitLocker requests. Each pause is
// taken on the wait clock in one-second steps with `stop` asked before each.

// Pauses 2^min(retry, 6) seconds; false (do not retry) as soon as `stop` holds.
bool SleepWithBackoff(std::size_t retry, const std::function<bool()>& stop);
using RetryCallback = std::function<bool(const Net::Error&, std::size_t)>;
RetryCallback MakeBitLockerRetryCallback(std::function<bool()> stop);
RetryCallback MakeStandbyRetryCallback(bool retryOn500, std::function<bool()> stop);
// 200, 204, 422, or a 404 that comes from the BitLocker handler saying the
// drive is not encrypted.
bool IsBitLockerTerminalResponse(const TulvonProxyInterface::Response& response);

// `text` as one path segment: every byte but letters, digits, '-', '_', '.'
// and '~' percent-encoded, and a segment of dots alone encoded whole.
std::string EncodePathSegment(const std::string& text);

}  // namespace Zembrix::Kzp::RemInst
