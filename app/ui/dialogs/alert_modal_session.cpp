/*
 * Waits until no modal window is up, opens the alert and polls for its result, with the alert and
 * the clock held by reference, so both have to outlive the task.
 */
#include "app/ui/dialogs/alert_modal_session.h"

#include <QApplication>

#include <chrono>
#include <optional>

#include "app/runtime/alert_content.h"
#include "app/runtime/clock.h"

namespace tessarine {
namespace {

constexpr std::chrono::milliseconds kModalSessionPoll{20};

}  // namespace

QCoro::Task<int> runAlertModalSession(QDialog& alert, Clock& clock, std::stop_token stop,
                                      std::function<bool()> isResolved) {
    while (QApplication::activeModalWidget()) {
        if (stop.stop_requested() || isResolved()) co_return kAlertAbortResponse;
        co_await clock.sleep(kModalSessionPoll, stop);
    }
    // The loop above may not run at all or may end after a sleep, so both conditions are tested
    // again, with no suspension before open.
    if (stop.stop_requested() || isResolved()) co_return kAlertAbortResponse;

    std::optional<int> answered;
    const QMetaObject::Connection finished =
        QObject::connect(&alert, &QDialog::finished, [&answered](int result) { answered = result; });
    alert.open();
    int result = kAlertAbortResponse;
    while (true) {
        // Tested before the answer: a click and a stop within the same 20 ms give -1001.
        if (stop.stop_requested() || isResolved()) break;
        if (answered) {
            result = *answered;
            break;
        }
        co_await clock.sleep(kModalSessionPoll, stop);
    }
    // The slot writes to a local of this coroutine, so it has to go before the frame does.
    QObject::disconnect(finished);
    if (alert.isVisible()) alert.done(kAlertAbortResponse);
    co_return result;
}

}  // namespace tessarine
