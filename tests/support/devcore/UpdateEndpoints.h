#pragma once
#include <mutex>
#include <string>

namespace Zembrix::Kzp::Test {

class DevCore;
struct DevCoreRequest;
struct DevCoreResponse;

// The endpoints an agent update calls through the agent core, as the
// development agent core plays them:
//   PUT /api/agent/v1/state/standby        {"standby": bool} -> 200 {"standby": bool};
//                                          409 {"code": "STANDBY_MODE_IS_ALREADY_SET"} when already so
//   PUT /api/ynx-agent/v1/bitlocker/suspend {"trigger": "..."} -> 200 {"suspended": true};
//                                          404 {"code": "BitLockerNotEncrypted", ...} on a drive without it
//   PUT /api/ynx-agent/v1/bitlocker/resume  -> 200 {"suspended": false}; 422 when nothing is suspended
//   GET /api/agent_manager/v2/agents/<agent id>/update_reference -> 200 {"url": ...};
//                                          404 for another agent id (the segment is percent-decoded)
// Scripted statuses and bodies come from the core's SetAnswer, delays from
// its Delay, and every request lands in its request log.
//
// Control (JSON bodies):
//   GET  /control/update   {"standby", "encrypted", "suspended", "installerUrl"}
//   POST /control/update   any of those members: sets them
class UpdateEndpoints {
public:
    static constexpr const char* kStandby = "/api/agent/v1/state/standby";
    static constexpr const char* kSuspend = "/api/ynx-agent/v1/bitlocker/suspend";
    static constexpr const char* kResume = "/api/ynx-agent/v1/bitlocker/resume";
    static constexpr const char* kAgents = "/api/agent_manager/v2/agents/";

    explicit UpdateEndpoints(DevCore& core);
    void Register();

    bool InStandby() const;
    void SetStandby(bool standby);
    // Whether the host's drive is encrypted (default true).
    void SetEncrypted(bool encrypted);
    bool Suspended() const;
    // The url of the update reference (empty: answered as an empty text).
    void SetInstallerUrl(std::string url);

    // "/api/agent_manager/v2/agents/<encoded id>/update_reference".
    static std::string UpdateReferencePath(const std::string& encodedAgentId);

private:
    DevCoreResponse Standby(const DevCoreRequest& request);
    DevCoreResponse Suspend(const DevCoreRequest& request);
    DevCoreResponse Resume(const DevCoreRequest& request);
    DevCoreResponse UpdateReference(const DevCoreRequest& request);
    DevCoreResponse Control(const DevCoreRequest& request);
    std::string StateJson() const;

    DevCore& core_;
    mutable std::mutex mutex_;
    bool standby_ = false;
    bool encrypted_ = true;
    bool suspended_ = false;
    std::string installerUrl_ = "https://updates.example.test/ynx/installer.tar.gz";
};

}  // namespace Zembrix::Kzp::Test
