/*
 * Builds the content of the password window, connecting the model's file panel first and then
 * constructing the view over that model.
 */
#include "app/ui/windows/password_sheet_view.h"

#include "app/ui/storagekeys/change_storage_password_view.h"
#include "app/ui/windows/sheet_open_panel.h"

namespace tessarine {

QWidget* passwordSheetView(ChangeStoragePasswordModel& model, const std::shared_ptr<FilePanelPresenter>& panels,
                           const KeyFileListEditing& editKeyFiles) {
    // With no `panels` the model keeps whatever `openPanel` it already had.
    if (panels) model.openPanel = sheetOpenPanel<ChangeStoragePasswordModel::PanelAnswer>(panels);
    return new ChangeStoragePasswordView(&model, editKeyFiles);
}

}  // namespace tessarine
