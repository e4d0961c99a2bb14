/*
 * Turns an exception into a warning alert, runs it and acts on the answer. Building the content is
 * kept apart from showing it, and one test of the error's type decides whether a settings button
 * is added. The presenter then needs just the button count and the response to know what was
 * chosen.
 */
#include "app/ui/windows/error_alert.h"

#include <utility>

#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/windows/coordinator_texts.h"
#include "app/volumes/mount_error.h"

namespace tessarine {

// The pointer cast gives null for an error that is not a MountError, so such errors get no
// settings button.
bool errorAlertOffersSettings(const std::exception& error) {
    const auto* mount = dynamic_cast<const MountError*>(&error);
    return mount && (mount->kind() == MountError::Kind::extensionDisabled ||
                     mount->kind() == MountError::Kind::mountPermissionDenied);
}

AlertContent errorAlertContent(const std::exception& error) {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    // The cast looks at the object's real type, so an error passed as std::exception still gives
    // its own description. The rest fall back on what(), read as UTF-8.
    if (const auto* described = dynamic_cast<const Error*>(&error)) {
        alert.message = QString::fromStdString(described->description());
    } else {
        alert.message = QString::fromUtf8(error.what());
    }
    if (const auto* localized = dynamic_cast<const LocalizedError*>(&error)) {
        if (const std::optional<std::string> suggestion = localized->recoverySuggestion())
            alert.informativeText = QString::fromStdString(*suggestion);
    }
    // OK has to stay first: presentErrorAlert recognises the settings button by its position as
    // the second one.
    alert.buttons = {{coordinatorText("OK"), true, false, false}};
    if (errorAlertOffersSettings(error))
        alert.buttons.push_back({coordinatorText("Open System Settings"), false, false, false});
    return alert;
}

void presentErrorAlert(AlertPresenter& presenter, const std::exception& error,
                       const std::function<void()>& openSettings) {
    const AlertContent alert = errorAlertContent(error);
    const int response = presenter.runModal(alert);
    // With OK alone the count is 1 and no response opens the settings. An empty function leaves
    // the second button without effect beyond closing the alert.
    if (alert.buttons.size() > 1 && response == kAlertSecondButtonResponse && openSettings) openSettings();
}

std::string CloudDocumentOpenRequiresAction::description() const {
    return coordinatorText("Finder downloaded “%@”, but Tessarine did not mount it", name_).toStdString();
}

// This text has no placeholder, so the file's name appears in the description alone.
std::optional<std::string> CloudDocumentOpenRequiresAction::recoverySuggestion() const {
    return coordinatorText(
               "Finder downloaded the cloud-only file before delivering an explicit open event to Tessarine Mount. "
               "Tessarine requested removal of that cached copy and did not mount the storage. To mount directly, "
               "Control-click it in Finder and choose “Mount with Tessarine”. Use the Tessarine Mount menu-bar icon "
               "to connect or manage cloud accounts.")
        .toStdString();
}

}  // namespace tessarine
