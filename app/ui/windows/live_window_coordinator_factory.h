#pragma once

#include <functional>
#include <memory>

#include "app/ui/mount/mount_prompt_view.h"
#include "app/ui/storagekeys/key_file_list_editing.h"
#include "app/ui/windows/window_coordinator_factory.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"

namespace tessarine {

class WindowFrameStore;

// The coordinator's windows on the running system: CoordinatedWindows whose
// frames are kept beside the standard settings file, with the menu commands'
// keys of `services`; the contents other layers own as `services` gives them
// (none: an empty window), the prompt's, the properties', the storage
// operations' and the library's own views (the sheets' key files and open
// panels through the panels of `services`; without them a sheet's choose
// buttons do nothing), properties models on the live volume manager, and the
// library's resize mark in the standard settings file. A test may make its
// windows its own way.
class LiveWindowCoordinatorFactory : public WindowCoordinatorFactory {
public:
    explicit LiveWindowCoordinatorFactory(const LiveWindowServices& services);

    OwnedWindow makeWindow(const WindowRequest& request, ManagedWindowDelegate& delegate,
                           const Content& content) override;
    QWidget* settingsContent() override;
    QWidget* logContent() override;
    QWidget* setupContent(StorageSetupModel& setup, std::function<void()> cancel) override;
    QWidget* newStorageContent(std::function<void()> finish) override;
    QWidget* promptContent(MountPromptModel& model) override;
    QWidget* propertiesContent(MountedStoragePropertiesModel& model) override;
    std::unique_ptr<MountedStoragePropertiesModel> makePropertiesModel(const MountedVolume& volume) override;
    QWidget* passwordContent(ChangeStoragePasswordModel& model) override;
    QWidget* hiddenContent(StorageHiddenCreationModel& model) override;
    QWidget* backupContent(StorageHeaderBackupModel& model) override;
    QWidget* restoreContent(StorageHeaderRestoreModel& model) override;
    QWidget* libraryContent(StorageLibraryModel& model) override;
    void libraryUserResized() override;

private:
    LiveWindowServices services_;
    std::shared_ptr<WindowFrameStore> frames_;
    // The views take shared presenters; these outlive every window.
    MountPromptView::Services promptView_;
    KeyFileListEditing editKeyFiles_;
    // The library's password sheet changes as the password window does.
    std::shared_ptr<ChangeStoragePasswordModel::Hooks> passwordOperations_;
    // Shared by every properties model, which may outlive the factory.
    std::shared_ptr<MountedStoragePropertiesModel::LiveServices> propertiesServices_;
};

}  // namespace tessarine
