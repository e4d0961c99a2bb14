/*
 * Carries the application's window requests to the AppWindowCoordinator that it owns. Plain calls
 * go straight through, while most of the coordinator's coroutines are started as tasks owned by
 * the coordinator, so the caller returns without waiting for them. requireStorageSetup() and
 * addToSavedStorages() are awaited by the caller instead, which needs their completion or result.
 */
#include "app/application/coordinator_application_windows.h"

#include <QCoreApplication>

#include <stdexcept>

#include "app/runtime/owned_task.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/library/saved_storage_library.h"
#include "app/ui/storagekeys/storage_password_request.h"
#include "app/ui/windows/window_coordinator.h"
#include "cloudcore/identity/cloud_file_provider_identity_codec.h"

namespace tessarine {

// shellTargets_ is built from *coordinator_, so coordinator_ must be declared before it in the
// class: members are initialized in declaration order, whatever this list says.
CoordinatorApplicationWindows::CoordinatorApplicationWindows(std::unique_ptr<AppWindowCoordinator> coordinator,
                                                             AlertPresenter& alerts)
    : coordinator_(std::move(coordinator)), shellTargets_(*coordinator_), alerts_(alerts) {}

// Defined where AppWindowCoordinator is a complete type, which unique_ptr needs in order to delete
// it.
CoordinatorApplicationWindows::~CoordinatorApplicationWindows() = default;

QCoro::Task<> CoordinatorApplicationWindows::requireStorageSetup() { co_await coordinator_->requireStorageSetup(); }

bool CoordinatorApplicationWindows::hasSetupWindow() const { return coordinator_->setupWindow() != nullptr; }

void CoordinatorApplicationWindows::refreshStorageSetup() {
    startOwnedTask(coordinator_.get(), [](TaskOwner<AppWindowCoordinator> owner) -> QCoro::Task<> {
        co_await owner->storageSetup().refresh();
    });
}

void CoordinatorApplicationWindows::dismissStorageSetup(bool satisfied) { coordinator_->finishSetup(satisfied); }

void CoordinatorApplicationWindows::performSidebarAction(VolumeSidebarActionRequest request) {
    // The request is captured by value, as the task can still be running after this call has
    // returned.
    startOwnedTask(coordinator_.get(), [request](TaskOwner<AppWindowCoordinator> owner) -> QCoro::Task<> {
        co_await owner->performSidebarAction(request);
    });
}

void CoordinatorApplicationWindows::presentMountPrompt(std::vector<StorageURL> urls) {
    coordinator_->presentMountPrompt(urls);
}

// Uses the same prompt as a group of files, with a list of one.
void CoordinatorApplicationWindows::openStorageForMount(StorageURL url) { coordinator_->presentMountPrompt({url}); }

void CoordinatorApplicationWindows::showPasswordChange(StorageURL url, bool adding) {
    // The controller's change-password action passes false and so gets the change operation.
    const StoragePasswordOperation operation =
        adding ? StoragePasswordOperation::add : StoragePasswordOperation::change;
    startOwnedTask(coordinator_.get(), [url, operation](TaskOwner<AppWindowCoordinator> owner) -> QCoro::Task<> {
        co_await owner->showPasswordChange(url, operation);
    });
}

void CoordinatorApplicationWindows::showStorageLibrary() { coordinator_->showStorageLibrary(); }

void CoordinatorApplicationWindows::chooseStorageToMount() {
    startOwnedTask(coordinator_.get(), [](TaskOwner<AppWindowCoordinator> owner) -> QCoro::Task<> {
        co_await owner->chooseStorageToMount();
    });
}

// Exceptions from the library pass through to the awaiting caller; the controller turns them into
// an alert. False is not an error: the storage was already there.
QCoro::Task<bool> CoordinatorApplicationWindows::addToSavedStorages(StorageURL url) {
    const bool supportsTVA = coordinator_->hooks().services->supportsTVA();
    co_return co_await coordinator_->library().add(std::move(url), supportsTVA);
}

void CoordinatorApplicationWindows::alert(const QString& message) {
    AlertContent content;
    content.message = message;
    content.buttons = {{QCoreApplication::translate("WindowCoordinator", "OK"), true, false, false}};
    alerts_.runModal(content);
}

// False means the URL is not a cloud context action, and openURLs() then tries its next handler.
// True means it was decoded and handed to the coordinator.
bool CoordinatorApplicationWindows::handleCloudContextAction(const std::string& url) {
    const std::optional<CloudContextActionRequest> request = CloudFileProviderIdentityCodec::decodeContextAction(url);
    if (!request) return false;
    coordinator_->performCloudContextAction(*request);
    return true;
}

}  // namespace tessarine
