#pragma once

// How the notice presenter shows the denial warning: modally and above
// other applications' windows. Its buttons answer 1000, 1001 and 1002 in
// their order.

#include "app/runtime/alert_content.h"

namespace tessarine {

class AlertDialog;

// Runs `alert` modally, kept above every other window while it runs, and
// answers the response of the button chosen (-1001 when closed without one).
// Stops the process off the main actor.
int presentGuardWarningAlert(AlertDialog& alert);

}  // namespace tessarine
