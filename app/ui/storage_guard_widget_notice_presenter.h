#pragma once

// The notice cycle's presenter in the windowed application: the alerts of
// the shell (storage_protection_alerts.h), Qt's modal state, the storage file
// operations interface, and the Settings window, which its owner opens.

#include <functional>
#include <optional>

#include "app/protection/storage_guard_notice_presenter.h"
#include "app/ui/shell/storage_file_operation_ui.h"

namespace tessarine {

class StorageGuardWidgetNoticePresenter final : public StorageGuardNoticePresenter {
public:
    // `operations` outlives the presenter.
    StorageGuardWidgetNoticePresenter(StorageFileOperationUI& operations, std::function<void()> showSettingsWindow)
        : operations_(operations), showSettingsWindow_(std::move(showSettingsWindow)) {}

    bool hasModalWindow() const override;
    bool fileOperationsWorking() const override { return operations_.isWorking(); }
    int presentWarning(const StorageGuardDenialNotice& notice) override;
    int presentProtectedStorageChoice(const std::optional<StorageGuardDeniedSource>& source) override;
    void beginFileOperation(StorageFileOperationAction action, const std::optional<StorageGuardDeniedSource>& source,
                            const std::optional<StorageGuardDeniedSource>& destination) override {
        operations_.begin(action, std::nullopt, source, destination);
    }
    void showSettingsWindow() override { showSettingsWindow_(); }

private:
    StorageFileOperationUI& operations_;
    std::function<void()> showSettingsWindow_;
};

}  // namespace tessarine
