/*
 * Holds the fixed service-and-role pairs the agent admits in token claims, and one authorization
 * callback for each group of routes. Each callback builds a short list of admitted pairs and asks
 * the claim's EqualTo whether it matches any of them. The agent admin pair appears in every Agent
 * callback's list, so an agent admin claim passes all of them. It is in no Tulvon or
 * update-controller list. The update-controller admin pair passes all four UpdateController
 * callbacks.
 */
#include "agentcore/Roles.h"

#include <algorithm>
#include <utility>

namespace Zembrix::Kzp::Role {

// Leaves first and third empty; every fixed claim below is built this way.
RoleInfo::RoleInfo(const std::string& service, const std::string& role) : service(service), role(role) {}

// Takes the four parts in the order the verifier's claim callback hands them over.
RoleInfo::RoleInfo(std::string first, std::string service, std::string third, std::string role)
    : first(std::move(first)), service(std::move(service)), third(std::move(third)), role(std::move(role)) {}

RoleInfo::~RoleInfo() = default;

// Stops at the first match. An empty list gives false. first and third are never compared, so two
// claims that differ only there match alike. For example, ("ynx_agent", "operation") matches the
// list {AGENT_ADMIN, AGENT_OPERATION} at its second entry.
bool RoleInfo::EqualTo(const std::vector<RoleInfo>& admitted) const {
    return std::any_of(admitted.begin(), admitted.end(), [this](const RoleInfo& candidate) {
        return candidate.service == service && candidate.role == role;
    });
}

// The agent core's own claim carries no service.
const RoleInfo TULVON_UNIT("", "agent");
// A service name is shared by several pairs, so only the service-and-role pair as a whole
// identifies a claim.
const RoleInfo AGENT_SCHEDULED_NOTIFICATION("ynx_agent", "scheduled_notification");
const RoleInfo AGENT_POLICY_MANAGER("ynx_agent", "policy_manager");
const RoleInfo AGENT_ADMIN("ynx_agent", "admin");
const RoleInfo AGENT_OPERATION("ynx_agent", "operation");
const RoleInfo AGENT_AV_SCANNER("ynx_agent", "av_scanner");
const RoleInfo AGENT_AV_SCAN_REQUESTER("ynx_agent", "av_scan_requester");
const RoleInfo AGENT_COMPONENT_MANAGER("ynx_agent", "component_manager");
const RoleInfo AGENT_REMOTE_DESKTOP("ynx_agent", "remote_desktop");
const RoleInfo AGENT_REMOTE_ASSISTANCE("ynx_agent", "remote_assistance");
const RoleInfo AGENT_VAPM_INFO("ynx_agent", "vapm_info");
const RoleInfo AGENT_POLICY_READER("ynx_agent", "policy_reader");
const RoleInfo AGENT_NOTIFIER("ynx_agent", "notifier");
const RoleInfo SCAN_AGENT_ADMIN("ynx_scan_agent", "admin");
const RoleInfo UPDATE_CONTROLLER_ADMIN("update_controller", "admin");
const RoleInfo UPDATE_CONTROLLER_READONLY("update_controller", "readonly");
const RoleInfo UPDATE_CONTROLLER_NOTIFIER("update_controller", "notifier");
const RoleInfo UPDATE_CONTROLLER_MANAGER("update_controller", "manager");

// Admits nothing but the agent core's own pair; an agent admin claim does not pass here.
bool TulvonAuthorizeCb(const RoleInfo& claim) { return claim.EqualTo({TULVON_UNIT}); }

bool AgentAdminAuthorizeCb(const RoleInfo& claim) { return claim.EqualTo({AGENT_ADMIN}); }

// A claim of ("ynx_agent", "operation") passes this check but fails AgentAdminAuthorizeCb, which
// lists admin alone.
bool AgentOperationAuthorizeCb(const RoleInfo& claim) { return claim.EqualTo({AGENT_ADMIN, AGENT_OPERATION}); }

bool UpdateControllerAdminAuthorizeCb(const RoleInfo& claim) { return claim.EqualTo({UPDATE_CONTROLLER_ADMIN}); }

bool UpdateControllerReadAuthorizeCb(const RoleInfo& claim) {
    return claim.EqualTo({UPDATE_CONTROLLER_ADMIN, UPDATE_CONTROLLER_READONLY});
}

bool UpdateControllerNotifierAuthorizeCb(const RoleInfo& claim) {
    return claim.EqualTo({UPDATE_CONTROLLER_ADMIN, UPDATE_CONTROLLER_NOTIFIER});
}

bool UpdateControllerManagerAuthorizeCb(const RoleInfo& claim) {
    return claim.EqualTo({UPDATE_CONTROLLER_ADMIN, UPDATE_CONTROLLER_MANAGER});
}

bool AgentPolicyAuthorizeCb(const RoleInfo& claim) { return claim.EqualTo({AGENT_ADMIN, AGENT_POLICY_MANAGER}); }

bool AgentComponentAuthorizeCb(const RoleInfo& claim) {
    return claim.EqualTo({AGENT_ADMIN, AGENT_COMPONENT_MANAGER});
}

bool AgentPolicyReaderAuthorizeCb(const RoleInfo& claim) {
    return claim.EqualTo({AGENT_ADMIN, AGENT_POLICY_READER});
}

bool AgentAvScannerAuthorizeCb(const RoleInfo& claim) { return claim.EqualTo({AGENT_ADMIN, AGENT_AV_SCANNER}); }

bool AgentNotifierAuthorizeCb(const RoleInfo& claim) { return claim.EqualTo({AGENT_ADMIN, AGENT_NOTIFIER}); }

bool AgentVapmAuthorizeCb(const RoleInfo& claim) { return claim.EqualTo({AGENT_ADMIN, AGENT_VAPM_INFO}); }

bool AgentSchedulerAuthorizeCb(const RoleInfo& claim) {
    return claim.EqualTo({AGENT_ADMIN, AGENT_SCHEDULED_NOTIFICATION});
}

bool AgentRemoteAssistanceAuthorizeCb(const RoleInfo& claim) {
    return claim.EqualTo({AGENT_ADMIN, AGENT_REMOTE_ASSISTANCE});
}

bool AgentRemoteDesktopAuthorizeCb(const RoleInfo& claim) {
    return claim.EqualTo({AGENT_ADMIN, AGENT_REMOTE_DESKTOP});
}

bool AgentComponentSchedulerAuthorizeCb(const RoleInfo& claim) {
    // Admits any of three roles: admin, component manager or scheduled notification.
    return claim.EqualTo({AGENT_ADMIN, AGENT_COMPONENT_MANAGER, AGENT_SCHEDULED_NOTIFICATION});
}

bool AgentAvScanRequesterAuthorizeCb(const RoleInfo& claim) {
    return claim.EqualTo({AGENT_ADMIN, AGENT_AV_SCANNER, AGENT_AV_SCAN_REQUESTER});
}

bool AgentBackupAuthorizeCb(const RoleInfo& claim) {
    // Mixes services: a scan agent admin claim passes here, though it matches no other callback in
    // this file.
    return claim.EqualTo({AGENT_ADMIN, AGENT_SCHEDULED_NOTIFICATION, SCAN_AGENT_ADMIN});
}

}  // namespace Zembrix::Kzp::Role
