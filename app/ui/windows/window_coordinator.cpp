/*
 * Keeps the registries of open windows and runs the wait for the storage setup. A show request
 * looks in its registry first; if nothing is there, the catalogue describes the window and the
 * factory makes it with the coordinator as its delegate. Closing comes back through the delegate
 * calls, which empty the registry so that the next request builds anew. Callers waiting for the
 * setup share one window and end together in finishSetup, or singly through their stop token.
 * Coroutines and callbacks that reach back to the coordinator hold a QPointer, as it may be
 * destroyed while they are pending.
 */
#include "app/ui/windows/window_coordinator.h"

#include <QCoreApplication>
#include <QPointer>

#include "app/runtime/alert_content.h"
#include "app/ui/mount/mount_prompt_model.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/volume_manager.h"
#include "cloudcore/cloud_types.h"
#include "platform/files/path_names.h"

namespace tessarine {

// hooks_ is declared before storageSetup_, so it is already filled when its storageSetup record is
// read here. Keep that order of the members.
AppWindowCoordinator::AppWindowCoordinator(VolumeManager& manager, Hooks hooks, QObject* parent)
    : QObject(parent),
      manager_(manager),
      hooks_(std::move(hooks)),
      storageSetup_(std::make_unique<StorageSetupModel>(hooks_.storageSetup)),
      setupGeneration_(QUuid::createUuid()) {
    QPointer<AppWindowCoordinator> self(this);
    storageSetup_->onReady = [self] {
        if (self) self->finishSetup(true);
    };
}

AppWindowCoordinator::~AppWindowCoordinator() {
    // Nothing a waiter does after its wait touches the coordinator.
    std::map<QUuid, SetupWaiter> waiters = std::move(setupWaiters_);
    // A moved-from map is only guaranteed to be valid, not empty, hence the clear. The loop runs
    // on the local map, and each pending requireStorageSetup answers false.
    setupWaiters_.clear();
    for (auto& [id, waiter] : waiters) waiter.resume(false);
}

OwnedWindow AppWindowCoordinator::make(CoordinatorWindowKind kind, const std::string& name, Content content) {
    return hooks_.windows->makeWindow(catalogueRequest(kind, name), *this, content);
}

void AppWindowCoordinator::present(ManagedWindow& window) { hooks_.services->present(window); }

void AppWindowCoordinator::alert(const std::exception& error) { hooks_.services->alert(error); }

void AppWindowCoordinator::alertFailure(const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        alert(error);
    } catch (...) {
    }
}

int AppWindowCoordinator::ask(const AlertContent& alert) { return hooks_.services->ask(alert); }

MountPromptModel::NotifyImportantEvent AppWindowCoordinator::notifier() const {
    // Captures a share of the services and not the coordinator, so a model may keep the function
    // after the coordinator is gone.
    return [services = hooks_.services](const ImportantNotificationEvent& event) {
        services->notifyImportantEvent(event);
    };
}

void AppWindowCoordinator::reportMountFailure(const std::exception_ptr& failure, bool coordinatorStands) {
    alertFailure(failure);
    if (coordinatorStands) hooks_.services->notifyImportantEvent(storageMountFailedEvent());
}

void AppWindowCoordinator::alertMountLimit() { alert(MountError::mountLimitReached(VolumeManager::kMountLimit)); }

void AppWindowCoordinator::reveal(const MountedVolume& volume) { hooks_.services->reveal(volume.mountPoint); }

void AppWindowCoordinator::showSettings() {
    // The window is kept until windowWillClose empties the field, so a second call only brings it
    // forward. It is tested again below because the factory may return none.
    if (!settingsWindow_) {
        settingsWindow_ = make(CoordinatorWindowKind::settings, {},
                               [windows = hooks_.windows] { return windows->settingsContent(); });
    }
    if (settingsWindow_) present(*settingsWindow_);
}

void AppWindowCoordinator::showLog() {
    if (!logWindow_) {
        logWindow_ = make(CoordinatorWindowKind::log, {}, [windows = hooks_.windows] { return windows->logContent(); });
    }
    if (logWindow_) present(*logWindow_);
}

std::string AppWindowCoordinator::promptKey(const std::string& path) { return normalizePath(path); }

std::string AppWindowCoordinator::promptKey(const CloudObjectLocator& locator) {
    // Provider "p", account "a1" and file "f9" give "cloud:p:a1:f9". The prefix sets these keys
    // apart from the local paths in the same prompts_ map.
    return "cloud:" + std::string(cloudProviderRawValue(locator.provider)) + ":" + locator.accountID + ":" +
           locator.fileID;
}

