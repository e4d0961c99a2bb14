#include "app/ui/windows/window_coordinator_live_hooks.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

#include "app/cloud/accounts/cloud_accounts_removal.h"
#include "app/cloud/cloud_authorization.h"
#include "app/cloud/cloud_store_io.h"
#include "app/cloud/domain/cloud_domain.h"
#include "app/cloud/google_sign_in.h"
#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/runtime/blocking_work.h"
#include "app/settings/cloud_sync_folders.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/dialogs/file_manager_reveal.h"
#include "app/ui/dialogs/workspace.h"
#include "app/ui/mount/mount_prompt_view.h"
#include "app/ui/mount/mounted_storage_properties_view.h"
#include "app/ui/shell/eject_flow.h"
#include "app/ui/storagekeys/change_storage_password_model.h"
#include "app/ui/storagekeys/storage_password_operations.h"
#include "app/ui/windows/coordinator_alerts.h"
#include "app/ui/windows/error_alert.h"
#include "app/ui/windows/storage_library_view.h"
#include "app/ui/windows/storage_operation_live_hooks.h"
#include "app/ui/windows/window_catalogue.h"
#include "app/ui/windows/window_factory.h"
#include "app/ui/windows/window_frames.h"
#include "app/volumes/container_password_change_error.h"
#include "app/volumes/file_provider_item.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "app/volumes/volume_manager.h"
#include "base/values/storage_names.h"
#include "cloudcore/identity/cloud_storage_locator.h"
#include "findersync/volume_sidebar_store.h"

namespace tessarine {
namespace {

// The kind of storage a file chosen for an operation window is, by its extension.
StorageCreationType operationStorageType(const StorageURL& url, bool archivesSupported) {
    if (!url.isFileURL()) throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::unsupportedType);
    if (hasContainerExtension(url.path())) return StorageCreationType::container;
    if (!hasStorageExtension(url.path()))
        throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::unsupportedType);
    if (!archivesSupported) throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::archiveRequiresMacOS27);
    return StorageCreationType::archive;
}

// The library item of a local file chosen for an operation window. Blocking.
SavedStorageItem operationItem(const StorageURL& url, StorageCreationType type) {
    const UserDefaults defaults = UserDefaults::standard();
    return savedStorageItem(url, type,
                            [&defaults](const std::string& path) { return isInCloudSyncFolder(path, defaults); });
}

