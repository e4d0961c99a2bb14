#pragma once

// An AlertPresenter for tests: keeps every alert it was asked to show and
// answers from a script, as a person at the screen would.

#include <deque>
#include <functional>
#include <vector>

#include "app/ui/dialogs/alert_presenter.h"

namespace tessarine::testing {

class ScriptedAlertPresenter final : public AlertPresenter {
public:
    // Every alert shown, in order.
    std::vector<AlertContent> shown;
    // The answers, in order; once they run out an alert is aborted (-1001).
    std::deque<int> responses;
    // Runs while a modal-session alert is up, before it is answered.
    std::function<void()> whileShown;

    int runModal(const AlertContent& alert) override {
        shown.push_back(alert);
        return nextResponse();
    }

    QCoro::Task<int> runModalSession(AlertContent alert, std::stop_token stop,
                                     std::function<bool()> isResolved) override {
        if (stop.stop_requested() || isResolved()) co_return kAlertAbortResponse;
        shown.push_back(std::move(alert));
        if (whileShown) whileShown();
        if (stop.stop_requested() || isResolved()) co_return kAlertAbortResponse;
        co_return nextResponse();
    }

private:
    int nextResponse() {
        if (responses.empty()) return kAlertAbortResponse;
        const int response = responses.front();
        responses.pop_front();
        return response;
    }
};

}  // namespace tessarine::testing
