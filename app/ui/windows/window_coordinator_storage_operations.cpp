// The coordinator's storage operation windows: the panel that chooses a
// container, the preparation that claims the file and fetches its library
// item, and the builder that opens the window over the operation's model.

#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <type_traits>

#include "app/runtime/owned_task.h"
#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/windows/window_coordinator.h"
#include "app/volumes/container_password_change_error.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/volume_manager.h"
#include "base/values/storage_names.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "platform/files/path_names.h"

namespace tessarine {
namespace {

// Change and add windows are registered under the same operation kind, so this suffix is what lets
// both be open for one file. Without it, asking for one would bring the other forward.
constexpr const char* kAddPasswordSuffix = ":add-password";

// The coordinator's hold on a model it made: a model that neither a content
// nor a window took over goes with the entry.
template <class Model>
class HeldOperationModel final : public StorageOperationWindowModel {
public:
    explicit HeldOperationModel(Model* model) : model_(model) {}
    // A model with a parent is deleted by that parent, so only an unparented one is deleted here.
    // deleteLater puts this off to the event loop, which lets a model function still on the stack
    // return first.
    ~HeldOperationModel() override {
        if (model_ && !model_->parent()) model_->deleteLater();
    }
    bool isWorking() const override { return model_ && model_->isWorking(); }
    void clearCredentials() override {
        // Decided at compile time: for a model type without clearCredentials the call does
        // nothing, so every model can be held through the same interface.
        if constexpr (requires(Model & model) { model.clearCredentials(); }) {
            if (model_) model_->clearCredentials();
        }
    }

private:
    // Becomes null when a content or window deletes the model first; the entry then reports no
    // work and has nothing left to delete.
    QPointer<Model> model_;
};

}  // namespace

// For a normalized path /a/b.tvc the key is /a/b.tvc, or /a/b.tvc:add-password when a password is
// added. These keys name open windows; the claims in preparing_ use the bare path.
std::string AppWindowCoordinator::operationWindowKey(const SavedStorageItem& item, StoragePasswordOperation operation) {
    std::string key = normalizePath(item.lastKnownPath);
    if (operation == StoragePasswordOperation::add) key += kAddPasswordSuffix;
    return key;
}

// Uses find because indexing the map would insert an empty set. The path is normalized as it is
// when claimed, so different spellings of it that normalize alike match.
bool AppWindowCoordinator::isPreparing(StorageOperationWindow kind, const std::string& path) const {
    const auto found = preparing_.find(kind);
    return found != preparing_.end() && found->second.contains(normalizePath(path));
}

// Counts claims, not files: one file being prepared for both a backup and a restore counts as two.
size_t AppWindowCoordinator::preparingCount() const {
    size_t count = 0;
    for (const auto& [kind, keys] : preparing_) count += keys.size();
    return count;
}

// True means the action was refused and the user already told, so callers simply return.
bool AppWindowCoordinator::refusedByEdition() {
    if (StorageBuildPolicy::allowsContainerMutations()) return false;
    alert(StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition));
    return true;
}

QCoro::Task<std::optional<StorageURL>> AppWindowCoordinator::chooseContainer(std::string message,
                                                                             std::vector<std::string> extensions,
                                                                             bool modal) {
    // The local shared pointer keeps the presenter alive while the panel is open. No presenter and
    // a cancelled panel both give an empty result, which callers treat as a quiet end.
    std::shared_ptr<FilePanelPresenter> panels = hooks_.promptServices.panels;
    if (!panels) co_return std::nullopt;
    FilePanelRequest request;
    // The panel's own title is what this desktop shows of the message.
    request.title = message;
    // Moved only after the title took its copy; the other order would leave the title without its
    // text.
    request.message = std::move(message);
    request.mode = FilePanelRequest::Mode::oneFile;
    request.extensions = std::move(extensions);
    request.placement = FilePanelRequest::Placement::freeStanding;
    request.modeless = !modal;
    const std::vector<std::string> chosen = co_await panels->choose(std::move(request));
    if (chosen.empty()) co_return std::nullopt;
    co_return StorageURL::fileURL(chosen.front());
}

