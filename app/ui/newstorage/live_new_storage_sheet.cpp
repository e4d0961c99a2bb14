/*
 * Builds the working sheet: a model wired to the live operations, and the view that shows it. The
 * panels go to both, so they are copied into the operations first and moved into the view last.
 */
#include "app/ui/newstorage/live_new_storage_sheet.h"

#include "app/ui/newstorage/live_new_storage_operations.h"

namespace tessarine {

NewContainerView* makeLiveNewStorageSheet(VolumeManager& manager, SavedStorageLibrary& library,
                                          std::shared_ptr<FilePanelPresenter> panels, const UserDefaults& defaults,
                                          NewContainerModel::NotifyImportantEvent notify,
                                          std::function<void()> finish) {
    // Archives are always served here: the file route mounts them.
    auto* model = new NewContainerModel(std::nullopt, true, mountAfterCreatingPreference(defaults), std::move(notify),
                                        std::make_shared<LiveNewStorageOperations>(manager, library, panels), defaults);
    // Set before the view exists, so a cancel from the sheet finds it in place.
    model->onFinish = std::move(finish);
    // The view takes the model.
    return new NewContainerView(model, std::move(panels));
}

}  // namespace tessarine
