#pragma once

// What the coordinator's storage library window reaches beyond its registry.

#include <functional>

#include "app/ui/library/storage_library_model.h"

class QWidget;

namespace tessarine {

class SavedStorageLibrary;

struct LibraryWindowHooks {
    // None: the shared library.
    SavedStorageLibrary* library = nullptr;
    // The open panel of the model's additions and locations.
    decltype(StorageLibraryModel::Services::choose) choose;
    // Shows a storage file selected in the file manager.
    std::function<void(const std::string& path)> revealFile;
    // The window's content over the model the coordinator keeps.
    std::function<QWidget*(StorageLibraryModel& model)> content;
    // Marks the library window as resized by the user, for good.
    std::function<void()> userResized;
};

}  // namespace tessarine
