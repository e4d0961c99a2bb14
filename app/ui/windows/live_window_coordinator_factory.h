#pragma once

#include <functional>
#include <memory>

#include "app/ui/mount/mount_prompt_view.h"
#include "app/ui/windows/storage_operation_window_hooks.h"
#include "app/ui/windows/window_coordinator_factory.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"

namespace tessarine {

class WindowFrameStore;

// The coordinator's windows on the running system: CoordinatedWindows whose
// frames are kept beside the standard settings file, with the menu commands'
// keys of `services`; the contents other layers own as `services` gives them
// (none: an empty window), the prompt's, the properties' and the library's
// own views, properties models on the live volume manager, and the library's
// resize mark in the standard settings file. A test may make its windows its
// own way.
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
    QWidget* libraryContent(StorageLibraryModel& model) override;
    void libraryUserResized() override;

private:
    LiveWindowServices services_;
    std::shared_ptr<WindowFrameStore> frames_;
    // The views take shared presenters; these outlive every window.
    MountPromptView::Services promptView_;
    // The library's password sheet is the password window's.
    StorageOperationWindowHooks operations_;
};

}  // namespace tessarine
