#include "app/ui/windows/window_coordinator_live_hooks.h"

#include <QDesktopServices>
#include <QUrl>

#include "app/cloud/domain/cloud_domain.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/dialogs/file_manager_reveal.h"
#include "app/ui/dialogs/workspace.h"
#include "app/ui/shell/eject_flow.h"
#include "app/ui/storagekeys/change_storage_password_model.h"
#include "app/ui/storagekeys/storage_password_operations.h"
#include "app/ui/windows/coordinator_alerts.h"
#include "app/ui/windows/live_cloud_actions.h"
#include "app/ui/windows/live_window_coordinator_factory.h"
#include "app/ui/windows/live_window_coordinator_services.h"
#include "app/ui/windows/storage_library_view.h"
#include "app/ui/windows/storage_operation_live_hooks.h"
#include "app/ui/windows/window_catalogue.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "app/volumes/volume_manager.h"
#include "cloudcore/identity/cloud_storage_locator.h"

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
    VolumeManager* manager = &services.manager;
    std::shared_ptr<Workspace> workspace = services.workspace;
    hooks.cloud = std::make_shared<LiveCloudActions>(services);
    AlertPresenter* alerts = &services.alerts;
    CloudDomain* domain = &services.cloudDomain;

    hooks.promptServices.workspace = services.workspace;
    hooks.promptServices.cloudStorageIdentifier = [](const CloudObjectLocator& locator) {
        return std::optional<Uuid>(cloudStorageIdentifier(locator));
    };
    hooks.promptServices.signalCloudContainer = [domain](std::string itemIdentifier) {
        return domain->signalCloudContainer(std::move(itemIdentifier));
    };
    hooks.promptServices.panels = services.panels;
    Clock* clock = &services.clock;

    std::shared_ptr<FilePanelPresenter> panels = services.panels;
    hooks.library.choose = [panels](StorageLibraryPanel panel) -> QCoro::Task<std::vector<std::string>> {
        if (!panels) co_return std::vector<std::string>{};
        FilePanelRequest request;
        request.title = panel.message;
        request.mode = panel.severalFiles ? FilePanelRequest::Mode::files : FilePanelRequest::Mode::oneFile;
        request.extensions = std::move(panel.extensions);
        co_return co_await panels->choose(std::move(request));
    };
    hooks.library.revealFile = [workspace](const std::string& path) {
        if (workspace) workspace->revealFiles({path});
    };
    const StorageOperationWindowHooks operations = liveStorageOperationWindowHooks(*manager, panels);
    // The library's password sheet is the password window's content for the
    // chosen item; in this edition its change answers with the edition's alert.
    auto passwordSheet = [operations](const SavedStorageItem& item, std::function<void()> dismiss) -> QWidget* {
        auto model = std::make_unique<ChangeStoragePasswordModel>(item, StoragePasswordOperation::change,
                                                                  operations.password, notifyImportantEvent);
        model->onFinish = std::move(dismiss);
        QWidget* sheet = operations.passwordContent(*model);
        model.release()->setParent(sheet);
        return sheet;
    };
    hooks.library.content = [manager, clock, alerts, passwordSheet](StorageLibraryModel& model) -> QWidget* {
        StorageLibraryView::Services view{
            *manager, *clock,
            [manager, alerts](const MountedVolume& volume) {
                // Runs on by itself, as a menu command's eject does.
                static_cast<void>(
                    ejectVolume(volume, *manager, EjectFlowServices{*alerts, liveMountedStorageProcesses, {}}));
            },
            passwordSheet};
        return new StorageLibraryView(model, std::move(view));
    };
    hooks.operations = operations;
    hooks.library.userResized = [] { UserDefaults::standard().set(kStorageLibraryUserResizedKey, true); };
    return hooks;
}

}  // namespace tessarine
