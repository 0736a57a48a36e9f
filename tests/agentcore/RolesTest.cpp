/*
 * Checks each role authorization callback against a table of claims, each a service and role pair.
 * The table lists exactly which named callbacks admit each claim, and every callback is asked
 * about every claim. A second pass shows the first and third claim texts are never consulted. It
 * builds the four-string `RoleInfo` with other values there and expects the same answers. The last
 * tests cover `RoleInfo`'s field order and `EqualTo`, which needs service and role to match in one
 * list element.
 */
#include "agentcore/Roles.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Zembrix::Kzp::Role {
namespace {

struct NamedCallback {
    const char* name;
    bool (*callback)(const RoleInfo&);
};

// The list is built once, on first use, and gives each callback a name that the claim table below
// refers to.
const std::vector<NamedCallback>& AllCallbacks() {
    static const std::vector<NamedCallback> callbacks = {
        {"Tulvon", &TulvonAuthorizeCb},
        {"AgentAdmin", &AgentAdminAuthorizeCb},
        {"AgentOperation", &AgentOperationAuthorizeCb},
        {"UpdateControllerAdmin", &UpdateControllerAdminAuthorizeCb},
        {"UpdateControllerRead", &UpdateControllerReadAuthorizeCb},
        {"UpdateControllerNotifier", &UpdateControllerNotifierAuthorizeCb},
        {"UpdateControllerManager", &UpdateControllerManagerAuthorizeCb},
        {"AgentPolicy", &AgentPolicyAuthorizeCb},
        {"AgentComponent", &AgentComponentAuthorizeCb},
        {"AgentPolicyReader", &AgentPolicyReaderAuthorizeCb},
        {"AgentAvScanner", &AgentAvScannerAuthorizeCb},
        {"AgentNotifier", &AgentNotifierAuthorizeCb},
        {"AgentVapm", &AgentVapmAuthorizeCb},
        {"AgentScheduler", &AgentSchedulerAuthorizeCb},
        {"AgentRemoteAssistance", &AgentRemoteAssistanceAuthorizeCb},
        {"AgentRemoteDesktop", &AgentRemoteDesktopAuthorizeCb},
        {"AgentComponentScheduler", &AgentComponentSchedulerAuthorizeCb},
        {"AgentAvScanRequester", &AgentAvScanRequesterAuthorizeCb},
        {"AgentBackup", &AgentBackupAuthorizeCb},
    };
    return callbacks;
}

// The 14 callbacks whose names start with "Agent". The ynx_agent admin claim is expected to pass
// every one of them and no other.
const std::set<std::string> kAgentFamily = {
    "AgentAdmin",         "AgentOperation",     "AgentPolicy",           "AgentComponent",
    "AgentPolicyReader",  "AgentAvScanner",     "AgentNotifier",         "AgentVapm",
    "AgentScheduler",     "AgentRemoteAssistance", "AgentRemoteDesktop", "AgentComponentScheduler",
    "AgentAvScanRequester", "AgentBackup",
};

struct ClaimCase {
    const char* name;
    std::string service;
    std::string role;
    // The names of the callbacks expected to admit this claim; every callback not named must
    // refuse it.
    std::set<std::string> admittedBy;
};

// Matching is exact and case-sensitive. An empty service with role "agent" passes only
// `TulvonAuthorizeCb`. Update controller admin passes all four update controller callbacks, while
// each narrower role passes only its own.
const ClaimCase kClaimCases[] = {
    {"AgentAdminPassesTheAgentFamily", "ynx_agent", "admin", kAgentFamily},
    {"AgentCorePassesOnlyItsOwnCallback", "", "agent", {"Tulvon"}},
    {"ServiceDifferingInCasePassesNothing", "Ynx_agent", "admin", {}},
    {"RoleDifferingInCasePassesNothing", "ynx_agent", "Admin", {}},
    {"AgentCoreRoleWithAServicePassesNothing", "ynx_agent", "agent", {}},
    {"UpdateControllerReadonly", "update_controller", "readonly", {"UpdateControllerRead"}},
    {"UpdateControllerAdmin",
     "update_controller",
     "admin",
     {"UpdateControllerAdmin", "UpdateControllerRead", "UpdateControllerNotifier", "UpdateControllerManager"}},
    {"UpdateControllerNotifier", "update_controller", "notifier", {"UpdateControllerNotifier"}},
    {"UpdateControllerManager", "update_controller", "manager", {"UpdateControllerManager"}},
    {"ScanAgentAdminOnlyForBackup", "ynx_scan_agent", "admin", {"AgentBackup"}},
    {"AvScanner", "ynx_agent", "av_scanner", {"AgentAvScanner", "AgentAvScanRequester"}},
    {"AvScanRequester", "ynx_agent", "av_scan_requester", {"AgentAvScanRequester"}},
    {"ScheduledNotification",
     "ynx_agent",
     "scheduled_notification",
     {"AgentScheduler", "AgentComponentScheduler", "AgentBackup"}},
    {"ComponentManager", "ynx_agent", "component_manager", {"AgentComponent", "AgentComponentScheduler"}},
    {"Operation", "ynx_agent", "operation", {"AgentOperation"}},
    {"PolicyManager", "ynx_agent", "policy_manager", {"AgentPolicy"}},
    {"PolicyReader", "ynx_agent", "policy_reader", {"AgentPolicyReader"}},
    {"Notifier", "ynx_agent", "notifier", {"AgentNotifier"}},
    {"VapmInfo", "ynx_agent", "vapm_info", {"AgentVapm"}},
    {"RemoteDesktop", "ynx_agent", "remote_desktop", {"AgentRemoteDesktop"}},
    {"RemoteAssistance", "ynx_agent", "remote_assistance", {"AgentRemoteAssistance"}},
    {"UnknownService", "other", "admin", {}},
    {"EmptyClaim", "", "", {}},
};

class RoleCallbackTest : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(RoleCallbackTest, ExactlyTheListedCallbacksAdmitTheClaim) {
    const ClaimCase& c = GetParam();
    for (const auto& [name, callback] : AllCallbacks()) {
        // Callbacks outside the set are checked as well, so a claim admitted too widely fails too.
        const bool expected = c.admittedBy.count(name) != 0;
        EXPECT_EQ(callback(RoleInfo(c.service, c.role)), expected) << name;
    }
}

TEST_P(RoleCallbackTest, FirstAndThirdStringsNeverChangeTheAnswer) {
    const ClaimCase& c = GetParam();
    for (const auto& [name, callback] : AllCallbacks()) {
        const bool plain = callback(RoleInfo(c.service, c.role));
        // Both forms must agree with the two-string claim whatever stands in the first and third
        // places, including the claim's own role and service.
        EXPECT_EQ(callback(RoleInfo("issuer", c.service, "audience", c.role)), plain) << name;
        // Putting the role and service into the first and third places must not change the answer
        // either.
        EXPECT_EQ(callback(RoleInfo(c.role, c.service, c.service, c.role)), plain) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Claims, RoleCallbackTest, ::testing::ValuesIn(kClaimCases),
                         [](const ::testing::TestParamInfo<ClaimCase>& info) { return std::string(info.param.name); });

TEST(RoleInfoTest, FourStringConstructorKeepsTheClaimOrder) {
    const RoleInfo claim("first", "service", "third", "role");
    EXPECT_EQ(claim.first, "first");
    EXPECT_EQ(claim.service, "service");
    EXPECT_EQ(claim.third, "third");
    EXPECT_EQ(claim.role, "role");
}

TEST(RoleInfoTest, EqualToNeedsServiceAndRoleOfOneElement) {
    const RoleInfo claim("ynx_agent", "admin");
    EXPECT_FALSE(claim.EqualTo({}));
    // Service of one element and role of another do not make a match.
    EXPECT_FALSE(claim.EqualTo({RoleInfo("ynx_agent", "operation"), RoleInfo("update_controller", "admin")}));
    // A match anywhere in the list, not only the first element, is enough.
    EXPECT_TRUE(claim.EqualTo({RoleInfo("update_controller", "admin"), RoleInfo("ynx_agent", "admin")}));
}

}  // namespace
}  // namespace Zembrix::Kzp::Role
