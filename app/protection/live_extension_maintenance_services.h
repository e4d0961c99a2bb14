#pragma once

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_extension_maintenance.h"

namespace tessarine {

// The service named by the environment, its unit, real time, this build's
// versions and the executable this process runs.
class LiveExtensionMaintenanceServices final : public StorageGuardExtensionMaintenance::Services {
public:
    LiveExtensionMaintenanceServices();

    QCoro::Task<StorageGuardStatus> status() override;

private:
    StorageGuardClientEndpoint endpoint_ = StorageGuardClientEndpoint::fromEnvironment();
};

}  // namespace tessarine
