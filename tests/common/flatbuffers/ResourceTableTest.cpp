/*
 * Checks the table of embedded binary schemas and its lookup functions. kExpected lists every
 * entry in table order with the root type its schema must declare. The tests check the table's
 * length, strict byte order and zero terminator. They also check that each blob verifies as a
 * reflection schema with that root, that lookup matches whole names only, and that LoadResource
 * copies each blob byte for byte.
 */
#include <cstring>
#include <set>
#include <string>

#include <flatbuffers/reflection.h>
#include <gtest/gtest.h>

#include "common/SchemaResources.h"

namespace {

// One expected entry: the table name and the qualified root table name.
struct ExpectedResource {
    const char* name;
    const char* rootType;  // empty: the schema declares none
};

// The order is strcmp order. "policies/policy.bfbs" comes before "policies/policy_schedule.bfbs"
// because '.' sorts below '_'. Uppercase "tasks/UpdateAgentArgs" comes before lowercase
// "tasks/av_scan_arguments".
const ExpectedResource kExpected[] = {
    {"advanced_restart_settings.bfbs", ""},
    {"approved_updates.bfbs", "Zembrix.Kzp.Event.PM.ApprovedUpdatesResponse"},
    {"configs/backup_scan_settings.bfbs", "Zembrix.Kzp.ConfigurationSchemas.BackupScanSettings"},
    {"event.bfbs", "Zembrix.Kzp.Event.EMEvent"},
    {"policies/ad_device_onboarding_policy.bfbs", "Zembrix.Kzp.Policy.ActiveDirectoryDeviceOnboardingPolicySettings"},
    {"policies/global_exclusions_policy.bfbs", "Zembrix.Kzp.Policy.GlobalExclusionsPolicy"},
    {"policies/mse_policy.bfbs", "Zembrix.Kzp.Policy.MsePolicy"},
    {"policies/policy.bfbs", "Zembrix.Kzp.Policy.Policy"},
    {"policies/policy_schedule.bfbs", "Zembrix.Kzp.Policy.ScheduleV1.ScheduleType"},
    {"policies/policy_schedule_v2.bfbs", "Zembrix.Kzp.Policy.ScheduleV2.ScheduleType"},
    {"policies/policy_section.bfbs", "Zembrix.Kzp.Policy.PolicySection"},
    {"policies/policy_section_v1.bfbs", "Zembrix.Kzp.PolicyV1.PolicySection"},
    {"policies/remote_management_policy.bfbs", "Zembrix.Kzp.Policy.RemoteManagementPolicy"},
    {"policies/software_deployment.bfbs", "Zembrix.Kzp.Policy.SoftwareDeployment"},
    {"policies/windows_defender_policy.bfbs", "Zembrix.Kzp.Policy.WindowsDefenderPolicy"},
    {"reports/available_updates.bfbs", "Zembrix.Kzp.Event.PM.AvailableUpdates"},
    {"sw_repository_package.bfbs", "Zembrix.Kzp.SwDeployment.PackageResponse"},
    {"sw_repository_softwares.bfbs", "Zembrix.Kzp.SwDeployment.SoftwaresResponse"},
    {"tasks/CheckCredsArgs.bfbs", "Zembrix.Kzp.RemInst.CheckCreds.CheckCredsArgs"},
    {"tasks/RegisterHostArgs.bfbs", "Zembrix.Kzp.RemInst.RegisterHost.RegisterHostArgs"},
    {"tasks/RemoteInstallADArgs.bfbs", "Zembrix.Kzp.RemInst.RemoteInstallAD.RemoteInstallADArgs"},
    {"tasks/RemoteInstallArgs.bfbs", "Zembrix.Kzp.RemInst.RemoteInstall.RemoteInstallArgs"},
    {"tasks/UpdateAgentArgs.bfbs", "Zembrix.Kzp.RemInst.UpdateAgent.UpdateAgentArgs"},
    {"tasks/UpdateFeatureSetArgs.bfbs", "Zembrix.Kzp.RemInst.UpdateFeatureSet.UpdateFeatureSetArgs"},
    {"tasks/av_scan_arguments.bfbs", "Zembrix.Kzp.AV.AVScanArguments"},
    {"tasks/backup_scan_arguments.bfbs", "Zembrix.Kzp.Backup.ScanArgs"},
    {"tasks/fixnow_argument.bfbs", "Zembrix.Kzp.PM.Fixnow.Arguments"},
    {"tasks/fixnowtp_argument.bfbs", "Zembrix.Kzp.PM.Fixnowtp.TpArguments"},
    {"tasks/fixnowwin_argument.bfbs", "Zembrix.Kzp.PM.Fixnowwin.WinArguments"},
    {"tasks/orchestrator_arguments.bfbs", "Zembrix.Kzp.Orc.OrchestratorArguments"},
    {"tasks/packageinstall_argument.bfbs", "Zembrix.Kzp.SwDeployment.PackageInstallArguments"},
    {"tasks/packageuninstall_argument.bfbs", "Zembrix.Kzp.SwDeployment.PackageUninstallArguments"},
    {"tasks/pm_arguments.bfbs", "Zembrix.Kzp.PM.PMArguments"},
    {"tasks/run_backup_arguments.bfbs", "Zembrix.Kzp.Backup.RunBackupArguments"},
    {"tasks/run_update_arguments.bfbs", "Zembrix.Kzp.Update.RunUpdateArguments"},
    {"tasks/va_scan_arguments.bfbs", "Zembrix.Kzp.VA.VaScanArguments"},
    {"updates_install_status.bfbs", "Zembrix.Kzp.Event.PM.UpdatesInstallReport"},
};
// The entry count comes from the array itself, so it follows any edit to the list.
constexpr std::size_t kExpectedCount = sizeof(kExpected) / sizeof(kExpected[0]);

// Counts records before the first null name; the loop depends on the table ending with such a
// record.
std::size_t TableSize() {
    std::size_t count = 0;
    while (_resource_files[count].name != nullptr) {
        ++count;
    }
    return count;
}

TEST(ResourceTable, HoldsTheThirtySevenSchemasInByteOrderAndEndsWithAZeroRecord) {
    // Ties the number in the test name to the list, so adding an entry means updating both.
    static_assert(kExpectedCount == 37);
    ASSERT_EQ(TableSize(), kExpectedCount);
    for (std::size_t i = 0; i < kExpectedCount; ++i) {
        EXPECT_STREQ(_resource_files[i].name, kExpected[i].name);
        if (i > 0) {
            // Requiring strictly less than zero also rules out duplicate names.
            EXPECT_LT(std::strcmp(_resource_files[i - 1].name, _resource_files[i].name), 0) << _resource_files[i].name;
        }
    }
    // The terminator sits at index kExpectedCount; besides its null name, its data must be null
    // and its size zero.
    const ResourceFile& last = _resource_files[kExpectedCount];
    EXPECT_EQ(last.data, nullptr);
    EXPECT_EQ(last.size, 0u);
}

TEST(ResourceTable, EveryEntryIsAValidBinarySchemaWithItsRootType) {
    for (const ExpectedResource& expected : kExpected) {
        SCOPED_TRACE(expected.name);
        // ResourceData gives only a pointer, so the size is found by scanning the table for the
        // same name.
        const unsigned char* data = ResourceData(expected.name);
        ASSERT_NE(data, nullptr);
        std::size_t size = 0;
        for (const ResourceFile* record = _resource_files; record->name != nullptr; ++record) {
            if (std::strcmp(record->name, expected.name) == 0) {
                size = static_cast<std::size_t>(record->size);
            }
        }
        // Checks the reflection file identifier before full verification.
        ASSERT_TRUE(reflection::SchemaBufferHasIdentifier(data));
        flatbuffers::Verifier verifier(data, size);
        // Verification bounds every read by the size found above.
        ASSERT_TRUE(reflection::VerifySchemaBuffer(verifier));
        const reflection::Schema* schema = reflection::GetSchema(data);
        if (*expected.rootType == '\0') {
            EXPECT_EQ(schema->root_table(), nullptr);
        } else {
            ASSERT_NE(schema->root_table(), nullptr);
            EXPECT_EQ(schema->root_table()->name()->str(), expected.rootType);
        }
    }
}

TEST(ResourceTable, LookupComparesTheWholeNameExactly) {
    // Lookup succeeds only on a name identical to an entry. Case, extension, a leading "./", a
    // trailing space, an empty name and nullptr all miss.
    EXPECT_TRUE(ResourceExists("event.bfbs"));
    EXPECT_FALSE(ResourceExists("Event.bfbs"));
    EXPECT_FALSE(ResourceExists("event.fbs"));
    EXPECT_FALSE(ResourceExists("./event.bfbs"));
    EXPECT_FALSE(ResourceExists("event.bfbs "));
    EXPECT_FALSE(ResourceExists(""));
    EXPECT_FALSE(ResourceExists(nullptr));
    EXPECT_EQ(ResourceData("tasks/missing.bfbs"), nullptr);

    std::string out = "untouched";
    // The string is twelve characters, with a NUL after "event.bfbs". A lookup that stopped at the
    // NUL would find the entry; this one must not.
    EXPECT_FALSE(LoadResource(std::string("event.bfbs\0x", 12), &out));
    EXPECT_FALSE(LoadResource("tasks\\UpdateAgentArgs.bfbs", &out));
    // Failed loads leave the output string as it was.
    EXPECT_EQ(out, "untouched");
}

TEST(ResourceTable, LoadResourceCopiesTheFullBytes) {
    for (const ResourceFile* record = _resource_files; record->name != nullptr; ++record) {
        std::string out;
        ASSERT_TRUE(LoadResource(record->name, &out)) << record->name;
        // The copy must match the record's full size, including any zero bytes inside the blob.
        ASSERT_EQ(out.size(), record->size);
        EXPECT_EQ(std::memcmp(out.data(), record->data, out.size()), 0);
        // ResourceData returns the table's own pointer, not a copy.
        EXPECT_EQ(ResourceData(record->name), record->data);
    }
}

}  // namespace
