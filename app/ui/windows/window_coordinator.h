#pragma once

// The one owner of the application's auxiliary windows: settings, log,
// storage setup, new storage, the properties of mounted storages, mount
// prompts and the storage operation windows. At most one window per purpose
// and key; a second request brings the first forward. Everything it does
// beyond its registries goes through its Hooks. Main actor only.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/settings/storage_setup_model.h"
#include "app/ui/library/saved_storage_item.h"
#include "app/ui/mount/mount_prompt_model.h"
#include "app/ui/mount/mounted_storage_properties_model.h"
#include "app/ui/storagekeys/storage_password_request.h"
#include "app/ui/windows/cloud_context_action.h"
#include "app/ui/windows/managed_window.h"
#include "app/ui/windows/setup_waiter.h"
#include "app/ui/windows/storage_operation_window_hooks.h"
#include "app/ui/windows/storage_operation_window_model.h"
#include "app/ui/windows/window_catalogue.h"
#include "app/ui/windows/window_coordinator_factory.h"
#include "app/ui/windows/window_coordinator_services.h"
#include "engine/interface/policy/storage_url.h"
#include "findersync/volume_sidebar_action_request.h"
#include "findersync/volume_sidebar_snapshot.h"

class QWidget;

namespace tessarine {

struct AlertContent;

class SavedStorageLibrary;
class VolumeManager;

// The storage operation windows, in the order a close looks them up.
enum class StorageOperationWindow { passwordChange, headerRestore, hiddenCreation, headerBackup };

class AppWindowCoordinator final : public QObject, public ManagedWindowDelegate {
    Q_OBJECT

public:
    using Content = WindowCoordinatorFactory::Content;

    struct Hooks {
        std::shared_ptr<StorageSetupModel::Hooks> storageSetup;
        // The engine, the desktop, the notifications, the alerts, the cloud
        // drives and the sidebar.
        std::shared_ptr<WindowCoordinatorServices> services;
        // The windows, their contents and the properties' models.
        std::shared_ptr<WindowCoordinatorFactory> windows;
        // The cloud accounts, items and tray; none until the cloud layers
        // bind them, and then an action does nothing (a query answers "no").
        std::shared_ptr<CloudActions> cloud;
        StorageOperationWindowHooks operations;
        // What a prompt's model reaches beyond the volume manager.
        MountPromptModel::Services promptServices;
        // The library the window and the additions work on; none: the shared
        // library.
        SavedStorageLibrary* library = nullptr;
    };

    AppWindowCoordinator(VolumeManager& manager, Hooks hooks, QObject* parent = nullptr);
    ~AppWindowCoordinator() override;

    VolumeManager& manager() const noexcept { return manager_; }
    const Hooks& hooks() const noexcept { return hooks_; }
    StorageSetupModel& storageSetup() const noexcept { return *storageSetup_; }

    // Set by the application from launch until its first setup check ends.
    bool initialSetupCheck = false;

    // The settings and log windows.
    void showSettings();
    void showLog();

    // Mounting.
    // One task per file, none awaited.
    void presentMountPrompt(const std::vector<StorageURL>& urls);
    QCoro::Task<> openLocalStorage(StorageURL url);
    // A storage of the cloud domain handed to the application; no setup wait.
    QCoro::Task<> showMountPrompt(CloudObjectLocator locator, std::optional<std::string> itemIdentifier);
    QCoro::Task<> chooseStorageToMount();
    void showNewStorage();
    void showStorageProperties(const MountedVolume& volume);

    // The storage library.
    void showStorageLibrary();
    // Adds a local volume's storage file; a cloud volume changes nothing.
    void addToLibrary(const MountedVolume& volume);
    // The window's content height for that many stored records.
    static int libraryContentHeight(size_t records);
    // The library the window and the additions work on.
    SavedStorageLibrary& library() const;
    ManagedWindow* storageLibraryWindow() const { return storageLibraryWindow_.get(); }
    StorageLibraryModel* storageLibraryModel() const { return libraryModel_.get(); }

