// The coordinator's flows that open a storage, the new-storage window and
// the properties of a mounted storage.

#include <QPointer>

#include <algorithm>

#include "app/runtime/error_texts.h"
#include "app/runtime/owned_task.h"
#include "app/ui/windows/error_alert.h"
#include "app/ui/windows/window_coordinator.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/cancellation_error.h"
#include "base/values/storage_names.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/interface/policy/storage_build_policy_error.h"

namespace tessarine {
namespace {

constexpr const char* kSavedPasswordNoLongerWorks = "The password saved for this storage no longer works.";

std::optional<MountError> mountErrorOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MountError& error) {
        return error;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

void AppWindowCoordinator::presentMountPrompt(const std::vector<StorageURL>& urls) {
    for (const StorageURL& url : urls) {
        startOwnedTask(this, [url](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
            co_await self->openLocalStorage(url);
        });
    }
}

QCoro::Task<> AppWindowCoordinator::openLocalStorage(StorageURL url) {
    QPointer<AppWindowCoordinator> self(this);
    if (!hooks_.services->supportsTVA() && hasArchiveExtension(url.path())) {
        alert(MountError::archiveNeedsFileRoute(url.lastPathComponent()));
        co_return;
    }
    const std::optional<CloudObjectLocator> locator = co_await hooks_.services->cloudStorageIdentity(url.path());
    if (!self) co_return;
    if (locator) {
        alert(CloudDocumentOpenRequiresAction(locator->displayName));
        co_return;
    }
    if (const std::optional<MountedVolume> mounted = manager_.volumeForContainerPath(url.path())) {
        if (mounted->readOnly) manager_.system().user->noteExistingReadOnly();
        reveal(*mounted);
        co_return;
    }
    if (!manager_.canStartAnotherMount()) {
        std::optional<MountedVolume> elsewhere;
        try {
            co_await manager_.tvcSourceAccess(url, false);
        } catch (const MountError& error) {
            if (error.kind() == MountError::Kind::alreadyMounted) elsewhere = error.volume();
        } catch (...) {
        }
        if (!self) co_return;
        if (elsewhere) {
            reveal(*elsewhere);
            co_return;
        }
        if (!manager_.canStartAnotherMount()) {
            alertMountLimit();
            co_return;
        }
    }
    const bool ready = co_await requireStorageSetup();
    if (!ready || !self) co_return;
    if (const std::optional<MountedVolume> mounted = manager_.volumeForContainerPath(url.path())) {
        reveal(*mounted);
        co_return;
    }
    if (!manager_.canStartAnotherMount()) {
        alertMountLimit();
        co_return;
    }
    std::optional<Uuid> identifier;
    try {
        identifier = co_await hooks_.services->identifier(url.path());
    } catch (...) {
    }
    if (!self) co_return;
    if (!identifier) {
        startLocalMountPrompt(url, std::nullopt);
        co_return;
    }
    std::optional<std::string> saved = co_await hooks_.services->savedPassword(*identifier);
    if (!self) co_return;
    if (!saved) {
        startLocalMountPrompt(url, std::nullopt);
        co_return;
    }
    co_await mountWithSavedPassword(*identifier, url, std::move(*saved));
}

QCoro::Task<> AppWindowCoordinator::mountWithSavedPassword(Uuid identifier, StorageURL url, std::string password) {
    QPointer<AppWindowCoordinator> self(this);
    LocalMountRequest request;
    request.url = url;
    request.path = url.path();
    request.password = password;
    std::exception_ptr failure;
    try {
        co_await manager_.mountLocalStorage(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure) {
        hooks_.services->notifyImportantEvent(storageMountedEvent());
        co_return;
    }
    if (isCancellation(failure)) co_return;
    const std::optional<MountError> mountError = mountErrorOf(failure);
    if (mountError) {
        switch (mountError->kind()) {
            case MountError::Kind::alreadyMounted:
                if (mountError->volume()) {
                    reveal(*mountError->volume());
                    hooks_.services->notifyImportantEvent(storageAlreadyMountedEvent());
                    co_return;
                }
                break;
            case MountError::Kind::invalidPassword:
                co_await hooks_.services->forgetPassword(identifier);
                if (self) self->startLocalMountPrompt(url, std::string(kSavedPasswordNoLongerWorks));
                co_return;
            case MountError::Kind::ntfsWriteUnavailable:
                showRecoveryPrompt(failure, url, password);
                co_return;
            case MountError::Kind::mountInProgress:
                co_return;
            default:
                break;
        }
    }
    reportMountFailure(failure, bool(self));
}

QCoro::Task<> AppWindowCoordinator::showMountPrompt(CloudObjectLocator locator,
                                                    std::optional<std::string> itemIdentifier) {
    QPointer<AppWindowCoordinator> self(this);
    if (const std::optional<MountedVolume> mounted = manager_.volumeForCloudLocator(locator)) {
        reveal(*mounted);
        co_return;
    }
    if (!manager_.canStartAnotherMount()) {
        alertMountLimit();
        co_return;
    }
    std::optional<Uuid> identifier;
    if (hooks_.promptServices.cloud) identifier = hooks_.promptServices.cloud->cloudStorageIdentifier(locator);
    std::optional<std::string> saved;
    if (identifier) saved = co_await hooks_.services->savedPassword(*identifier);
    if (!self) co_return;
    if (!saved) {
        showCloudMountPrompt(locator, itemIdentifier, std::nullopt);
        co_return;
    }
    std::exception_ptr failure;
    try {
        QCoro::Task<MountedVolume> mounting = manager_.mountCloudObject(locator, *saved, itemIdentifier, std::nullopt);
        co_await std::move(mounting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure) {
        hooks_.services->notifyImportantEvent(storageMountedEvent());
        co_return;
    }
    if (isCancellation(failure)) co_return;
    if (const std::optional<MountError> mountError = mountErrorOf(failure)) {
        switch (mountError->kind()) {
            case MountError::Kind::alreadyMounted:
                if (!mountError->volume()) break;
                reveal(*mountError->volume());
                hooks_.services->notifyImportantEvent(storageAlreadyMountedEvent());
                co_return;
            case MountError::Kind::mountInProgress:
                co_return;
            case MountError::Kind::invalidPassword:
                co_await hooks_.services->forgetPassword(*identifier);
                if (self && itemIdentifier && hooks_.promptServices.cloud) {
                    QCoro::Task<> signalling = hooks_.promptServices.cloud->signalCloudContainer(*itemIdentifier);
                    co_await std::move(signalling);
                }
                if (self) self->showCloudMountPrompt(locator, itemIdentifier, std::string(kSavedPasswordNoLongerWorks));
                co_return;
            default:
                break;
        }
    }
    reportMountFailure(failure, bool(self));
}

void AppWindowCoordinator::showCloudMountPrompt(const CloudObjectLocator& locator,
                                                std::optional<std::string> itemIdentifier,
                                                std::optional<std::string> note) {
    presentPromptWindow(std::make_unique<MountPromptModel>(locator, std::move(itemIdentifier), std::move(note),
                                                           manager_, notifier(), hooks_.promptServices),
                        promptKey(locator));
}

void AppWindowCoordinator::startLocalMountPrompt(StorageURL url, std::optional<std::string> note) {
    startOwnedTask(this, [url, note](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
        co_await self->showLocalMountPrompt(url, note);
    });
}

QCoro::Task<> AppWindowCoordinator::showLocalMountPrompt(StorageURL url, std::optional<std::string> note) {
    QPointer<AppWindowCoordinator> self(this);
    const bool ready = co_await requireStorageSetup();
    if (!ready || !self) co_return;
    if (const std::optional<MountedVolume> mounted = manager_.volumeForContainerPath(url.path())) {
        reveal(*mounted);
        co_return;
    }
    if (!manager_.canStartAnotherMount()) {
        alertMountLimit();
        co_return;
    }
    presentPromptWindow(
        std::make_unique<MountPromptModel>(url.path(), std::move(note), manager_, notifier(), hooks_.promptServices),
        promptKey(url.path()));
}

void AppWindowCoordinator::showRecoveryPrompt(const std::exception_ptr& failure, const StorageURL& url,
                                              const std::string& password) {
    auto model =
        std::make_unique<MountPromptModel>(url.path(), std::nullopt, manager_, notifier(), hooks_.promptServices);
    model->setPassword(password);
    model->setErrorMessage(storageOpenErrorText(failure));
    model->setShowsNTFSRecovery(true);
    presentPromptWindow(std::move(model), promptKey(url.path()));
}

void AppWindowCoordinator::presentPromptWindow(std::unique_ptr<MountPromptModel> model, const std::string& key) {
    if (const auto open = prompts_.find(key); open != prompts_.end()) {
        present(*open->second.window);
        return;
    }
    MountPromptModel* held = model.get();
    Content content = [windows = hooks_.windows, held] { return windows->promptContent(*held); };
    OwnedWindow window = make(CoordinatorWindowKind::mountPrompt, held->target().displayName(), content);
    if (!window) return;
    ManagedWindow* shown = window.get();
    QPointer<AppWindowCoordinator> self(this);
    held->onFinish = [self, key, shown] {
        if (self) closeRegistered(self->prompts_, key, shown);
    };
    prompts_[key] = Entry<MountPromptModel>{std::move(window), {model.release(), QObjectLater{}}};
    present(*shown);
}

QCoro::Task<> AppWindowCoordinator::chooseStorageToMount() {
    QPointer<AppWindowCoordinator> self(this);
    const bool ready = co_await requireStorageSetup();
    if (!ready || !self) co_return;
    if (!manager_.canStartAnotherMount()) {
        alertMountLimit();
        co_return;
    }
    if (!hooks_.promptServices.panels) co_return;
    FilePanelRequest request;
    request.title = "Choose a Tessarine storage to mount";
    request.mode = FilePanelRequest::Mode::files;
    request.extensions = {"tvc", "tva"};
    const std::vector<std::string> chosen = co_await hooks_.promptServices.panels->choose(std::move(request));
    if (!self) co_return;
    std::vector<StorageURL> urls;
    for (const std::string& path : chosen) urls.push_back(StorageURL::fileURL(path));
    presentMountPrompt(urls);
}

void AppWindowCoordinator::showNewStorage() {
    if (!StorageBuildPolicy::allowsContainerMutations()) {
        alert(StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition));
        return;
    }
    if (!manager_.canStartAnotherMount()) {
        alertMountLimit();
        return;
    }
    startOwnedTask(this, [](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
        const bool ready = co_await self->requireStorageSetup();
        if (!ready) co_return;
        if (!self->manager_.canStartAnotherMount()) {
            self->alertMountLimit();
            co_return;
        }
        self->makeNewStorageWindow();
    });
}

void AppWindowCoordinator::makeNewStorageWindow() {
    if (!StorageBuildPolicy::allowsContainerMutations()) {
        alert(StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition));
        return;
    }
    if (newStorageWindow_) {
        present(*newStorageWindow_);
        return;
    }
    QPointer<AppWindowCoordinator> self(this);
    Content content = [self, windows = hooks_.windows] {
        return windows->newStorageContent([self] {
            if (!self || !self->newStorageWindow_) return;
            OwnedWindow window = std::move(self->newStorageWindow_);
            window->close();
        });
    };
    newStorageWindow_ = make(CoordinatorWindowKind::newStorage, {}, content);
    if (newStorageWindow_) present(*newStorageWindow_);
}

void AppWindowCoordinator::showStorageProperties(const MountedVolume& volume) {
    hooks_.services->dismissPopover();
    if (const auto open = propertiesWindows_.find(volume.id); open != propertiesWindows_.end()) {
        present(*open->second.window);
        return;
    }
    std::unique_ptr<MountedStoragePropertiesModel> model = hooks_.windows->makePropertiesModel(volume);
    if (!model) return;
    MountedStoragePropertiesModel* held = model.get();
    Content content = [windows = hooks_.windows, held] { return windows->propertiesContent(*held); };
    OwnedWindow window = make(CoordinatorWindowKind::storageProperties, volume.name, content);
    if (!window) return;
    ManagedWindow* shown = window.get();
    QPointer<AppWindowCoordinator> self(this);
    const Uuid id = volume.id;
    held->onFinish = [self, id, shown] {
        if (self) closeRegistered(self->propertiesWindows_, id, shown);
    };
    propertiesWindows_[id] = Entry<MountedStoragePropertiesModel>{std::move(window), {model.release(), QObjectLater{}}};
    present(*shown);
}

}  // namespace tessarine
