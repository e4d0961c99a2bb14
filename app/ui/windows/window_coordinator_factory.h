#pragma once

// What the composition root makes for the window coordinator: its windows
// around their contents, the contents of each over what its window holds,
// and the models of the properties windows. Main actor only.

#include <functional>
#include <memory>

#include "app/settings/storage_setup_model.h"
#include "app/ui/library/storage_library_model.h"
#include "app/ui/mount/mount_prompt_model.h"
#include "app/ui/mount/mounted_storage_properties_model.h"
#include "app/ui/storagekeys/change_storage_password_model.h"
#include "app/ui/storagekeys/storage_header_backup_model.h"
#include "app/ui/storagekeys/storage_header_restore_model.h"
#include "app/ui/storagekeys/storage_hidden_creation_model.h"
#include "app/ui/windows/managed_window.h"
#include "app/ui/windows/window_catalogue.h"

class QWidget;

namespace tessarine {

class WindowCoordinatorFactory {
public:
    using Content = std::function<QWidget*()>;

    virtual ~WindowCoordinatorFactory() = default;

    virtual OwnedWindow makeWindow(const WindowRequest& request, ManagedWindowDelegate& delegate,
                                   const Content& content) = 0;
    // The contents of the windows; none: the window opens empty.
    virtual QWidget* settingsContent() = 0;
    virtual QWidget* logContent() = 0;
    virtual QWidget* setupContent(StorageSetupModel& setup, std::function<void()> cancel) = 0;
    // The new-storage sheet; `finish` closes its window.
    virtual QWidget* newStorageContent(std::function<void()> finish) = 0;
    virtual QWidget* promptContent(MountPromptModel& model) = 0;
    virtual QWidget* propertiesContent(MountedStoragePropertiesModel& model) = 0;
    // The storage operation windows', over the model the coordinator made; a
    // content may take its model over (the Qt parent), else the window
    // holds it.
    virtual QWidget* passwordContent(ChangeStoragePasswordModel& model) = 0;
    virtual QWidget* hiddenContent(StorageHiddenCreationModel& model) = 0;
    virtual QWidget* backupContent(StorageHeaderBackupModel& model) = 0;
    virtual QWidget* restoreContent(StorageHeaderRestoreModel& model) = 0;
    // The storage library window's, over the model the coordinator keeps.
    virtual QWidget* libraryContent(StorageLibraryModel& model) = 0;
    // Marks the library window as resized by the user, for good: its next
    // window keeps its frame's height.
    virtual void libraryUserResized() = 0;
    // None: no properties window opens.
    virtual std::unique_ptr<MountedStoragePropertiesModel> makePropertiesModel(const MountedVolume& volume) = 0;
};

}  // namespace tessarine
