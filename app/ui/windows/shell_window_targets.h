#pragma once

// The window coordinator as the target of the menu commands and the tray's
// popover.

#include "app/ui/shell/command_targets.h"

namespace tessarine {

class AppWindowCoordinator;

class ShellWindowTargets final : public WindowCoordinator {
public:
    explicit ShellWindowTargets(AppWindowCoordinator& coordinator) : coordinator_(coordinator) {}

    void showNewStorage() override;
    void choosePasswordChangeTarget(bool add) override;
    void chooseHiddenVolumeHost() override;
    void chooseKeyBlockBackupContainer() override;
    void chooseKeyBlockRestoreContainer() override;
    void showStorageLibrary() override;
    void presentMountPrompt(std::vector<StorageURL> urls) override;
    QCoro::Task<> chooseStorageToMount() override;
    void alert(const MountError& error) override;
    void showProperties(const MountedVolume& volume) override;
    void addToSavedStorages(const MountedVolume& volume) override;
    // Through the coordinator's cloud context actions, from the tray.
    void performCloudAccountAction(CloudAccountAction action, CloudProviderKind provider) override;

    // The settings and log windows are the coordinator's: making one opens it
    // there, and bringing one forward asks the coordinator again, which makes
    // a new window when the user closed the old one.
    QWidget* makeWindow(const CoordinatedWindowRequest& request) override;
    void present(QWidget& window) override;

private:
    QWidget* show(CoordinatedWindowRequest::Content content);

    AppWindowCoordinator& coordinator_;
};

}  // namespace tessarine
