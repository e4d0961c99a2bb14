#include "app/ui/storage_guard_widget_notice_presenter.h"

#include <QApplication>

#include "app/ui/storage_guard_warning_alerts.h"

namespace tessarine {

bool StorageGuardWidgetNoticePresenter::hasModalWindow() const { return QApplication::activeModalWidget() != nullptr; }

int StorageGuardWidgetNoticePresenter::presentWarning(const StorageGuardDenialNotice& notice) {
    const auto alert = makeDenialWarning(notice.reason, notice.trashMove, notice.source);
    return presentGuardWarningAlert(*alert);
}

int StorageGuardWidgetNoticePresenter::presentProtectedStorageChoice(
    const std::optional<StorageGuardDeniedSource>& source) {
    const auto alert = makeProtectedStorageChoice(source);
    return runAlertModally(*alert);
}

}  // namespace tessarine
