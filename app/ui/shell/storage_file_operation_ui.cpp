#include "app/ui/shell/storage_file_operation_ui.h"

#include <QCoreApplication>

#include "app/ui/shell/storage_file_operation_alerts.h"
#include "guard/protocol/request_checks.h"

namespace tessarine {
namespace {

QString choiceText(const char* text) { return QCoreApplication::translate("StorageProtectionNotice", text); }

}  // namespace

AlertContent StorageFileOperationUI::presentProtectedStorageChoice(
    const std::optional<StorageGuardDeniedSource>& source) {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = choiceText("Delete or replace the protected storage?");
    alert.informativeText = choiceText(
        "To replace it, choose another closed storage as the source. The existing storage is the destination. "
        "Permanent deletion is a different operation. Both require a separate confirmation and administrator "
        "authorization.");
    if (source && isWellFormedStorageRequest(*source))
        alert.accessory = labelledPathAccessory(choiceText("Protected storage"), source->path);
    alert.buttons = {
        {choiceText("Replace Storage File…"), true, false, false},
        {choiceText("Delete Permanently…"), false, false, true},
        {choiceText("Cancel"), false, true, false},
    };
    return alert;
}

}  // namespace tessarine
