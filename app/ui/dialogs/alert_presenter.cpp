/*
 * Shows each alert in an AlertDialog without a parent, either blocking the caller in exec or as an
 * awaited session.
 */
#include "app/ui/dialogs/alert_presenter.h"

#include "app/ui/dialogs/alert_dialog.h"
#include "app/ui/dialogs/alert_modal_session.h"

namespace tessarine {

int QtAlertPresenter::runModal(const AlertContent& alert) {
    AlertDialog dialog(alert);
    return dialog.exec();
}

QCoro::Task<int> QtAlertPresenter::runModalSession(AlertContent alert, std::stop_token stop,
                                                   std::function<bool()> isResolved) {
    AlertDialog dialog(alert);
    // Awaited here, not passed on as a task: the dialog lives in this coroutine's frame and the
    // session refers to it.
    co_return co_await runAlertModalSession(dialog, clock_, std::move(stop), std::move(isResolved));
}

}  // namespace tessarine
