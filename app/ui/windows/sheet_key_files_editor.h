#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/ui/dialogs/storage_key_file_selection.h"

class QWidget;

namespace tessarine {

class FilePanelPresenter;

// The key-file list editor of the storage sheets: the dialogs' editor,
// window-modal over the sheet, its files chosen through `panels`.
std::function<void(QWidget* parent, std::vector<StorageKeyFileSelection> selected,
                   std::function<void(std::vector<StorageKeyFileSelection>)> apply)>
sheetKeyFilesEditor(std::shared_ptr<FilePanelPresenter> panels);

}  // namespace tessarine
