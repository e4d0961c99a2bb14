#pragma once

// The setup checklist's hooks on the running system: the installed
// file-system host, the protection service's setup state and status, and
// the edition.

#include <memory>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_extension_maintenance.h"
#include "app/runtime/clock.h"
#include "app/settings/storage_setup_model.h"

namespace tessarine {

struct StorageSetupServices {
    // Observed, and asked to look again by `prepare`; outlives the hooks.
    StorageGuardExtensionMaintenance* guardMaintenance = nullptr;
    // Where the status is read while the service is set up.
    StorageGuardClientEndpoint endpoint;
    // The pause between checks runs on it.
    std::shared_ptr<Clock> clock;
    // Whether the edition mounts read-only only.
    bool readOnlyMountsOnly = true;

    // The shared maintenance, the endpoint of the environment, real time and
    // this build's edition.
    static StorageSetupServices live();
};

inline constexpr std::chrono::seconds kStorageSetupPause{2};

StorageSetupModel::Hooks liveStorageSetupHooks(StorageSetupServices services);

// The name shown in the checklist: the application's display name, else the
// process name.
std::string storageSetupDisplayName();

}  // namespace tessarine