// Adding accepts only tvc files, while changing also offers tva. The edition is tested before the
// panel so that nobody chooses a file in vain, and showPasswordChange tests it again afterwards.
void AppWindowCoordinator::choosePasswordChangeTarget(bool add) {
    if (refusedByEdition()) return;
    startOwnedTask(this, [add](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
        std::string message =
            add ? "Choose a TVC container to add a password" : "Choose a storage to change its password";
        std::vector<std::string> extensions =
            add ? std::vector<std::string>{"tvc"} : std::vector<std::string>{"tvc", "tva"};
        const std::optional<StorageURL> url = co_await self->chooseContainer(message, extensions, true);
        if (!url) co_return;
        const StoragePasswordOperation operation =
            add ? StoragePasswordOperation::add : StoragePasswordOperation::change;
        co_await self->showPasswordChange(*url, operation);
    });
}

void AppWindowCoordinator::chooseHiddenVolumeHost() {
    if (refusedByEdition()) return;
    startOwnedTask(this, [](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
        std::string message = "Choose the main TVC container for a hidden volume";
        std::vector<std::string> containers = {"tvc"};
        const std::optional<StorageURL> url = co_await self->chooseContainer(message, containers, false);
        // showHiddenVolumeCreation does not test the edition itself, so this second test is the
        // one that counts after the panel's wait.
        if (!url || self->refusedByEdition()) co_return;
        co_await self->showHiddenVolumeCreation(*url);
    });
}

void AppWindowCoordinator::chooseKeyBlockBackupContainer() {
    // The one chooser that does not ask refusedByEdition; showKeyBlockBackup does not ask it
    // either, so a backup is open to a read-only edition.
    startOwnedTask(this, [](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
        std::string message = "Choose a TVC container to back up its key block";
        std::vector<std::string> containers = {"tvc"};
        const std::optional<StorageURL> url = co_await self->chooseContainer(message, containers, false);
        if (!url) co_return;
        co_await self->showKeyBlockBackup(*url);
    });
}

void AppWindowCoordinator::chooseKeyBlockRestoreContainer() {
    if (refusedByEdition()) return;
    startOwnedTask(this, [](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
        std::string message = "Choose a TVC container to restore its key block";
        std::vector<std::string> containers = {"tvc"};
        const std::optional<StorageURL> url = co_await self->chooseContainer(message, containers, false);
        // As with the hidden volume, showKeyBlockRestore relies on its caller for the edition
        // test, which is repeated because the panel may stay open for long.
        if (!url || self->refusedByEdition()) co_return;
        co_await self->showKeyBlockRestore(*url);
    });
}

// Claims the file in preparing_ and then fetches its item. On success the claim is left standing,
// and the caller must erase it, under the same kind and normalized path, once its window is built.
// Every empty result leaves no claim of this call behind, so the caller then has nothing to
// release.
QCoro::Task<std::optional<SavedStorageItem>> AppWindowCoordinator::prepareOperation(StorageOperationWindow kind,
                                                                                    StorageURL url,
                                                                                    PreparationSteps steps) {
    QPointer<AppWindowCoordinator> self(this);
    if (steps.containerTest && !hasContainerExtension(url.path())) {
        alert(SavedStorageLibraryError(SavedStorageLibraryError::Kind::unsupportedType));
        co_return std::nullopt;
    }
    const std::string key = normalizePath(url.path());
    const auto refuseMounted = [&] {
        if (!manager_.volumeForContainerPath(url.path())) return false;
        alert(ContainerPasswordChangeError(ContainerPasswordChangeError::Kind::mounted));
        return true;
    };
    // The order of the two tests shows when a mounted file is requested while its preparation
    // runs. Testing before the claim alerts that it is mounted; testing after it ends quietly,
    // because the claim already fails.
    if (!steps.mountedTestAfterClaim && refuseMounted()) co_return std::nullopt;
    // A preparation of the same file is running.
    if (!preparing_[kind].insert(key).second) co_return std::nullopt;
    if (steps.mountedTestAfterClaim && refuseMounted()) {
        // The claim must be given back on this refusal, or isPreparing would stay true and later
        // requests for the file would end without a word.
        preparing_[kind].erase(key);
        co_return std::nullopt;
    }
    std::exception_ptr failure;
    std::optional<SavedStorageItem> item;
    try {
        SavedStorageItem made = co_await hooks_.services->passwordChangeItem(url, steps.archivesSupported);
        item = std::move(made);
    } catch (...) {
        failure = std::current_exception();
    }
    // The claims went with the coordinator, so there is nothing to release and no member may be
    // touched.
    if (!self) co_return std::nullopt;
    if (!item) {
        // Released before the alert, so the file can be requested again as soon as the error
        // appears.
        preparing_[kind].erase(key);
        alertFailure(failure);
    }
    co_return item;
}

