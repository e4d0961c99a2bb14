/*
 * Wraps the key-file editor dialog in a callback, so a sheet can start it knowing only the parent,
 * the current selection and `apply`.
 */
#include "app/ui/windows/sheet_key_files_editor.h"

#include "app/ui/dialogs/key_files_editor.h"

namespace tessarine {

KeyFileListEditing sheetKeyFilesEditor(std::shared_ptr<FilePanelPresenter> panels) {
    return [panels](QWidget* parent, std::vector<StorageKeyFileSelection> selected,
                    std::function<void(std::vector<StorageKeyFileSelection>)> apply) {
        auto* editor = new KeyFilesEditor(std::move(selected), std::move(apply), panels, parent);
        // `open()` below returns at once, so the dialog has to delete itself when closed.
        editor->setAttribute(Qt::WA_DeleteOnClose);
        // Without a parent there is no window to be modal to, so the whole application is blocked
        // instead.
        editor->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
        editor->open();
    };
}

}  // namespace tessarine
