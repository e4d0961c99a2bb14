#pragma once

// The notice cycle's presenter in the windowed application: the alerts of
// the shell (storage_protection_alerts.h), Qt's modal state, and hooks for the storage
// file operations interface and the Settings window, which their owners bind.

#include <functional>
#include <optional>

#include "app/protection/storage_guard_notice_presenter.h"

namespace tessarine {

class StorageGuardWidgetNoticePresenter final : public StorageGuardNoticePresenter {
public:
    struct Hooks {
        // Whether a storage file operation flow runs.
        std::function<bool()> fileOperationsWorking;
        std::function<void(StorageFileOperationAction action, const std::optional<StorageGuardDeniedSource>& source,
                           const std::optional<StorageGuardDeniedSource>& destination)>
            beginFileOperation;
        std::function<void()> showSettingsWindow;
    };

    explicit StorageGuardWidgetNoticePresenter(Hooks hooks) : hooks_(std::move(hooks)) {}

    bool hasModalWindow() const override;
    bool fileOperationsWorking() const override { return hooks_.fileOperationsWorking(); }
    int presentWarning(const StorageGuardDenialNotice& notice) override;
    int presentProtectedStorageChoice(const std::optional<StorageGuardDeniedSource>& source) override;
    void beginFileOperation(StorageFileOperationAction action, const std::optional<StorageGuardDeniedSource>& source,
                            const std::optional<StorageGuardDeniedSource>& destination) override {
        hooks_.beginFileOperation(action, source, destination);
    }
    void showSettingsWindow() override { hooks_.showSettingsWindow(); }

private:
    Hooks hooks_;
};

}  // namespace tessarine
