// The setup checklist's derivation from its three findings.

#include <gtest/gtest.h>

#include "app/settings/storage_setup_snapshot.h"

namespace tessarine {
namespace {

using Module = FSKitRegistrationMaintenance::Module;
using Modules = std::optional<std::vector<Module>>;
using SetupState = StorageGuardExtensionMaintenance::SetupState;
using Step = StorageSetupStep;

// Builds setup snapshots directly from their findings, without hooks, tasks or a clock, and
// compares the steps with tables. The module list and the expected host path decide the
// file-system step, and the guard's setup state decides the guard step. The guard's status decides
// the access step and the protection flag, but counts only while the state is enabled. Each table
// keeps the findings it is not about at working values, so a wrong step points to one rule.
constexpr const char* kHostPath = "/opt/tessarine/libexec/tessarinefs";

// The default is the full edition; passing true selects the reader edition, in which missing
// reader protection also keeps the protection flag false.
StorageSetupSnapshot::Expectation installed(bool readOnlyMountsOnly = false) {
    return {kHostPath, readOnlyMountsOnly, "Tessarine Mount"};
}

// A status on which open-storage protection works.
StorageGuardStatus workingStatus() {
    // Tests copy this status and change the fields they are about, so a new condition for
    // readiness needs its field set here too.
    StorageGuardStatus status;
    status.desiredEnabled = true;
    status.appliedEnabled = true;
    status.readiness = StorageGuardReadiness::working;
    status.openStorageProtectionAlwaysOn = true;
    status.backendConnected = true;
    status.subscriptionsVerified = true;
    status.productionPolicyInstalled = true;
    status.directoryIndexReady = true;
    status.readerOpenProtectionSupported = true;
    return status;
}

TEST(StorageSetupSnapshotTest, FileSystemStepJudgesTheModulesOfTheInstalledHost) {
    const Module ours{FSKitRegistrationMaintenance::kModuleIdentifier, kHostPath, true};
    // Ready or required needs exactly one module with our identifier, at a path equal to the host
    // path character for character; the module's last field then picks between the two. Two copies
    // give unavailable even though one of them is at the right path.
    const std::vector<std::tuple<const char*, Modules, std::optional<std::string>, Step>> rows = {
        {"no list", std::nullopt, kHostPath, Step::unavailable},
        {"no module", std::vector<Module>{}, kHostPath, Step::unavailable},
        {"another identifier", std::vector<Module>{{"com.example.fs", kHostPath, true}}, kHostPath, Step::unavailable},
        {"ours, enabled", std::vector<Module>{ours}, kHostPath, Step::ready},
        {"ours, FUSE unusable", std::vector<Module>{{ours.identifier, kHostPath, false}}, kHostPath, Step::required},
        {"two copies", std::vector<Module>{ours, {ours.identifier, "/usr/libexec/tessarine/tessarinefs", true}},
         kHostPath, Step::unavailable},
        {"another path", std::vector<Module>{{ours.identifier, "/usr/libexec/tessarine/tessarinefs", true}}, kHostPath,
         Step::unavailable},
        {"a path differing in case", std::vector<Module>{{ours.identifier, "/opt/Tessarine/libexec/tessarinefs", true}},
         kHostPath, Step::unavailable},
        {"no installed host", std::vector<Module>{ours}, std::nullopt, Step::unavailable},
    };
    for (const auto& [name, modules, hostPath, expected] : rows) {
        SCOPED_TRACE(name);
        StorageSetupSnapshot::Expectation expectation = installed();
        // Replaces the path from installed(), so that a row can also stand for a machine with no
        // installed host.
        expectation.modulePath = hostPath;
        const auto snapshot = StorageSetupSnapshot::make(modules, SetupState::enabled, workingStatus(), expectation);
        EXPECT_EQ(snapshot.fileSystem, expected);
        EXPECT_EQ(snapshot.applicationName, "Tessarine Mount");
    }
}

TEST(StorageSetupSnapshotTest, GuardStepsFollowTheSetupState) {
    const Modules modules = std::vector<Module>{{FSKitRegistrationMaintenance::kModuleIdentifier, kHostPath, true}};
    // The enabled state is absent because it is the one that brings the status into play; it is
    // checked after the loop.
    const std::vector<std::pair<SetupState, Step>> rows = {
        {SetupState::checking, Step::checking},       {SetupState::needsApproval, Step::required},
        {SetupState::outdated, Step::updating},       {SetupState::restartRequired, Step::restartRequired},
        {SetupState::unavailable, Step::unavailable},
    };
    for (const auto& [state, expected] : rows) {
        SCOPED_TRACE(caseName(state));
        // The status is not looked at unless the service is set up.
        const auto snapshot = StorageSetupSnapshot::make(modules, state, workingStatus(), installed());
        EXPECT_EQ(snapshot.guardExtension, expected);
        // The status passed in is fully working, so reading it by mistake would give ready here
        // instead of checking.
        EXPECT_EQ(snapshot.fullDiskAccess, Step::checking);
        EXPECT_FALSE(snapshot.protectionReady);
        EXPECT_FALSE(snapshot.isComplete());
    }
    // The state is the sole difference from the calls in the loop, so it alone turns these steps
    // ready.
    const auto enabled = StorageSetupSnapshot::make(modules, SetupState::enabled, workingStatus(), installed());
    EXPECT_EQ(enabled.guardExtension, Step::ready);
    EXPECT_EQ(enabled.fullDiskAccess, Step::ready);
    EXPECT_TRUE(enabled.protectionReady);
    EXPECT_TRUE(enabled.isComplete());
}

TEST(StorageSetupSnapshotTest, AccessStepFollowsTheStatusOfTheEnabledService) {
    const Modules modules = std::vector<Module>{{FSKitRegistrationMaintenance::kModuleIdentifier, kHostPath, true}};
    StorageGuardStatus needsAccess = workingStatus();
    // The backend stays connected in this copy, which shows that missing privileges win over a
    // working connection.
    needsAccess.readiness = StorageGuardReadiness::needsPrivileges;
    StorageGuardStatus notConnected = workingStatus();
    notConnected.backendConnected = false;
    notConnected.readiness = StorageGuardReadiness::backendUnavailable;
    StorageGuardStatus indexing = workingStatus();
    // The access step stays ready without the index, but the protection flag turns false, so the
    // two are judged separately.
    indexing.directoryIndexReady = false;
    StorageGuardStatus noReaderProtection = workingStatus();
    // Used in two rows, since this field matters for the reader edition and not for the full one.
    noReaderProtection.readerOpenProtectionSupported = false;

    struct Row {
        const char* name;
        std::optional<StorageGuardStatus> status;
        bool readOnlyMountsOnly;
        Step access;
        bool protectionReady;
    };
    // An enabled service without a status gives unavailable, unlike a service that is not enabled,
    // whose access step is checking.
    const std::vector<Row> rows = {
        {"no status", std::nullopt, false, Step::unavailable, false},
        {"needs access though connected", needsAccess, false, Step::required, false},
        {"not connected", notConnected, false, Step::checking, false},
        {"index not ready", indexing, false, Step::ready, false},
        {"full edition without reader protection", noReaderProtection, false, Step::ready, true},
        {"reader edition without reader protection", noReaderProtection, true, Step::ready, false},
        {"reader edition with reader protection", workingStatus(), true, Step::ready, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto snapshot =
            StorageSetupSnapshot::make(modules, SetupState::enabled, row.status, installed(row.readOnlyMountsOnly));
        EXPECT_EQ(snapshot.fullDiskAccess, row.access);
        EXPECT_EQ(snapshot.protectionReady, row.protectionReady);
        // The file-system and guard steps are ready in each row, so completeness comes down to
        // these two values. For "index not ready" the access step is ready but the flag is false,
        // so the snapshot is incomplete.
        EXPECT_EQ(snapshot.isComplete(), row.access == Step::ready && row.protectionReady);
    }
}

TEST(StorageSetupSnapshotTest, StatusTextsEndInOneEllipsisCharacter) {
    // The escape is one character; three full stops would look similar but compare unequal.
    EXPECT_EQ(statusText(Step::checking), "Checking\u2026");
    EXPECT_EQ(statusText(Step::updating), "Updating\u2026");
    EXPECT_EQ(statusText(Step::required), "Permission Required");
    EXPECT_EQ(statusText(Step::ready), "Ready");
    EXPECT_EQ(statusText(Step::unavailable), "Not Verified");
    EXPECT_EQ(statusText(Step::restartRequired), "Restart Required");
}

}  // namespace
}  // namespace tessarine