// A removal that fails or is cancelled may still have changed the drives, so
// the domain follows it either way.
QCoro::Task<> removeThenSync(QCoro::Task<> removing, CloudDomain* domain) {
    std::exception_ptr failure;
    try {
        co_await std::move(removing);
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<> syncing = domain->sync();
    co_await std::move(syncing);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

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
    hooks.supportsTVA = [] { return true; };
    hooks.identifier = [](std::string path) -> QCoro::Task<Uuid> {
        auto fingerprinting = [path] { return StorageFileFingerprint(path).identifier(); };
        co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(fingerprinting));
    };
    hooks.savedPassword = [](Uuid identifier) -> QCoro::Task<std::optional<std::string>> {
        auto reading = [identifier]() -> std::optional<std::string> {
            try {
                if (std::optional<SecretText> saved = SavedPasswordStore::password(identifier))
                    return std::string(saved->view());
            } catch (const std::exception&) {
            }
            return std::nullopt;
        };
        co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(reading));
    };
    hooks.forgetPassword = [](Uuid identifier) -> QCoro::Task<> {
        auto forgetting = [identifier] {
            try {
                SavedPasswordStore::forget(identifier);
            } catch (const std::exception&) {
            }
        };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(forgetting));
    };
    VolumeManager* manager = &services.manager;
    hooks.notifyImportantEvent = notifyImportantEvent;
    std::shared_ptr<Workspace> workspace = services.workspace;
    hooks.reveal = [workspace](const std::string& path) {
        if (workspace) workspace->openFolder(path);
    };
    hooks.dismissPopover = services.dismissPopover;
    // Each connect has its own authorization, anchored on the window it
    // starts from; the cloud drives follow every change of the accounts.
    CloudDomain* domain = &services.cloudDomain;
    hooks.cloud.authorize = [domain](CloudProviderKind provider) -> QCoro::Task<> {
        CloudAuthorization authorization;
        QCoro::Task<CloudAccountRecord> signIn = authorization.authorize(provider, QApplication::activeWindow());
        co_await std::move(signIn);
        QCoro::Task<> syncing = domain->sync();
        co_await std::move(syncing);
    };
    hooks.present = [](ManagedWindow& window) { window.raise(); };
    AlertPresenter* alerts = &services.alerts;
    hooks.alert = [alerts, open = services.openSettings](const std::exception& error) {
        presentErrorAlert(*alerts, error, open);
    };
    const CloudAccountRemovalServices removal{*manager, *alerts, GoogleSignIn::signOutInBackground};
    hooks.cloud.disconnect = [removal, domain](CloudProviderKind provider) {
        return removeThenSync(disconnectCloudProvider(provider, removal), domain);
    };
    hooks.cloud.logOut = [removal, domain](CloudProviderKind provider) {
        return removeThenSync(logOutCloudProvider(provider, removal), domain);
    };
    hooks.cloud.revealItem = [domain](std::string itemIdentifier) {
        return domain->revealItem(std::move(itemIdentifier));
    };
    hooks.cloudStorageIdentity = [domain](std::string path) {
        return domain->cloudStorageIdentity(StorageURL::fileURL(std::move(path)));
    };
    hooks.cloud.isConnected = [](CloudProviderKind provider) { return CloudStoreIO::isConnected(provider); };
    // A stored account signs in through the tray, never again through the browser.
    hooks.cloud.hasAccount = [](CloudProviderKind provider) -> QCoro::Task<bool> {
        QCoro::Task<std::optional<CloudAccountRecord>> loading = CloudStoreIO::loadAccountInBackground(provider);
        const std::optional<CloudAccountRecord> account = co_await std::move(loading);
        co_return account.has_value();
    };
    hooks.cloud.showTray = services.showPopover;
    hooks.cloud.storageLocator = [](const CloudFileProviderItemIdentity& identity) { return storageLocator(identity); };
    auto frames = std::make_shared<WindowFrameStore>(UserDefaults::standardPath());
    hooks.makeWindow = [frames, addCommands = services.addCommands](const WindowRequest& request,
                                                                    ManagedWindowDelegate& delegate,
                                                                    const AppWindowCoordinator::Content& content) {
        OwnedWindow window = makeCoordinatedWindow(request, delegate, content, *frames, UserDefaults::standard());
        if (auto* widget = dynamic_cast<QWidget*>(window.get()); widget && addCommands) addCommands(*widget);
        return window;
    };
    hooks.settingsContent = services.settingsContent;
    hooks.logContent = services.logContent;
    hooks.setupContent = services.setupContent;
    hooks.newStorageContent = services.newStorageContent;

    // The views take shared presenters; these outlive every window.
    std::shared_ptr<AlertPresenter> sharedAlerts(std::shared_ptr<void>(), alerts);
    MountPromptView::Services viewServices{services.panels, sharedAlerts, services.defaultsObserver};
    hooks.promptContent = [viewServices](MountPromptModel& model) -> QWidget* {
        return new MountPromptView(model, viewServices);
    };
    hooks.propertiesContent = [alerts](MountedStoragePropertiesModel& model) -> QWidget* {
        return new MountedStoragePropertiesView(model, *alerts);
    };
    hooks.promptServices.workspace = services.workspace;
    hooks.promptServices.cloudStorageIdentifier = [](const CloudObjectLocator& locator) {
        return std::optional<Uuid>(cloudStorageIdentifier(locator));
    };
    hooks.promptServices.signalCloudContainer = [domain](std::string itemIdentifier) {
        return domain->signalCloudContainer(std::move(itemIdentifier));
    };
    hooks.promptServices.panels = services.panels;
    Clock* clock = &services.clock;
    hooks.makePropertiesModel = [manager, alerts, clock, workspace, domain](const MountedVolume& volume) {
        MountedStoragePropertiesModel::LiveServices live;
        live.revealCloudItem = [domain](std::string itemIdentifier) {
            return domain->revealItem(std::move(itemIdentifier));
        };
        live.signalCloudContainer = [domain](std::string itemIdentifier) {
            return domain->signalCloudContainer(std::move(itemIdentifier));
        };
        live.openFolder = [workspace](const std::string& path) {
            if (workspace) workspace->openFolder(path);
        };
        live.revealFile = [workspace](const std::string& path) {
            if (workspace) workspace->revealFiles({path});
        };
        live.ejectInteractively = [manager, alerts](MountedVolume shown) {
            return ejectVolume(std::move(shown), *manager, EjectFlowServices{*alerts, liveMountedStorageProcesses, {}});
        };
        return std::make_unique<MountedStoragePropertiesModel>(
            volume, MountedStoragePropertiesModel::liveHooks(*manager, std::move(live)), *clock);
    };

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
    // A file of the cloud drives is the provider's copy, never one to rewrite.
    hooks.passwordChangeItem = [domain](StorageURL url, bool archivesSupported) -> QCoro::Task<SavedStorageItem> {
        const StorageCreationType type = operationStorageType(url, archivesSupported);
        QCoro::Task<bool> asking =
            isFileProviderItem(url, [domain](const StorageURL& item) { return domain->domainOfFile(item); });
        if (co_await std::move(asking))
            throw ContainerPasswordChangeError(ContainerPasswordChangeError::Kind::localFileRequired);
        auto reading = [url, type] { return operationItem(url, type); };
        co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(reading));
    };
    hooks.confirmHeaderRestore = [alerts] {
        return alerts->runModal(headerRestoreConfirmation()) == kAlertSecondButtonResponse;
    };
    hooks.ask = [alerts](const AlertContent& alert) { return alerts->runModal(alert); };
    hooks.revealFile = [workspace](const std::string& path) {
        if (workspace) workspace->revealFiles({path});
    };
    hooks.sidebarSnapshot = []() -> QCoro::Task<std::optional<VolumeSidebarSnapshot>> {
        co_return co_await runBlockingWork(WorkPriority::userInitiated, [] { return readVolumeSidebarSnapshot(); });
    };
    hooks.sidebarMountRoot = [] { return sidebarMountRoot(); };
    hooks.operations = operations;
    hooks.library.userResized = [] { UserDefaults::standard().set(kStorageLibraryUserResizedKey, true); };
    return hooks;
}

}  // namespace tessarine
