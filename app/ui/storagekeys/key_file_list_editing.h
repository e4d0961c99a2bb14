#pragma once

#include <functional>
#include <vector>

#include "app/volumes/storage_key_file_selection.h"

class QWidget;

namespace tessarine {

// Presents the editor of a list of key files over `parent`, starting from
// `selected`; `apply` receives the edited list when the user confirms, and
// is never called when the user cancels.
using KeyFileListEditing = std::function<void(QWidget* parent, std::vector<StorageKeyFileSelection> selected,
                                              std::function<void(std::vector<StorageKeyFileSelection>)> apply)>;

}  // namespace tessarine
