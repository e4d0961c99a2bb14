#pragma once

#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <vector>

#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/volumes/storage_key_file_selection.h"

namespace tessarine {

// Asks for one file with one of `extensions` and makes its selection off the
// main actor. None when the panel was cancelled; the selection's error is
// thrown.
QCoro::Task<std::optional<StorageKeyFileSelection>> presentStorageFileOpenPanel(FilePanelPresenter& panels,
                                                                                std::string title,
                                                                                std::vector<std::string> extensions);
// The same for a request of the caller's own (its mode is one file).
QCoro::Task<std::optional<StorageKeyFileSelection>> presentStorageFileOpenPanel(FilePanelPresenter& panels,
                                                                                FilePanelRequest request);

}  // namespace tessarine
