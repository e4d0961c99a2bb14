/*
 * Derives the three checklist steps from findings gathered elsewhere, and gives each step its
 * text. make() looks nothing up itself, so the same input gives an equal snapshot. The guard's
 * setup state gates the rest: its status counts only once that state is enabled.
 */
#include "app/settings/storage_setup_snapshot.h"

namespace tessarine {
namespace {

using SetupState = StorageGuardExtensionMaintenance::SetupState;

// Ready needs exactly one module with our identifier, at the expected path and enabled. A single
// match at that path but disabled gives required; at another path it gives unavailable, enabled or
// not.
StorageSetupStep fileSystemStep(const std::optional<std::vector<FSKitRegistrationMaintenance::Module>>& modules,
                                const std::optional<std::string>& modulePath) {
    if (!modules || !modulePath) return StorageSetupStep::unavailable;
    const FSKitRegistrationMaintenance::Module* found = nullptr;
    for (const auto& module : *modules) {
        if (module.identifier != FSKitRegistrationMaintenance::kModuleIdentifier) continue;
        // Two installations at once: which one runs cannot be told.
        if (found) return StorageSetupStep::unavailable;
        // The loop goes on after a match, because only a full pass can rule out a second one.
        found = &module;
    }
    if (!found || found->path != *modulePath) return StorageSetupStep::unavailable;
    return found->enabled ? StorageSetupStep::ready : StorageSetupStep::required;
}

StorageSetupStep guardStep(SetupState state) {
    switch (state) {
        case SetupState::checking:
            return StorageSetupStep::checking;
        case SetupState::needsApproval:
            return StorageSetupStep::required;
        case SetupState::enabled:
            return StorageSetupStep::ready;
        case SetupState::outdated:
            return StorageSetupStep::updating;
        case SetupState::restartRequired:
            return StorageSetupStep::restartRequired;
        case SetupState::unavailable:
            return StorageSetupStep::unavailable;
    }
    // The switch has no default, so a compiler can warn about an unhandled enumerator; a value
    // outside the enumeration ends here.
    return StorageSetupStep::unavailable;
}

}  // namespace

std::string_view statusText(StorageSetupStep step) noexcept {
    switch (step) {
        case StorageSetupStep::checking:
            return "Checking\u2026";
        case StorageSetupStep::required:
            return "Permission Required";
        case StorageSetupStep::ready:
            return "Ready";
        case StorageSetupStep::unavailable:
            return "Not Verified";
        case StorageSetupStep::updating:
            return "Updating\u2026";
        case StorageSetupStep::restartRequired:
            return "Restart Required";
    }
    return "Not Verified";
}

// protectionReady is asked separately because a connected backend makes file access ready even
// while open-storage protection is not.
bool StorageSetupSnapshot::isComplete() const noexcept {
    return fileSystem == StorageSetupStep::ready && guardExtension == StorageSetupStep::ready &&
           fullDiskAccess == StorageSetupStep::ready && protectionReady;
}

StorageSetupSnapshot StorageSetupSnapshot::make(
    const std::optional<std::vector<FSKitRegistrationMaintenance::Module>>& modules, SetupState setupState,
    const std::optional<StorageGuardStatus>& status, const Expectation& expectation) {
    StorageSetupSnapshot snapshot;
    snapshot.applicationName = expectation.applicationName;
    snapshot.fileSystem = fileSystemStep(modules, expectation.modulePath);
    snapshot.guardExtension = guardStep(setupState);
    // Returning here leaves file access at checking and protectionReady false, even when a status
    // was passed in.
    if (setupState != SetupState::enabled) return snapshot;
    if (!status) {
        snapshot.fullDiskAccess = StorageSetupStep::unavailable;
        return snapshot;
    }
    // Tested before the connection, so a missing permission shows as required, whatever
    // backendConnected says.
    if (status->readiness == StorageGuardReadiness::needsPrivileges) {
        snapshot.fullDiskAccess = StorageSetupStep::required;
    } else {
        snapshot.fullDiskAccess = status->backendConnected ? StorageSetupStep::ready : StorageSetupStep::checking;
    }
    // With readOnlyMountsOnly set, a status that is ready but lacks reader support gives false;
    // without it, reader support is not asked for.
    snapshot.protectionReady = status->openStorageProtectionReady() &&
                               (!expectation.readOnlyMountsOnly || status->readerOpenProtectionSupported);
    return snapshot;
}

}  // namespace tessarine
