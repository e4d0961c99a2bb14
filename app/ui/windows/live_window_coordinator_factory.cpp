/*
 * Builds the coordinator's windows and the views shown in them from one set of live services.
 * Settings, log, setup and new-storage contents are requested from the application parts, while
 * the other views are created here over models the caller passes in. Helpers for key files,
 * passwords and properties are made once in the constructor and shared by the views and models
 * that need them. Models with an open panel get it before their view is created.
 */
#include "app/ui/windows/live_window_coordinator_factory.h"

#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/mount/live_mounted_storage_properties_hooks.h"
#include "app/ui/mount/mounted_storage_properties_view.h"
#include "app/ui/storagekeys/key_block_restore_operations.h"
#include "app/ui/storagekeys/live_storage_password_hooks.h"
#include "app/ui/storagekeys/storage_header_backup_view.h"
#include "app/ui/storagekeys/storage_header_restore_view.h"
#include "app/ui/storagekeys/storage_hidden_creation_view.h"
#include "app/ui/windows/live_mounted_storage_properties_services.h"
#include "app/ui/windows/live_storage_library_view_services.h"
#include "app/ui/windows/password_sheet_view.h"
#include "app/ui/windows/sheet_key_files_editor.h"
#include "app/ui/windows/sheet_open_panel.h"
#include "app/ui/windows/storage_library_view.h"
#include "app/ui/windows/window_factory.h"
#include "app/ui/windows/window_frames.h"

namespace tessarine {
// The prompt view takes a shared pointer to the alert presenter, which the services hold by
// reference. The pointer is therefore built over an empty owner: it refers to the presenter but
// never deletes it or keeps it alive, so the presenter must outlast each copy. The members are set
// in the order the class declares them, not the order written here.
LiveWindowCoordinatorFactory::LiveWindowCoordinatorFactory(const LiveWindowServices& services)
    : services_(services),
      frames_(std::make_shared<WindowFrameStore>(UserDefaults::standardPath())),
      promptView_{services.panels, std::shared_ptr<AlertPresenter>(std::shared_ptr<void>(), &services.alerts),
                  services.defaultsObserver},
      editKeyFiles_(sheetKeyFilesEditor(services.panels)),
      passwordOperations_(std::make_shared<LiveStoragePasswordHooks>(services.manager)),
      propertiesServices_(std::make_shared<LiveMountedStoragePropertiesServices>(
          services.manager, services.alerts, services.cloudDomain, services.workspace)) {}

OwnedWindow LiveWindowCoordinatorFactory::makeWindow(const WindowRequest& request, ManagedWindowDelegate& delegate,
                                                     const Content& content) {
    // The frame store is shared by the windows made here, so their positions are kept in one
    // place.
    OwnedWindow window = makeCoordinatedWindow(request, delegate, content, *frames_, UserDefaults::standard());
    // The window is held through an interface that need not be a widget. The cast finds the widget
    // side if there is one, and a window without it gets no menu commands.
    if (auto* widget = dynamic_cast<QWidget*>(window.get())) services_.application.addCommands(*widget);
    return window;
}

QWidget* LiveWindowCoordinatorFactory::settingsContent() { return services_.application.settingsContent(); }

QWidget* LiveWindowCoordinatorFactory::logContent() { return services_.application.logContent(); }

QWidget* LiveWindowCoordinatorFactory::setupContent(StorageSetupModel& setup, std::function<void()> cancel) {
    return services_.application.setupContent(setup, std::move(cancel));
}

QWidget* LiveWindowCoordinatorFactory::newStorageContent(std::function<void()> finish) {
    return services_.application.newStorageContent(std::move(finish));
}

QWidget* LiveWindowCoordinatorFactory::promptContent(MountPromptModel& model) {
    // The view is returned without a parent and refers to the caller's model, so the model must
    // outlive it.
    return new MountPromptView(model, promptView_);
}

QWidget* LiveWindowCoordinatorFactory::propertiesContent(MountedStoragePropertiesModel& model) {
    return new MountedStoragePropertiesView(model, services_.alerts);
}

std::unique_ptr<MountedStoragePropertiesModel> LiveWindowCoordinatorFactory::makePropertiesModel(
    const MountedVolume& volume) {
    // Each model owns a hooks object of its own, but the services behind the hooks are shared and
    // counted, so they last as long as the last model that uses them.
    return std::make_unique<MountedStoragePropertiesModel>(
        volume, std::make_unique<LiveMountedStoragePropertiesHooks>(services_.manager, propertiesServices_),
        services_.clock);
}

QWidget* LiveWindowCoordinatorFactory::passwordContent(ChangeStoragePasswordModel& model) {
    // Uses the same view and key-file editing as the library's password sheet, but the model stays
    // with the caller instead of passing to the view.
    return passwordSheetView(model, services_.panels, editKeyFiles_);
}

QWidget* LiveWindowCoordinatorFactory::hiddenContent(StorageHiddenCreationModel& model) {
    // The panel is set on the model before the view is built over it. Without a presenter the
    // model's openPanel is left as it was.
    if (services_.panels) model.openPanel = sheetOpenPanel<StorageHiddenCreationModel::PanelAnswer>(services_.panels);
    return new StorageHiddenCreationView(model, editKeyFiles_);
}

QWidget* LiveWindowCoordinatorFactory::backupContent(StorageHeaderBackupModel& model) {
    return new StorageHeaderBackupView(&model, editKeyFiles_);
}

QWidget* LiveWindowCoordinatorFactory::restoreContent(StorageHeaderRestoreModel& model) {
    // The presenter is passed by reference here, hence the null test before it is dereferenced.
    if (services_.panels) model.openPanel = defaultKeyBlockRestoreOpenPanel(*services_.panels);
    return new StorageHeaderRestoreView(&model, editKeyFiles_);
}

QWidget* LiveWindowCoordinatorFactory::libraryContent(StorageLibraryModel& model) {
    // The view takes sole ownership of its services, which in turn share the password operations
    // and panels with this factory.
    return new StorageLibraryView(
        model, std::make_unique<LiveStorageLibraryViewServices>(services_.manager, services_.clock, services_.alerts,
                                                                passwordOperations_, services_.panels, editKeyFiles_));
}

void LiveWindowCoordinatorFactory::libraryUserResized() {
    // The mark is only ever set to true here, so later resizes change nothing.
    UserDefaults::standard().set(kStorageLibraryUserResizedKey, true);
}

}  // namespace tessarine