MountPromptModel* AppWindowCoordinator::prompt(const std::string& key) const {
    const auto found = prompts_.find(key);
    return found == prompts_.end() ? nullptr : found->second.model.get();
}

ManagedWindow* AppWindowCoordinator::promptWindow(const std::string& key) const {
    const auto found = prompts_.find(key);
    return found == prompts_.end() ? nullptr : found->second.window.get();
}

ManagedWindow* AppWindowCoordinator::propertiesWindow(const Uuid& volumeID) const {
    const auto found = propertiesWindows_.find(volumeID);
    return found == propertiesWindows_.end() ? nullptr : found->second.window.get();
}

MountedStoragePropertiesModel* AppWindowCoordinator::propertiesModel(const Uuid& volumeID) const {
    const auto found = propertiesWindows_.find(volumeID);
    return found == propertiesWindows_.end() ? nullptr : found->second.model.get();
}

void AppWindowCoordinator::registerOperationWindow(StorageOperationWindow kind, const std::string& key,
                                                   OwnedWindow window,
                                                   std::shared_ptr<StorageOperationWindowModel> model) {
    // The model must not be null, because windowShouldClose and windowWillClose call it untested.
    // The QObject pointer stays empty, so operationModel answers null for a window registered this
    // way. An entry already under the key is replaced, and its window released.
    operationWindows_[kind][key] = OperationEntry{std::move(window), std::move(model), {}};
}

QObject* AppWindowCoordinator::operationModel(StorageOperationWindow kind, const std::string& key) const {
    const auto registry = operationWindows_.find(kind);
    if (registry == operationWindows_.end()) return nullptr;
    const auto found = registry->second.find(key);
    return found == registry->second.end() ? nullptr : found->second.object.data();
}

ManagedWindow* AppWindowCoordinator::operationWindow(StorageOperationWindow kind, const std::string& key) const {
    const auto registry = operationWindows_.find(kind);
    if (registry == operationWindows_.end()) return nullptr;
    const auto found = registry->second.find(key);
    return found == registry->second.end() ? nullptr : found->second.window.get();
}

// Only a storage operation window can refuse, while its model is working; a window found in no
// operation registry may close.
bool AppWindowCoordinator::windowShouldClose(ManagedWindow& window) {
    for (StorageOperationWindow kind : {StorageOperationWindow::passwordChange, StorageOperationWindow::headerRestore,
                                        StorageOperationWindow::hiddenCreation, StorageOperationWindow::headerBackup}) {
        const auto registry = operationWindows_.find(kind);
        if (registry == operationWindows_.end()) continue;
        for (const auto& [key, entry] : registry->second)
            if (entry.window.get() == &window) return !entry.model->isWorking();
    }
    return true;
}

namespace {

// Takes the first entry whose window is `window` out of the registry.
template <typename Map>
std::optional<typename Map::mapped_type> takeEntryOf(Map& registry, const ManagedWindow& window) {
    for (auto at = registry.begin(); at != registry.end(); ++at) {
        if (at->second.window.get() != &window) continue;
        // Moved out before the erase, so the window and its model live on in the returned entry
        // while the registry no longer knows them.
        typename Map::mapped_type entry = std::move(at->second);
        registry.erase(at);
        return entry;
    }
    return std::nullopt;
}

// Drops what a prompt closed by the user still holds of the storage's secrets.
void dropPromptCredentials(MountPromptModel& model) {
    model.setPassword("");
    model.applyKeyFiles({});
    model.removePrivateKey();
    model.setUsesHeaderBackup(false);
    model.setHiddenProtection(false, {});
}

}  // namespace

void AppWindowCoordinator::windowWillClose(ManagedWindow& window) {
    // finishSetup empties setupWindow_ before it calls close, so a nested notification for the
    // same window does not come in here again.
    if (setupWindow_.get() == &window) finishSetup(false);
    // Released after this call: the window may still be in its own close.
    std::vector<OwnedWindow> closed;
    for (OwnedWindow* field : {&settingsWindow_, &logWindow_, &newStorageWindow_, &storageLibraryWindow_})
        if (field->get() == &window) closed.push_back(std::move(*field));
    if (auto entry = takeEntryOf(propertiesWindows_, window)) closed.push_back(std::move(entry->window));
    for (auto& [kind, registry] : operationWindows_) {
        if (auto entry = takeEntryOf(registry, window)) {
            if (kind != StorageOperationWindow::passwordChange) entry->model->clearCredentials();
            closed.push_back(std::move(entry->window));
        }
    }
    if (auto entry = takeEntryOf(prompts_, window)) {
        // The model is freed with deleteLater and so outlives this call; its credentials are
        // dropped now instead of staying until then.
        dropPromptCredentials(*entry->model);
        closed.push_back(std::move(entry->window));
    }
}

