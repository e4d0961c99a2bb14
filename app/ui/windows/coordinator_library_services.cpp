/*
 * Passes the library window's requests on: file choices go to the shared panel presenter, reveals
 * to the coordinator's services, and opens to the coordinator, as a task started on its behalf.
 */
#include "app/ui/windows/coordinator_library_services.h"

#include "app/runtime/owned_task.h"
#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/windows/window_coordinator.h"
#include "app/ui/windows/window_coordinator_services.h"

namespace tessarine {

QCoro::Task<std::vector<std::string>> CoordinatorLibraryServices::choose(StorageLibraryPanel panel) {
    // The copy lives in the coroutine's frame, so the presenter stays alive through the wait even
    // if this object does not.
    const std::shared_ptr<FilePanelPresenter> panels = panels_;
    if (!panels) co_return std::vector<std::string>{};
    FilePanelRequest request;
    request.title = panel.message;
    request.mode = panel.severalFiles ? FilePanelRequest::Mode::files : FilePanelRequest::Mode::oneFile;
    request.extensions = std::move(panel.extensions);
    co_return co_await panels->choose(std::move(request));
}

void CoordinatorLibraryServices::openStorage(const StorageURL& url) {
    if (!coordinator_) return;
    // The task keeps its own copy of the URL, since the caller's reference may end before the open
    // flow does, and reaches the coordinator through the owner handle.
    startOwnedTask(coordinator_.data(), [url](TaskOwner<AppWindowCoordinator> owner) -> QCoro::Task<> {
        co_await owner->openLocalStorage(url);
    });
}

void CoordinatorLibraryServices::revealFile(const std::string& path) { services_->revealFile(path); }

}  // namespace tessarine
