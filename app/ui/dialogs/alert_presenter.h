#pragma once

// Who shows an alert: the Qt presenter on screen, a scripted one in tests.

#include <QCoro/QCoroTask>

#include <functional>
#include <stop_token>

#include "app/ui/dialogs/alert_content.h"

namespace tessarine {

class Clock;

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

// Alerts as AlertDialog windows; the modal sessions poll on `clock`.
class QtAlertPresenter final : public AlertPresenter {
public:
    explicit QtAlertPresenter(Clock& clock) : clock_(clock) {}
    int runModal(const AlertContent& alert) override;
    QCoro::Task<int> runModalSession(AlertContent alert, std::stop_token stop,
                                     std::function<bool()> isResolved) override;

private:
    Clock& clock_;
};

}  // namespace tessarine
