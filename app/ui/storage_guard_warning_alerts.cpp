#include "app/ui/storage_guard_warning_alerts.h"

#include <cstdio>
#include <cstdlib>

#include "app/runtime/main_actor.h"
#include "app/ui/dialogs/alert_dialog.h"

namespace tessarine {

int presentGuardWarningAlert(AlertDialog& alert) {
    if (!isOnMainActor()) {
        std::fputs("presentGuardWarningAlert called off the main actor\n", stderr);
        std::abort();
    }
    alert.setWindowModality(Qt::ApplicationModal);
    alert.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    alert.show();
    alert.raise();
    alert.activateWindow();
    return alert.exec();
}

}  // namespace tessarine
