#pragma once

// Who shows an alert: the dialogs' Qt presenter on screen, a scripted one in
// tests. Layers below the windows ask their questions through it.

#include <QCoro/QCoroTask>

#include <functional>
#include <stop_token>

#include "app/runtime/alert_content.h"

namespace tessarine {

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows the alert modally and answers once the user chose; the caller
    // waits in a nested event loop.
    virtual int runModal(const AlertContent& alert) = 0;
    // Shows the alert in a modal session that leaves the main actor running;
    // answers -1001 without a choice once `stop` is requested or `isResolved`
    // holds (see runAlertModalSession).
    virtual QCoro::Task<int> runModalSession(AlertContent alert, std::stop_token stop,
                                             std::function<bool()> isResolved) = 0;
};

}  // namespace tessarine