    // The storage operation windows. The choose panels: all but the
    // backup's are refused by the read-only edition, before the panel and
    // again after the free-standing ones.
    void choosePasswordChangeTarget(bool add);
    void chooseHiddenVolumeHost();
    void chooseKeyBlockBackupContainer();
    void chooseKeyBlockRestoreContainer();
    // The preparations of a chosen file; each opens its window or brings it
    // forward, or says why not.
    QCoro::Task<> showPasswordChange(StorageURL url, StoragePasswordOperation operation);
    QCoro::Task<> showHiddenVolumeCreation(StorageURL url);
    QCoro::Task<> showKeyBlockBackup(StorageURL url);
    QCoro::Task<> showKeyBlockRestore(StorageURL url);
    // The window key of an item's operation window.
    static std::string operationWindowKey(const SavedStorageItem& item,
                                          StoragePasswordOperation operation = StoragePasswordOperation::change);
    // Files whose window is being prepared.
    bool isPreparing(StorageOperationWindow kind, const std::string& path) const;
    size_t preparingCount() const;

    // Requests from outside the application's windows. Failures are shown,
    // never returned.
    QCoro::Task<> performSidebarAction(VolumeSidebarActionRequest request);
    // Asks what it must at once; the work runs on in tasks of its own.
    void performCloudContextAction(const CloudContextActionRequest& request);
    // The tray's account rows: the same, except that a sign-in leaves the
    // tray closed, as the user came from there.
    void performTrayCloudAction(const CloudContextActionRequest& request);

    // The storage setup.
    // True once the setup is complete; false when it was not completed
    // (its window closed, `stop` requested, the application quitting).
    QCoro::Task<bool> requireStorageSetup(std::stop_token stop = {});
    // Ends the wait of every caller with `ready`.
    void finishSetup(bool ready);
    QCoro::Task<> runInitialSetupCheck();

    // The registries, for the windows' owners and for tests.
    ManagedWindow* settingsWindow() const { return settingsWindow_.get(); }
    ManagedWindow* logWindow() const { return logWindow_.get(); }
    ManagedWindow* setupWindow() const { return setupWindow_.get(); }
    ManagedWindow* newStorageWindow() const { return newStorageWindow_.get(); }
    const QUuid& setupGeneration() const noexcept { return setupGeneration_; }
    size_t setupWaiterCount() const noexcept { return setupWaiters_.size(); }
    MountPromptModel* prompt(const std::string& key) const;
    ManagedWindow* promptWindow(const std::string& key) const;
    size_t promptCount() const noexcept { return prompts_.size(); }
    ManagedWindow* propertiesWindow(const Uuid& volumeID) const;
    MountedStoragePropertiesModel* propertiesModel(const Uuid& volumeID) const;
    // Keeps a storage operation window made by its flow, under its window key.
    void registerOperationWindow(StorageOperationWindow kind, const std::string& key, OwnedWindow window,
                                 std::shared_ptr<StorageOperationWindowModel> model);
    ManagedWindow* operationWindow(StorageOperationWindow kind, const std::string& key) const;
    // The model of a window this coordinator built; none for another.
    QObject* operationModel(StorageOperationWindow kind, const std::string& key) const;

    // The prompt key of a local storage file and of a cloud object.
    static std::string promptKey(const std::string& path);
    static std::string promptKey(const CloudObjectLocator& locator);

    // ManagedWindowDelegate.
    bool windowShouldClose(ManagedWindow& window) override;
    void windowWillClose(ManagedWindow& window) override;
    bool handleEscape(ManagedWindow& window) override;
    void windowDidEndLiveResize(ManagedWindow& window) override;

Q_SIGNALS:
    // A sign-in, Disconnect or Log Out ran to its end, failed or not: the
    // stored accounts may have changed.
    void cloudAccountsChanged();

private:
    struct QObjectLater {
        void operator()(QObject* object) const {
            if (object) object->deleteLater();
        }
    };
    template <typename Model>
    struct Entry {
        OwnedWindow window;
        std::unique_ptr<Model, QObjectLater> model;
    };
    struct OperationEntry {
        OwnedWindow window;
        std::shared_ptr<StorageOperationWindowModel> model;
        QPointer<QObject> object;
    };
    // Takes the window shown under `key` out of its registry and closes it;
    // a newer window under the key stays.
    template <class Registry, class Key>
    static void closeRegistered(Registry& registry, const Key& key, const ManagedWindow* shown) {
        const auto entry = registry.find(key);
        if (entry == registry.end() || entry->second.window.get() != shown) return;
        auto taken = std::move(entry->second);
        registry.erase(entry);
        taken.window->close();
    }
    // Which steps a preparation takes before it claims the file.
    struct PreparationSteps {
        bool containerTest = true;
        bool mountedTestAfterClaim = false;
        bool archivesSupported = false;
    };

