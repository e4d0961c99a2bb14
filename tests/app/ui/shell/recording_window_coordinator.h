/*
 * Turns window requests into entries in public vectors, so a test can drive code that takes a
 * WindowCoordinator and then compare what was asked for. Simple requests become text in one list,
 * in call order, with a name or path after the method's name where there is one. Alerts, cloud
 * actions and window requests keep their typed values in lists of their own, so order between
 * different lists is not recorded.
 */
#pragma once

// A window coordinator that records what it is asked to do.

#include <QCoro/QCoroTask>
#include <QWidget>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/shell/command_targets.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/volume_types.h"

namespace tessarine::testing {

struct RecordingWindowCoordinator final : WindowCoordinator {
    void showNewStorage() override { calls.push_back("showNewStorage"); }
    void choosePasswordChangeTarget(bool add) override {
        calls.push_back(add ? "choosePasswordChangeTarget add" : "choosePasswordChangeTarget change");
    }
    void chooseHiddenVolumeHost() override { calls.push_back("chooseHiddenVolumeHost"); }
    void chooseKeyBlockBackupContainer() override { calls.push_back("chooseKeyBlockBackupContainer"); }
    void chooseKeyBlockRestoreContainer() override { calls.push_back("chooseKeyBlockRestoreContainer"); }
    void showStorageLibrary() override { calls.push_back("showStorageLibrary"); }
    // Adds one entry for each URL: two URLs give two entries, and an empty list leaves no trace of
    // the call.
    void presentMountPrompt(std::vector<StorageURL> urls) override {
        for (const StorageURL& url : urls) calls.push_back("presentMountPrompt " + url.path());
    }
    // The co_return makes this a coroutine that finishes without suspending, so a caller that
    // awaits it carries on at once.
    QCoro::Task<> chooseStorageToMount() override {
        calls.push_back("chooseStorageToMount");
        co_return;
    }
    void alert(const MountError& error) override { alerts.push_back(error); }
    void showProperties(const MountedVolume& volume) override { calls.push_back("showProperties " + volume.name); }
    void addToSavedStorages(const MountedVolume& volume) override {
        calls.push_back("addToSavedStorages " + volume.name);
    }
    void performCloudAccountAction(CloudAccountAction action, CloudProviderKind provider) override {
        cloudActions.emplace_back(action, provider);
    }
    // Request and window are appended together, so made[i] is the request that produced
    // windows[i]. The caller borrows the returned pointer; the widget lives as long as its entry
    // here.
    QWidget* makeWindow(const CoordinatedWindowRequest& request) override {
        made.push_back(request);
        windows.push_back(std::make_unique<QWidget>());
        return windows.back().get();
    }
    void present(QWidget& window) override { presented.push_back(&window); }

    std::vector<std::string> calls;
    std::vector<std::pair<CloudAccountAction, CloudProviderKind>> cloudActions;
    std::vector<MountError> alerts;
    std::vector<CoordinatedWindowRequest> made;
    // Holding the widgets by unique_ptr keeps their addresses valid when the vector grows.
    std::vector<std::unique_ptr<QWidget>> windows;
    // Borrowed addresses in call order, repeats included, meant for comparing with the windows
    // made.
    std::vector<QWidget*> presented;
};

}  // namespace tessarine::testing
