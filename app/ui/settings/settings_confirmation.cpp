/*
 * Builds warning alerts as plain content and shows nothing itself; a caller runs the result
 * through an AlertPresenter and reads the answer.
 */
#include "app/ui/settings/settings_confirmation.h"

#include "app/ui/settings/settings_texts.h"

namespace tessarine {

AlertContent settingsConfirmation(const QString& title, const QString& message, const QString& action) {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = title;
    alert.informativeText = message;
    // The order is part of the contract: callers compare the answer with
    // kAlertFirstButtonResponse, so the action has to stay first.
    alert.buttons = {AlertButton{action, false, false, true}, AlertButton{settingsText("Cancel"), true, true, false}};
    return alert;
}

AlertContent settingsAlert(const QString& title, const QString& message) {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = title;
    alert.informativeText = message;
    alert.buttons = {AlertButton{settingsText("OK"), true, true, false}};
    return alert;
}

}  // namespace tessarine
