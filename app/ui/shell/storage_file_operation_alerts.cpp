/*
 * Builds the contents of the confirmation and failure alerts as plain values and shows nothing
 * itself. The confirmation is worded from the operation's action, replacement and paths, while the
 * failure alert looks its text up by class number. Both pass their fixed English sentences through
 * one translation helper, so those sentences double as lookup keys.
 */
#include "app/ui/shell/storage_file_operation_alerts.h"

#include <QCoreApplication>

#include <array>

#include "app/ui/shell/shell_texts.h"

namespace tessarine {
namespace {

// The context string is part of the lookup. Qt returns the English text itself when it finds no
// translation under this context.
QString operationText(const char* text) { return QCoreApplication::translate("StorageFileOperation", text); }

// The highest valid index, not the count: the table below has 11 + 1 = 12 entries.
constexpr uint8_t kLastFailureKind = 11;

// The position is the failure class, so the order must not change: index 2, for example, is the
// access-denied text. Too many entries fail to compile, but too few would leave null pointers at
// the end, so raise the constant and add the text together.
const std::array<const char*, kLastFailureKind + 1> kFailureTexts = {
    "Safely eject the storages affected by this operation before deleting, moving or renaming their files or "
    "parent folders.",
    "Moving between volumes is not performed automatically. Copy separately, then confirm deletion of the source.",
    kAccessDeniedText,
    "The volume is read-only. Choose a writable location or check the server's access settings.",
    "An item already exists at the destination. Choose another name or explicitly use Replace Storage File.",
    "This filesystem or SMB server does not support the required safe operation. No less-safe fallback was used.",
    "Storage File Operations does not support cloud File Provider items. Manage this item through its provider "
    "instead.",
    "Choose one closed, regular storage file and a different destination. Folders and symbolic links are not "
    "supported.",
    "The selection or protection state changed. Check the source and destination, then select the files again.",
    "Administrator authorization was not granted.",
    "The protection service could not authorize or confirm this action. Check Storage File Protection in Settings; "
    "an updated, ready guard is required.",
    "The result could not be confirmed. Check the source and destination before trying again. No automatic retry "
    "was made.",
};

}  // namespace

// With the label "Source" and the path /a/b.tvc the text is "Source:", a line break, then
// /a/b.tvc. The path is read as UTF-8.
AlertAccessory labelledPathAccessory(const QString& label, const std::string& path) {
    return {AlertAccessory::Kind::paths, label + QStringLiteral(":\n") + QString::fromStdString(path)};
}

// Delete is tested first, then replacement, ahead of the other actions. A replacement arrives as a
// rename, so testing the action alone would give it the harmless "Continue" wording and hide that
// the destination's contents are lost.
AlertContent makeStorageFileOperationConfirmation(const StorageGuardOperationSpec& operation) {
    using Action = StorageGuardOperationSpec::Action;
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = operationText("Confirm storage file operation");
    QString first;
    bool destructive = false;
    if (operation.action == Action::delete_) {
        alert.informativeText = operationText(
            "This permanently deletes the selected storage. This cannot be undone. An administrator must authorize "
            "this exact action; protection settings stay unchanged.");
        first = operationText("Delete Permanently");
        destructive = true;
    } else if (operation.replacement) {
        alert.informativeText = operationText(
            "This replaces the destination storage and permanently loses its previous contents. An administrator "
            "must authorize this exact action; protection settings stay unchanged.");
        first = operationText("Replace");
        destructive = true;
    } else if (operation.action == Action::trash) {
        alert.informativeText = operationText(
            "The selected closed storage will be moved to Trash. An administrator must authorize this exact action; "
            "protection settings stay unchanged.");
        first = operationText("Move to Trash");
    } else {
        alert.informativeText = operationText(
            "Only the selected closed storage will be moved or renamed. An administrator must authorize this exact "
            "action; protection settings stay unchanged.");
        first = operationText("Continue");
    }
    AlertAccessory paths = labelledPathAccessory(operationText("Source"), operation.sourcePath);
    // An operation with a destination shows both paths in the one accessory, separated by a blank
    // line; without one, only the source appears.
    if (operation.destinationPath) {
        paths.text += QStringLiteral("\n\n") +
                      labelledPathAccessory(operationText("Destination"), *operation.destinationPath).text;
    }
    alert.accessory = std::move(paths);
    // The confirming button must stay first: the flow executes only on the first button's response
    // and treats every other response as a cancel.
    alert.buttons = {{first, true, false, destructive}, {operationText("Cancel"), false, true, false}};
    return alert;
}

AlertContent makeStorageFileOperationFailureAlert(uint8_t kind, bool mayHaveChanged) {
    // Keeps the table access in range, since a uint8_t can reach 255: class 200 is shown as 11,
    // the unconfirmed result.
    if (kind > kLastFailureKind) kind = kLastFailureKind;
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    // Only class 0 has a title of its own; the others share one and differ in the text below it.
    alert.message = kind == 0 ? operationText("An open storage is protected")
                              : operationText("Storage file operation could not be verified");
    alert.informativeText = operationText(kFailureTexts[kind]);
    // Added to the class's text rather than replacing it, so the user reads both the cause and the
    // warning that the file may already differ.
    if (mayHaveChanged) {
        alert.informativeText +=
            QStringLiteral("\n\n") + operationText(
                                         "The action may already have changed the file. Check the source, "
                                         "destination, or Trash before trying again. No automatic retry was made.");
    }
    alert.buttons = {{operationText("OK"), true, false, false}};
    return alert;
}

}  // namespace tessarine
