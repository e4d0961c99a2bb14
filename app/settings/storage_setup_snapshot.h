#pragma once

// What the setup checklist found: the state of its three steps (the file
// system host, the protection service, the service's access to the files it
// protects) and whether open-storage protection works.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/protection/storage_guard_extension_maintenance.h"
#include "app/volumes/system/fskit_registration.h"
#include "guard/protocol/status_records.h"

namespace tessarine {

enum class StorageSetupStep { checking, required, ready, unavailable, updating, restartRequired };

// The English status text of a step.
std::string_view statusText(StorageSetupStep step) noexcept;

struct StorageSetupSnapshot {
    std::string applicationName;
    StorageSetupStep fileSystem = StorageSetupStep::checking;
    StorageSetupStep guardExtension = StorageSetupStep::checking;
    StorageSetupStep fullDiskAccess = StorageSetupStep::checking;
    bool protectionReady = false;
    // Why the protection service could not be reached, when it could not.
    std::string guardUnreachable;

    // Every step ready and protection working.
    bool isComplete() const noexcept;

    // What the findings are judged against.
    struct Expectation {
        // The file-system host of this installation; none when there is none.
        std::optional<std::string> modulePath;
        // The edition mounts read-only only: the service must then protect
        // storages opened for reading too.
        bool readOnlyMountsOnly = true;
        std::string applicationName;
    };

    // The derivation. `modules` is none when the list could not be had.
    static StorageSetupSnapshot make(const std::optional<std::vector<FSKitRegistrationMaintenance::Module>>& modules,
                                     StorageGuardExtensionMaintenance::SetupState setupState,
                                     const std::optional<StorageGuardStatus>& status, const Expectation& expectation);

    friend bool operator==(const StorageSetupSnapshot&, const StorageSetupSnapshot&) = default;
};

}  // namespace tessarine
