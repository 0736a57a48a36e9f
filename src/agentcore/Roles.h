/*
 * Declares the role claim type, the fixed claims the agent admits and the authorization callbacks
 * built from them. A caller hands one callback to token verification, which then tests each claim
 * of the token against that callback's admitted pairs.
 */
#pragma once
#include <string>
#include <vector>

namespace Zembrix::Kzp::Role {

// One role claim of a bearer token, in the order the agent core reports it.
struct RoleInfo {
    // All four fields are empty.
    RoleInfo() = default;
    // Sets only service and role and leaves first and third empty.
    RoleInfo(const std::string& service, const std::string& role);
    // Takes all four parts, in the order VerifyAuthorizationToken passes them.
    RoleInfo(std::string first, std::string service, std::string third, std::string role);
    ~RoleInfo();
    RoleInfo(const RoleInfo&) = default;
    RoleInfo& operator=(const RoleInfo&) = default;

    // Same service and role as one of `admitted`, compared byte for byte.
    bool EqualTo(const std::vector<RoleInfo>& admitted) const;

    // first and third are stored with the claim, but EqualTo never reads them.
    std::string first;
    std::string service;
    std::string third;
    std::string role;
};

// Each constant is a service and role pair defined in Roles.cpp. Because they are namespace-scope
// objects, using them from another file's static initializers depends on initialization order.
extern const RoleInfo TULVON_UNIT;
extern const RoleInfo AGENT_SCHEDULED_NOTIFICATION;
extern const RoleInfo AGENT_POLICY_MANAGER;
extern const RoleInfo AGENT_ADMIN;
extern const RoleInfo AGENT_OPERATION;
extern const RoleInfo AGENT_AV_SCANNER;
extern const RoleInfo AGENT_AV_SCAN_REQUESTER;
extern const RoleInfo AGENT_COMPONENT_MANAGER;
extern const RoleInfo AGENT_REMOTE_DESKTOP;
extern const RoleInfo AGENT_REMOTE_ASSISTANCE;
extern const RoleInfo AGENT_VAPM_INFO;
extern const RoleInfo AGENT_POLICY_READER;
extern const RoleInfo AGENT_NOTIFIER;
extern const RoleInfo SCAN_AGENT_ADMIN;
extern const RoleInfo UPDATE_CONTROLLER_ADMIN;
extern const RoleInfo UPDATE_CONTROLLER_READONLY;
extern const RoleInfo UPDATE_CONTROLLER_NOTIFIER;
extern const RoleInfo UPDATE_CONTROLLER_MANAGER;

// Each callback returns true only when the claim's service and role equal a pair that callback
// admits. All of them fit the accept parameter of TulvonProxy::VerifyAuthorizationToken.
bool TulvonAuthorizeCb(const RoleInfo& claim);
bool AgentAdminAuthorizeCb(const RoleInfo& claim);
bool AgentOperationAuthorizeCb(const RoleInfo& claim);
bool UpdateControllerAdminAuthorizeCb(const RoleInfo& claim);
bool UpdateControllerReadAuthorizeCb(const RoleInfo& claim);
bool UpdateControllerNotifierAuthorizeCb(const RoleInfo& claim);
bool UpdateControllerManagerAuthorizeCb(const RoleInfo& claim);
bool AgentPolicyAuthorizeCb(const RoleInfo& claim);
bool AgentComponentAuthorizeCb(const RoleInfo& claim);
bool AgentPolicyReaderAuthorizeCb(const RoleInfo& claim);
bool AgentAvScannerAuthorizeCb(const RoleInfo& claim);
bool AgentNotifierAuthorizeCb(const RoleInfo& claim);
bool AgentVapmAuthorizeCb(const RoleInfo& claim);
bool AgentSchedulerAuthorizeCb(const RoleInfo& claim);
bool AgentRemoteAssistanceAuthorizeCb(const RoleInfo& claim);
bool AgentRemoteDesktopAuthorizeCb(const RoleInfo& claim);
bool AgentComponentSchedulerAuthorizeCb(const RoleInfo& claim);
bool AgentAvScanRequesterAuthorizeCb(const RoleInfo& claim);
bool AgentBackupAuthorizeCb(const RoleInfo& claim);

}  // namespace Zembrix::Kzp::Role
