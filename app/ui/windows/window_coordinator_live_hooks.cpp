#include "app/ui/windows/window_coordinator_live_hooks.h"

#include "app/ui/windows/coordinator_alerts.h"
#include "app/ui/windows/live_cloud_actions.h"
#include "app/ui/windows/live_cloud_storage_passwords.h"
#include "app/ui/windows/live_window_coordinator_factory.h"
#include "app/ui/windows/live_window_coordinator_services.h"
#include "app/ui/windows/storage_operation_live_hooks.h"
#include "app/volumes/system/live_volume_manager_system.h"

namespace tessarine {

void bindStorageQuestions(LiveSystemOptions& options, AlertPresenter& alerts) {
    AlertPresenter* shown = &alerts;
    options.resolveBusyTVC = [shown](std::string name, std::string holder) {
        return confirmMarkedStorageAccess(*shown, std::move(name), std::move(holder));
    };
    options.noteExistingReadOnly = [shown] { showAlreadyOpenReadOnlyAlert(*shown); };
}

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
