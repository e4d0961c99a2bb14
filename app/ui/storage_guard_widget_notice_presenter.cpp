/*
 * Builds the notice cycle's two alerts on the stack, one showing each, and returns the integer
 * that showing yields. The warning goes through presentGuardWarningAlert, while the protected
 * storage choice runs its dialog directly.
 */
#include "app/ui/storage_guard_widget_notice_presenter.h"

#include <QApplication>

#include "app/ui/dialogs/alert_dialog.h"
#include "app/ui/shell/storage_file_operation_ui.h"
#include "app/ui/shell/storage_protection_alerts.h"
#include "app/ui/storage_guard_warning_alerts.h"

namespace tessarine {

// Counts modal widgets of this application only; another program's dialog does not matter here.
bool StorageGuardWidgetNoticePresenter::hasModalWindow() const { return QApplication::activeModalWidget() != nullptr; }

int StorageGuardWidgetNoticePresenter::presentWarning(const StorageGuardDenialNotice& notice) {
    AlertDialog alert(makeStorageProtectionBlockedAlert(notice.reason, notice.trashMove, notice.source));
    return presentGuardWarningAlert(alert);
}

int StorageGuardWidgetNoticePresenter::presentProtectedStorageChoice(
    const std::optional<StorageGuardDeniedSource>& source) {
    AlertDialog alert(StorageFileOperationUI::presentProtectedStorageChoice(source));
    return alert.exec();
}

}  // namespace tessarine
