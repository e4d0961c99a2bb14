#pragma once

// The library view's services over a manager and clock of the test's own and
// two scripts: an empty close script closes nothing, and without a sheet
// script no password change begins.

#include <functional>

#include "app/ui/windows/storage_library_view.h"

namespace tessarine::testing {

class ScriptedLibraryViewServices final : public StorageLibraryView::Services {
public:
    ScriptedLibraryViewServices(VolumeManager& manager, Clock& clock) : manager_(manager), clock_(clock) {}

    VolumeManager& manager() override { return manager_; }
    Clock& clock() override { return clock_; }
    void closeStorage(const MountedVolume& volume) override {
        if (onCloseStorage) onCloseStorage(volume);
    }
    bool hasPasswordSheet() const override { return static_cast<bool>(onPasswordSheet); }
    QWidget* passwordSheet(const SavedStorageItem& item, std::function<void()> dismiss) override {
        return onPasswordSheet(item, std::move(dismiss));
    }

    std::function<void(const MountedVolume& volume)> onCloseStorage;
    std::function<QWidget*(const SavedStorageItem& item, std::function<void()> dismiss)> onPasswordSheet;

private:
    VolumeManager& manager_;
    Clock& clock_;
};

}  // namespace tessarine::testing
