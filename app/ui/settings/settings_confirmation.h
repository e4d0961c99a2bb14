#pragma once

#include <QString>

#include "app/runtime/alert_content.h"

namespace tessarine {

// A confirmation of the settings window: the destructive action first, and
// Cancel, which Return and Escape choose. Answers kAlertFirstButtonResponse
// for the action.
AlertContent settingsConfirmation(const QString& title, const QString& message, const QString& action);
// An alert with the single button "OK".
AlertContent settingsAlert(const QString& title, const QString& message);

}  // namespace tessarine
