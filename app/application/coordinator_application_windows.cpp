#include "app/application/coordinator_application_windows.h"

#include <QCoreApplication>

#include <stdexcept>

#include "app/runtime/owned_task.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/library/saved_storage_library.h"
#include "app/ui/windows/window_coordinator.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

CoordinatorApplicationWindows::CoordinatorApplicationWindows(std::unique_ptr<AppWindowCoordinator> coordinator,
                                                             VolumeManager& manager, AlertPresenter& alerts)
    : coordinator_(std::move(coordinator)), shellTargets_(*coordinator_), manager_(manager), alerts_(alerts) {}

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
    unavailable("the sidebar action for " + request.mountPoint);
}

void CoordinatorApplicationWindows::presentMountPrompt(std::vector<StorageURL> urls) {
    coordinator_->presentMountPrompt(urls);
}

void CoordinatorApplicationWindows::openStorageForMount(StorageURL url) { coordinator_->presentMountPrompt({url}); }

void CoordinatorApplicationWindows::showPasswordChange(StorageURL url, bool) {
    unavailable("the password change of " + url.path());
}

void CoordinatorApplicationWindows::showStorageLibrary() { coordinator_->showStorageLibrary(); }

QCoro::Task<bool> CoordinatorApplicationWindows::addToSavedStorages(StorageURL url) {
    const bool supportsTVA = coordinator_->hooks().supportsTVA ? coordinator_->hooks().supportsTVA() : true;
    co_return co_await coordinator_->library().add(std::move(url), supportsTVA);
}

void CoordinatorApplicationWindows::alert(const QString& message) {
    AlertContent content;
    content.message = message;
    content.buttons = {{QCoreApplication::translate("WindowCoordinator", "OK"), true, false, false}};
    alerts_.runModal(content);
}

void CoordinatorApplicationWindows::unavailable(const std::string& what) {
    manager_.appendLog(what + " is not available in this build");
}

}  // namespace tessarine
