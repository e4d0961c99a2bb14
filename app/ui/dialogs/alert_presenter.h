#pragma once

// The alerts shown on screen, as AlertDialog windows.

#include <QCoro/QCoroTask>

#include <functional>
#include <stop_token>

#include "app/runtime/alert_presenter.h"

namespace tessarine {

class Clock;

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
