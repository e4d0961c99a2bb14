#pragma once

#include <memory>

#include "app/ui/storagekeys/key_file_list_editing.h"

class QWidget;

namespace tessarine {

class ChangeStoragePasswordModel;
class FilePanelPresenter;

// The password window's content over `model`, its open panels through
// `panels` (none: its choose buttons do nothing) and its key files through
// `editKeyFiles`.
QWidget* passwordSheetView(ChangeStoragePasswordModel& model, const std::shared_ptr<FilePanelPresenter>& panels,
                           const KeyFileListEditing& editKeyFiles);

}  // namespace tessarine