QCoro::Task<> AppWindowCoordinator::showPasswordChange(StorageURL url, StoragePasswordOperation operation) {
    QPointer<AppWindowCoordinator> self(this);
    if (refusedByEdition()) co_return;
    PreparationSteps steps;
    // Only adding insists on a container extension here. A change leaves it to the item fetch,
    // which is told whether archives are supported, to accept or reject the file.
    steps.containerTest = operation == StoragePasswordOperation::add;
    steps.archivesSupported = hooks_.services->supportsTVA();
    // Change and add claim one key: one of them is prepared for a file at a time.
    const std::optional<SavedStorageItem> item =
        co_await prepareOperation(StorageOperationWindow::passwordChange, url, steps);
    // An empty item means prepareOperation has already released the claim or never held one.
    // Erasing here could drop the claim of another preparation still running for the same file.
    if (!item || !self) co_return;
    makePasswordChangeWindow(*item, operation);
    // The claim is held until the window is registered, so no second preparation can slip in
    // between. self is tested again because building the window may put up an alert, and the
    // coordinator may go meanwhile.
    if (self) self->preparing_[StorageOperationWindow::passwordChange].erase(normalizePath(url.path()));
}

QCoro::Task<> AppWindowCoordinator::showKeyBlockBackup(StorageURL url) {
    QPointer<AppWindowCoordinator> self(this);
    QCoro::Task<std::optional<SavedStorageItem>> preparing =
        prepareOperation(StorageOperationWindow::headerBackup, url, PreparationSteps{});
    const std::optional<SavedStorageItem> item = co_await std::move(preparing);
    if (!item || !self) co_return;
    makeKeyBlockBackupWindow(*item);
    if (self) self->preparing_[StorageOperationWindow::headerBackup].erase(normalizePath(url.path()));
}

QCoro::Task<> AppWindowCoordinator::showHiddenVolumeCreation(StorageURL url) {
    QPointer<AppWindowCoordinator> self(this);
    PreparationSteps steps;
    steps.mountedTestAfterClaim = true;
    const std::optional<SavedStorageItem> item =
        co_await prepareOperation(StorageOperationWindow::hiddenCreation, url, steps);
    if (!item || !self) co_return;
    makeHiddenVolumeCreationWindow(*item);
    if (self) self->preparing_[StorageOperationWindow::hiddenCreation].erase(normalizePath(url.path()));
}

QCoro::Task<> AppWindowCoordinator::showKeyBlockRestore(StorageURL url) {
    QPointer<AppWindowCoordinator> self(this);
    PreparationSteps steps;
    steps.mountedTestAfterClaim = true;
    const std::optional<SavedStorageItem> item =
        co_await prepareOperation(StorageOperationWindow::headerRestore, url, steps);
    if (!item || !self) co_return;
    // The confirmation is asked inside this call while the claim still stands, so a second restore
    // request for the same file ends quietly instead of asking twice.
    makeKeyBlockRestoreWindow(*item);
    if (self) self->preparing_[StorageOperationWindow::headerRestore].erase(normalizePath(url.path()));
}

bool AppWindowCoordinator::operationMayOpen(const SavedStorageItem& item, StorageOperationWindow kind,
                                            const std::string& windowKey) {
    // A mount may have begun while the item was fetched.
    const std::string pathKey = normalizePath(item.lastKnownPath);
    // The tests run in order of weight: mounted, being mounted, then already open. A file that has
    // been mounted since its window opened therefore gets the alert, and the window is not brought
    // forward.
    if (manager_.volumeForContainerPath(pathKey)) {
        alert(ContainerPasswordChangeError(ContainerPasswordChangeError::Kind::mounted));
        return false;
    }
    const std::set<std::string>& mounting = manager_.mounting();
    // The manager's paths are normalized one by one for the comparison, since a direct lookup in
    // the set would miss a path spelled differently.
    if (std::any_of(mounting.begin(), mounting.end(),
                    [&](const std::string& path) { return normalizePath(path) == pathKey; })) {
        alert(MountError::mountInProgress(item.url ? item.url->lastPathComponent()
                                                   : StorageURL::fileURL(item.lastKnownPath).lastPathComponent()));
        return false;
    }
    // False here is no refusal: the request is met by showing the window that exists, and the
    // caller must not build another model.
    if (ManagedWindow* open = operationWindow(kind, windowKey)) {
        present(*open);
        return false;
    }
    return true;
}