    OwnedWindow make(CoordinatorWindowKind kind, const std::string& name, Content content);
    void present(ManagedWindow& window);
    void alert(const std::exception& error);
    void alertMountLimit();
    // Shows a failure caught as it came; nothing for one that is no error.
    void alertFailure(const std::exception_ptr& failure);
    int ask(const AlertContent& alert);
    // The notifications, for the models that take them as a function.
    MountPromptModel::NotifyImportantEvent notifier() const;
    bool refusedByEdition();
    QCoro::Task<std::optional<StorageURL>> chooseContainer(std::string message, std::vector<std::string> extensions,
                                                           bool modal);
    // Claims the file for `kind` and answers its item; none (and no claim
    // left) when it stopped.
    QCoro::Task<std::optional<SavedStorageItem>> prepareOperation(StorageOperationWindow kind, StorageURL url,
                                                                  PreparationSteps steps);
    // The builders; each leaves the claim of `preparing` behind it.
    void makePasswordChangeWindow(const SavedStorageItem& item, StoragePasswordOperation operation);
    void makeHiddenVolumeCreationWindow(const SavedStorageItem& item);
    void makeKeyBlockBackupWindow(const SavedStorageItem& item);
    void makeKeyBlockRestoreWindow(const SavedStorageItem& item);
    // The builders' checks of the item; false when they said why not or
    // brought the open window forward.
    bool operationMayOpen(const SavedStorageItem& item, StorageOperationWindow kind, const std::string& windowKey);
    // `content` is the factory's member that makes the window's content.
    template <class Model>
    void openOperationWindow(StorageOperationWindow kind, CoordinatorWindowKind windowKind,
                             const std::string& windowKey, std::unique_ptr<Model> model,
                             QWidget* (WindowCoordinatorFactory::*content)(Model&));
    void finishOperationWindow(StorageOperationWindow kind, const std::string& windowKey, const ManagedWindow* shown);
    void forgetCloudPassword(CloudObjectLocator locator, std::string itemIdentifier);
    void disconnectCloudProviders(std::optional<CloudProviderKind> provider);
    void connectCloudProvider(CloudProviderKind provider, bool showTray);
    // A mount that failed for no reason of its own flow: its alert, then the
    // failure notice while the coordinator still stands.
    void reportMountFailure(const std::exception_ptr& failure, bool coordinatorStands);
    // Reveals the volume's mount point.
    void reveal(const MountedVolume& volume);

    QCoro::Task<> mountWithSavedPassword(Uuid identifier, StorageURL url, std::string password);
    QCoro::Task<> showLocalMountPrompt(StorageURL url, std::optional<std::string> note);
    void startLocalMountPrompt(StorageURL url, std::optional<std::string> note);
    void showCloudMountPrompt(const CloudObjectLocator& locator, std::optional<std::string> itemIdentifier,
                              std::optional<std::string> note);
    void showRecoveryPrompt(const std::exception_ptr& failure, const StorageURL& url, const std::string& password);
    void presentPromptWindow(std::unique_ptr<MountPromptModel> model, const std::string& key);
    void makeNewStorageWindow();
    void removeSetupWaiter(const QUuid& waiter);

    VolumeManager& manager_;
    Hooks hooks_;
    std::unique_ptr<StorageSetupModel> storageSetup_;
    OwnedWindow setupWindow_;
    std::map<QUuid, SetupWaiter> setupWaiters_;
    QUuid setupGeneration_;
    OwnedWindow settingsWindow_;
    OwnedWindow logWindow_;
    OwnedWindow newStorageWindow_;
    OwnedWindow storageLibraryWindow_;
    std::unique_ptr<StorageLibraryModel, QObjectLater> libraryModel_;
    bool isOpeningStorageLibrary_ = false;
    std::map<StorageOperationWindow, std::map<std::string, OperationEntry>> operationWindows_;
    std::map<StorageOperationWindow, std::set<std::string>> preparing_;
    std::map<Uuid, Entry<MountedStoragePropertiesModel>, UuidLess> propertiesWindows_;
    std::map<std::string, Entry<MountPromptModel>> prompts_;
};

}  // namespace tessarine
