/*
 * Gives the library view its eject action and its password sheet, using the same eject flow and
 * password view as the separate windows.
 */
#include "app/ui/windows/live_storage_library_view_services.h"

#include "app/ui/shell/eject_flow.h"
#include "app/ui/windows/password_sheet_view.h"
#include "app/volumes/system/shared_volume_manager.h"

namespace tessarine {

void LiveStorageLibraryViewServices::closeStorage(const MountedVolume& volume) {
    // Runs on by itself, as a menu command's eject does.
    static_cast<void>(ejectVolume(volume, manager_, EjectFlowServices{alerts_, liveMountedStorageProcesses(), {}}));
}

QWidget* LiveStorageLibraryViewServices::passwordSheet(const SavedStorageItem& item, std::function<void()> dismiss) {
    // The model is held by the unique_ptr until the sheet exists, so an exception while the view
    // is built still frees it.
    auto model = std::make_unique<ChangeStoragePasswordModel>(item, StoragePasswordOperation::change,
                                                              passwordOperations_, notifyImportantEvent);
    model->onFinish = std::move(dismiss);
    QWidget* sheet = passwordSheetView(*model, panels_, editKeyFiles_);
    // From here the sheet owns the model as its Qt parent and deletes it along with itself; the
    // view refers to the model, so the two must end together.
    model.release()->setParent(sheet);
    return sheet;
}

}  // namespace tessarine
