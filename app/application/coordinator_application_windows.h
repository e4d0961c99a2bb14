#pragma once

// The application's windows through the window coordinator, which is also
// the windows target of the menu commands and the tray.

#include <memory>
#include <string>

#include "app/application/application_ports.h"
#include "app/ui/windows/shell_window_targets.h"

namespace tessarine {

class AlertPresenter;
class AppWindowCoordinator;

class CoordinatorApplicationWindows final : public ApplicationWindows {
public:
    CoordinatorApplicationWindows(std::unique_ptr<AppWindowCoordinator> coordinator, AlertPresenter& alerts);
    ~CoordinatorApplicationWindows() override;

    AppWindowCoordinator& coordinator() const { return *coordinator_; }
    WindowCoordinator& shellTargets() { return shellTargets_; }

    QCoro::Task<> requireStorageSetup() override;
    bool hasSetupWindow() const override;
    void refreshStorageSetup() override;
    void dismissStorageSetup(bool satisfied) override;
    void performSidebarAction(VolumeSidebarActionRequest request) override;
    void presentMountPrompt(std::vector<StorageURL> urls) override;
    void openStorageForMount(StorageURL url) override;
    void showPasswordChange(StorageURL url, bool adding) override;
    void showStorageLibrary() override;
    void chooseStorageToMount() override;
    QCoro::Task<bool> addToSavedStorages(StorageURL url) override;
    void alert(const QString& message) override;

    // Carries out the cloud domain's context action the URL decodes to, at
    // once; false, and nothing done, when it decodes to none.
    bool handleCloudContextAction(const std::string& url);

private:
    std::unique_ptr<AppWindowCoordinator> coordinator_;
    ShellWindowTargets shellTargets_;
    AlertPresenter& alerts_;
};

}  // namespace tessarine
