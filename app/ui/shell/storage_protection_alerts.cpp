#include "app/ui/shell/storage_protection_alerts.h"

#include <QCoreApplication>

#include "app/ui/shell/storage_file_operation_alerts.h"
#include "guard/protocol/request_checks.h"
#include "platform/text/localized_texts.h"

namespace tessarine {
namespace {

using Reason = StorageGuardDenialNotice::Reason;

QString noticeText(const char* text) {
    const std::string shown(localizedVolumeText(text));
    return QCoreApplication::translate("StorageProtectionNotice", shown.c_str());
}

bool shownSource(const std::optional<StorageGuardDeniedSource>& source) {
    return source && isWellFormedStorageRequest(*source);
}

}  // namespace

AlertContent makeStorageProtectionBlockedAlert(Reason reason, bool trashMove,
                                               const std::optional<StorageGuardDeniedSource>& source) {
    if (reason == Reason::openStorage) {
        AlertContent alert = makeStorageFileOperationFailureAlert(0, false);
        alert.buttons.push_back({noticeText("Settings…"), false, false, false});
        return alert;
    }
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = noticeText("A storage operation was blocked");
    const bool shown = shownSource(source);
    QString label;
    QString third;
    if (reason == Reason::deletion) {
        alert.informativeText =
            shown ? noticeText(
                        "This existing storage was protected. You can explicitly replace it with another storage or "
                        "permanently delete it. You will confirm the exact operation and authorize it as an "
                        "administrator; protection stays on.")
                  : noticeText(
                        "An existing storage was protected. A blocked removal can be part of deletion or "
                        "replacement. Choose a new operation with Tessarine; the blocked action is not retried "
                        "automatically.");
        label = noticeText("Protected storage");
        third = noticeText("Delete or Replace with Tessarine…");
    } else if (trashMove) {
        alert.informativeText =
            shown ? noticeText(
                        "The selected closed storage will be moved to Trash. An administrator must authorize this "
                        "exact action; protection settings stay unchanged.")
                  : noticeText(
                        "Storage protection blocked moving the storage to Trash. Choose Move to Trash with Tessarine "
                        "and select a closed storage again. You will confirm the move and authorize a separate "
                        "operation as an administrator. The blocked action is not retried automatically.");
        label = noticeText("Source");
        third = noticeText("Move to Trash with Tessarine…");
    } else {
        alert.informativeText =
            shown ? noticeText(
                        "Only the selected closed storage will be moved or renamed. An administrator must authorize "
                        "this exact action; protection settings stay unchanged.")
                  : noticeText(
                        "Storage protection blocked the change. To rename a closed storage, choose Rename with "
                        "Tessarine and select the file again. You will confirm a new name and authorize a separate "
                        "operation as an administrator. The blocked action is not retried automatically.");
        label = noticeText("Source");
        third = noticeText("Rename with Tessarine…");
    }
    if (shown) alert.accessory = labelledPathAccessory(label, source->path);
    alert.buttons = {
        {noticeText("OK"), true, false, false},
        {noticeText("Settings…"), false, false, false},
        {third, false, false, false},
    };
    return alert;
}

StorageProtectionNoticeChoice storageProtectionNoticeChoice(Reason reason, int response, bool trashMove) {
    using Choice = StorageProtectionNoticeChoice;
    switch (response) {
        case kAlertFirstButtonResponse:
            return Choice::dismiss;
        case kAlertSecondButtonResponse:
            return Choice::openSettings;
        case kAlertThirdButtonResponse:
            if (reason == Reason::deletion) return Choice::deleteOrReplace;
            if (reason == Reason::change) return trashMove ? Choice::moveToTrash : Choice::rename;
            return Choice::none;
        default:
            return Choice::none;
    }
}

}  // namespace tessarine
