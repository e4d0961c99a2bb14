#include "app/ui/windows/window_coordinator_live_hooks.h"

#include "app/ui/windows/live_cloud_actions.h"
#include "app/ui/windows/live_cloud_storage_passwords.h"
#include "app/ui/windows/live_window_coordinator_factory.h"
#include "app/ui/windows/live_window_coordinator_services.h"
#include "app/ui/windows/storage_operation_live_hooks.h"

namespace tessarine {

AppWindowCoordinator::Hooks liveWindowCoordinatorHooks(LiveWindowServices services) {
    AppWindowCoordinator::Hooks hooks;
    hooks.storageSetup = services.storageSetup;
    hooks.services = std::make_shared<LiveWindowCoordinatorServices>(services);
    hooks.windows = std::make_shared<LiveWindowCoordinatorFactory>(services);
    hooks.cloud = std::make_shared<LiveCloudActions>(services);
    hooks.promptServices.workspace = services.workspace;
    hooks.promptServices.panels = services.panels;
    hooks.promptServices.cloud = std::make_shared<LiveCloudStoragePasswords>(services.cloudDomain);
    hooks.operations = liveStorageOperationWindowHooks(services.manager, services.panels);
    return hooks;
}

}  // namespace tessarine