bool AppWindowCoordinator::handleEscape(ManagedWindow& window) {
    // Settings and the log hold nothing to lose: Escape closes them as it
    // closes a properties window.
    if (&window == settingsWindow_.get() || &window == logWindow_.get()) {
        window.close();
        return true;
    }
    // The entry leaves the registry before close, so a windowWillClose sent from within finds
    // nothing to take, and the local entry keeps the window alive until close returns. Other
    // windows answer false, which leaves Escape unhandled here.
    std::optional<Entry<MountedStoragePropertiesModel>> entry = takeEntryOf(propertiesWindows_, window);
    if (!entry) return false;
    entry->window->close();
    return true;
}

void AppWindowCoordinator::windowDidEndLiveResize(ManagedWindow& window) {
    if (&window == storageLibraryWindow_.get()) hooks_.windows->libraryUserResized();
}

// The storage setup.

QCoro::Task<bool> AppWindowCoordinator::requireStorageSetup(std::stop_token stop) {
    // Remembers the generation before the first suspension. If the setup is given up while this
    // caller is still in refresh, finishSetup(false) changes the generation, and the caller
    // answers false instead of opening the window again.
    const QUuid generation = setupGeneration_;
    const QUuid waiterID = QUuid::createUuid();
    QPointer<AppWindowCoordinator> self(this);
    co_await storageSetup_->refresh();
    if (!self || stop.stop_requested() || self->setupGeneration_ != generation) co_return false;
    if (storageSetup_->snapshot().isComplete()) co_return true;

    SetupWaiter waiter;
    // The map holds a copy while the local waiter is awaited below, so copies of a SetupWaiter
    // must share one state: resuming the stored copy has to end this wait.
    setupWaiters_.emplace(waiterID, waiter);
    // The stop may come on any thread; the waiter goes on the main actor.
    std::stop_callback onStop(stop, [self, waiterID] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, waiterID] {
                if (self) self->removeSetupWaiter(waiterID);
            },
            Qt::QueuedConnection);
    });
    if (setupWindow_) {
        present(*setupWindow_);
    } else {
        Content content = [self, setup = storageSetup_.get(), windows = hooks_.windows] {
            return windows->setupContent(*setup, [self] {
                if (self) self->finishSetup(false);
            });
        };
        setupWindow_ = make(CoordinatorWindowKind::storageSetup, {}, content);
        hooks_.services->dismissPopover();
        if (setupWindow_) present(*setupWindow_);
        // Started only along with a new window; later callers join the monitoring that runs until
        // finishSetup stops it.
        storageSetup_->startMonitoring();
    }
    // The coordinator may be gone when this resumes, as its destructor also ends the wait, so no
    // member may be used from here on.
    const bool ready = co_await waiter;
    co_return ready;
}

void AppWindowCoordinator::removeSetupWaiter(const QUuid& waiter) {
    const auto found = setupWaiters_.find(waiter);
    if (found != setupWaiters_.end()) {
        SetupWaiter taken = found->second;
        setupWaiters_.erase(found);
        taken.resume(false);
    }
    // The window stays while somebody waits: with two waiters, the first stop ends only its own
    // wait, and the second one closes the setup.
    if (setupWaiters_.empty()) finishSetup(false);
}

void AppWindowCoordinator::finishSetup(bool ready) {
    // Only giving up starts a new generation. After a success, callers still in refresh go on and
    // read the setup's state for themselves.
    if (!ready) setupGeneration_ = QUuid::createUuid();
    // Window and waiters are moved into locals before anything is closed or resumed, because close
    // can come back through windowWillClose and a resumed caller may ask for the setup again. Both
    // then meet empty fields, and a new waiter is not caught up in this round.
    OwnedWindow window = std::move(setupWindow_);
    storageSetup_->stop();
    std::map<QUuid, SetupWaiter> waiters = std::move(setupWaiters_);
    setupWaiters_.clear();
    if (window) window->close();
    for (auto& [id, waiter] : waiters) waiter.resume(ready);
}

QCoro::Task<> AppWindowCoordinator::runInitialSetupCheck() {
    QPointer<AppWindowCoordinator> self(this);
    co_await requireStorageSetup();
    // The result of the check is ignored: the flag falls whether the setup was completed or given
    // up.
    if (self) self->initialSetupCheck = false;
}

}  // namespace tessarine
