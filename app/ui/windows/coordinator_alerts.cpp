/*
 * Builds the coordinator's questions and notices, and turns the answers about a storage marked as
 * in use into an access decision. The alerts are plain values, and a presenter shows them and
 * answers with the position of the pressed button. Button order is therefore part of the contract
 * between an alert and the code that reads its answer. Opening a marked storage for writing takes
 * two alerts in a row, both with "Cancel" as the default.
 */
#include "app/ui/windows/coordinator_alerts.h"

#include "app/runtime/mount_texts.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/windows/coordinator_texts.h"

namespace tessarine {
namespace {

AlertButton button(const char* key, bool isDefault, bool isEscape, bool destructive) {
    return {coordinatorText(key), isDefault, isEscape, destructive};
}

// A question whose first button goes ahead and whose second is "Cancel".
AlertContent confirmation(QString message, QString informative, const char* proceed, bool destructive) {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = std::move(message);
    alert.informativeText = std::move(informative);
    alert.buttons = {button(proceed, true, false, destructive), button("Cancel", false, true, false)};
    return alert;
}

}  // namespace

// Not marked destructive, unlike the log out and disconnect questions: what goes is a saved
// password that can be typed again.
AlertContent forgetSavedPasswordAlert(const std::string& name) {
    return confirmation(coordinatorText("Forget the saved password for %@?", name),
                        coordinatorText("You will be asked for the password the next time this storage is mounted."),
                        "Forget", false);
}

AlertContent cloudLogOutAlert(CloudProviderKind provider) {
    const std::string shown(cloudProviderDisplayName(provider));
    return confirmation(coordinatorText("Log Out %@?", shown),
                        coordinatorText("The Finder folder and OAuth credentials for %@ will be removed.", shown),
                        "Log Out", true);
}

// No provider means all accounts, which changes only the question; the informative text and the
// buttons are the same in both cases.
AlertContent cloudDisconnectAlert(std::optional<CloudProviderKind> provider) {
    // Texts of this system: a disconnect arrives by a URL anyone may open,
    // so it is asked before it ejects anything.
    QString message = provider ? coordinatorText("Disconnect %@?", std::string(cloudProviderDisplayName(*provider)))
                               : coordinatorText("Disconnect all cloud accounts?");
    return confirmation(std::move(message), coordinatorText("Mounted storages of these accounts will be ejected."),
                        "Disconnect", true);
}

// The informative text has the storage name on the first line and the holder on the second, then
// an empty line and the explanation. The holder goes through singleLineDisplayText with a length
// limit, so that it keeps to its one line.
AlertContent markedStorageAlert(const std::string& name, const std::string& holder) {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = coordinatorText("Storage is marked as in use");
    alert.informativeText =
        QString::fromStdString(name) + u'\n' +
        QString::fromStdString(singleLineDisplayText(holder, kShownHolderGraphemes)) + QStringLiteral("\n\n") +
        coordinatorText(
            "No local mount was found. The mark may remain after an improper shutdown or a crash. The "
            "storage may also be used by another process on this computer or opened remotely from "
            "another computer through network access, such as SMB. Opening it for writing while another "
            "connection is active may damage data.");
    // confirmMarkedStorageAccess() reads these by position: second is read-only, third is writing.
    // A button added or moved here needs the same change there. "Cancel" answers both Return and
    // Escape, so a hasty key opens nothing.
    alert.buttons = {button("Cancel", true, true, false), button("Open Read-Only", false, false, false),
                     button("Open for Writing Anyway…", false, false, true)};
    return alert;
}

AlertContent exclusiveAccessAlert() {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = coordinatorText("Confirm exclusive access");
    alert.informativeText = coordinatorText(
        "Confirm that this storage is closed in other processes and on other computers, including remote network "
        "connections. Tessarine will replace the in-use mark and open the storage for writing. Concurrent writers "
        "may damage data.");
    // With only two buttons, writing is the second response here, not the third as in the alert
    // before it.
    alert.buttons = {button("Cancel", true, true, false), button("Open for Writing", false, false, true)};
    return alert;
}

AlertContent alreadyOpenReadOnlyAlert() {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = coordinatorText("Storage is already open read-only");
    alert.informativeText =
        coordinatorText("The existing volume will be shown in Finder. Its access mode will remain read-only.");
    // The single button takes both Return and Escape, so either key closes the notice.
    alert.buttons = {button("OK", true, true, false)};
    return alert;
}

AlertContent headerRestoreConfirmation() {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = coordinatorText("Restore Key Block");
    alert.informativeText = coordinatorText(
        "The backup will replace the current key block and may restore old passwords. Tessarine will test the "
        "filesystem and close the test volume before writing. Continue?");
    // "Continue" is the second response and not the default, so Return leaves the key block as it
    // is.
    alert.buttons = {button("Cancel", true, true, false), button("Continue", false, false, false)};
    return alert;
}

// The name and the holder are taken by value, so they belong to the coroutine, but the presenter
// is a reference and must outlive it. Read-only is decided by the first alert alone. Third button,
// then second, gives readWrite; third, then "Cancel", gives cancel.
QCoro::Task<TVCBusyDecision> confirmMarkedStorageAccess(AlertPresenter& alerts, std::string name, std::string holder) {
    switch (alerts.runModal(markedStorageAlert(name, holder))) {
        case kAlertSecondButtonResponse:
            co_return TVCBusyDecision::readOnly;
        case kAlertThirdButtonResponse:
            break;
        // Covers "Cancel" and any response not named above, so an unexpected answer never grants
        // access.
        default:
            co_return TVCBusyDecision::cancel;
    }
    co_return alerts.runModal(exclusiveAccessAlert()) == kAlertSecondButtonResponse ? TVCBusyDecision::readWrite
                                                                                    : TVCBusyDecision::cancel;
}

// The response is dropped because the notice offers no choice.
void showAlreadyOpenReadOnlyAlert(AlertPresenter& alerts) { alerts.runModal(alreadyOpenReadOnlyAlert()); }

// The text is looked up when it is asked for, not when the error is thrown. The switch has no
// default label, so the empty string at the end is reached only by a kind without a case of its
// own.
std::string VolumeSidebarError::description() const {
    switch (kind_) {
        case Kind::staleAction:
            return coordinatorText("The Finder item has changed. Open its context menu and try again.").toStdString();
        case Kind::sourceUnavailable:
            return coordinatorText("The source of this mounted storage is no longer available.").toStdString();
    }
    return {};
}

}  // namespace tessarine
