#pragma once

#include <memory>

#include "app/ui/storagekeys/key_file_list_editing.h"

namespace tessarine {

class FilePanelPresenter;

// The key-file list editing of the storage sheets: the dialogs' editor,
// window-modal over the sheet, its files chosen through `panels`.
KeyFileListEditing sheetKeyFilesEditor(std::shared_ptr<FilePanelPresenter> panels);

}  // namespace tessarine
