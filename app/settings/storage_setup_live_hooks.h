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

inline constexpr std::chrono::seconds kStorageSetupPause{2};

class LiveStorageSetupHooks final : public StorageSetupModel::Hooks {
public:
    // `guardMaintenance` is observed, asked to look again by prepare() and
    // outlives the hooks; the status is read at `endpoint` while the service
    // is set up; the pause between checks runs on `clock`; and
    // `readOnlyMountsOnly` says whether the edition mounts read-only only.
    LiveStorageSetupHooks(StorageGuardExtensionMaintenance& guardMaintenance, StorageGuardClientEndpoint endpoint,
                          std::shared_ptr<Clock> clock, bool readOnlyMountsOnly)
        : guardMaintenance_(guardMaintenance),
          endpoint_(std::move(endpoint)),
          clock_(std::move(clock)),
          readOnlyMountsOnly_(readOnlyMountsOnly) {}

    // The shared maintenance, the endpoint of the environment, real time and
    // this build's edition.
    static std::shared_ptr<LiveStorageSetupHooks> live();

    QCoro::Task<StorageSetupSnapshot> load() override;
    void prepare() override;
    // Linux has no settings pages to open: the checklist's texts say what to do.
    void openSettings(int) override {}
    QCoro::Task<void> pause(std::stop_token stop) override;

private:
    StorageGuardExtensionMaintenance& guardMaintenance_;
    StorageGuardClientEndpoint endpoint_;
    std::shared_ptr<Clock> clock_;
    bool readOnlyMountsOnly_;
};

// The name shown in the checklist: the application's display name, else the
// process name.
std::string storageSetupDisplayName();

}  // namespace tessarine