// Ownership moves in steps. The model leaves its unique pointer for the hold, its content may
// adopt it as a child, and if not, a window that is a widget becomes its parent. The hold deletes
// it only if none of them did.
template <class Model>
void AppWindowCoordinator::openOperationWindow(StorageOperationWindow kind, CoordinatorWindowKind windowKind,
                                               const std::string& windowKey, std::unique_ptr<Model> model,
                                               QWidget* (WindowCoordinatorFactory::*content)(Model&)) {
    Model* held = model.release();
    // Made before the window, so that if make returns none, the hold goes out of scope and
    // disposes of a model that no parent took.
    auto hold = std::make_shared<HeldOperationModel<Model>>(held);
    OwnedWindow window =
        make(windowKind, {}, [windows = hooks_.windows, content, held] { return (windows.get()->*content)(*held); });
    if (!window) return;
    ManagedWindow* shown = window.get();
    // A model its content does not own goes with the window, after the
    // content that reaches it; the window outlives its registry entry.
    if (auto* widget = dynamic_cast<QWidget*>(shown); widget && !held->parent()) held->setParent(widget);
    // Only the backup model has this member, so the assignment is compiled for that type alone;
    // the pointer is null if the window is not a widget.
    if constexpr (std::is_same_v<Model, StorageHeaderBackupModel>)
        held->presentationWindow = dynamic_cast<QWidget*>(shown);
    QPointer<AppWindowCoordinator> self(this);
    // The model can outlive the coordinator, for instance while its deletion is pending, so the
    // callback goes through a guarded pointer. The window's address is passed with the key to say
    // which window finished.
    held->onFinish = [self, kind, windowKey, shown] {
        if (self) self->finishOperationWindow(kind, windowKey, shown);
    };
    // Registered before it is presented, so a request arriving from then on finds this window
    // through operationWindow. shown still points to the window after ownership has moved into the
    // entry.
    operationWindows_[kind][windowKey] = OperationEntry{std::move(window), std::move(hold), held};
    present(*shown);
}

void AppWindowCoordinator::finishOperationWindow(StorageOperationWindow kind, const std::string& windowKey,
                                                 const ManagedWindow* shown) {
    closeRegistered(operationWindows_[kind], windowKey, shown);
}

void AppWindowCoordinator::makePasswordChangeWindow(const SavedStorageItem& item, StoragePasswordOperation operation) {
    const std::string windowKey = operationWindowKey(item, operation);
    // The model is built only after this test, so a refused request creates nothing that needs
    // cleaning up.
    if (!operationMayOpen(item, StorageOperationWindow::passwordChange, windowKey)) return;
    openOperationWindow(
        StorageOperationWindow::passwordChange,
        operation == StoragePasswordOperation::add ? CoordinatorWindowKind::passwordAdd
                                                   : CoordinatorWindowKind::passwordChange,
        windowKey,
        std::make_unique<ChangeStoragePasswordModel>(item, operation, hooks_.operations.password, notifier()),
        &WindowCoordinatorFactory::passwordContent);
}

void AppWindowCoordinator::makeHiddenVolumeCreationWindow(const SavedStorageItem& item) {
    const std::string windowKey = operationWindowKey(item);
    if (!operationMayOpen(item, StorageOperationWindow::hiddenCreation, windowKey)) return;
    openOperationWindow(StorageOperationWindow::hiddenCreation, CoordinatorWindowKind::hiddenCreation, windowKey,
                        std::make_unique<StorageHiddenCreationModel>(item, manager_, hooks_.operations.hidden),
                        &WindowCoordinatorFactory::hiddenContent);
}

void AppWindowCoordinator::makeKeyBlockBackupWindow(const SavedStorageItem& item) {
    const std::string windowKey = operationWindowKey(item);
    if (!operationMayOpen(item, StorageOperationWindow::headerBackup, windowKey)) return;
    openOperationWindow(StorageOperationWindow::headerBackup, CoordinatorWindowKind::headerBackup, windowKey,
                        std::make_unique<StorageHeaderBackupModel>(item, manager_, hooks_.operations.backup),
                        &WindowCoordinatorFactory::backupContent);
}

void AppWindowCoordinator::makeKeyBlockRestoreWindow(const SavedStorageItem& item) {
    const std::string windowKey = operationWindowKey(item);
    if (!operationMayOpen(item, StorageOperationWindow::headerRestore, windowKey)) return;
    // A window already open is brought forward without asking again.
    if (!hooks_.services->confirmHeaderRestore()) return;
    openOperationWindow(StorageOperationWindow::headerRestore, CoordinatorWindowKind::headerRestore, windowKey,
                        std::make_unique<StorageHeaderRestoreModel>(item, manager_, hooks_.operations.restore),
                        &WindowCoordinatorFactory::restoreContent);
}

}  // namespace tessarine
