// The storage library window and additions to the library from elsewhere.

#include <algorithm>

#include "app/runtime/owned_task.h"
#include "app/ui/library/saved_storage_library.h"
#include "app/ui/windows/coordinator_library_services.h"
#include "app/ui/windows/window_coordinator.h"

namespace tessarine {

SavedStorageLibrary& AppWindowCoordinator::library() const {
    return hooks_.library ? *hooks_.library : SavedStorageLibrary::shared();
}

int AppWindowCoordinator::libraryContentHeight(size_t records) {
    if (records == 0) return 250;
    if (records < 3) return 180;
    return 52 * int(std::min<size_t>(records, 8)) + 53;
}

void AppWindowCoordinator::showStorageLibrary() {
    if (storageLibraryWindow_) {
        present(*storageLibraryWindow_);
        return;
    }
    // A request while the window is being prepared is dropped.
    if (isOpeningStorageLibrary_) return;
    isOpeningStorageLibrary_ = true;
    startOwnedTask(this, [](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
        size_t records = 0;
        try {
            records = (co_await self->library().loadRecords()).size();
        } catch (const std::exception&) {
            // The window opens at the empty library's height.
        }
        AppWindowCoordinator& coordinator = self.get();
        if (!coordinator.storageLibraryWindow_) {
            const Hooks& hooks = coordinator.hooks_;
            auto services =
                std::make_unique<CoordinatorLibraryServices>(coordinator, hooks.promptServices.panels, hooks.services);
            const bool supportsTVA = hooks.services->supportsTVA();
            coordinator.libraryModel_.reset(
                new StorageLibraryModel(coordinator.library(), supportsTVA, std::move(services)));
            WindowRequest request = catalogueRequest(CoordinatorWindowKind::storageLibrary);
            request.contentHeight = libraryContentHeight(records);
            Content content = [model = coordinator.libraryModel_.get(), windows = hooks.windows] {
                return windows->libraryContent(*model);
            };
            coordinator.storageLibraryWindow_ = hooks.windows->makeWindow(request, coordinator, content);
        }
        if (coordinator.storageLibraryWindow_) coordinator.present(*coordinator.storageLibraryWindow_);
        coordinator.isOpeningStorageLibrary_ = false;
    });
}

void AppWindowCoordinator::addToLibrary(const MountedVolume& volume) {
    if (volume.cloudLocator) return;
    const bool supportsTVA = hooks_.services->supportsTVA();
    StorageURL url = StorageURL::fileURL(volume.containerPath);
    startOwnedTask(this, [url, supportsTVA](TaskOwner<AppWindowCoordinator> self) -> QCoro::Task<> {
        try {
            // A file listed already is passed over without a word.
            StorageURL added = url;
            co_await self->library().add(std::move(added), supportsTVA);
        } catch (const OwnerGoneError&) {
            throw;
        } catch (const std::exception& error) {
            self->alert(error);
        }
    });
}

}  // namespace tessarine
