/*
 * Runs alert sessions as coroutines and checks when the alert appears, what closes it and which
 * response comes back. The session polls isResolved both while it waits for another window and
 * while the alert is up, so the tests also use that callback to watch the windows and to act as
 * the user. A result of true or a stop request ends the session with kAlertAbortResponse, while a
 * button or Return ends it with that button's response. The dialogs and flags that a callback
 * refers to must outlive the wait.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QPushButton>

#include <stop_token>

#include "app/runtime/clock.h"
#include "app/ui/dialogs/alert_dialog.h"
#include "app/ui/dialogs/alert_modal_session.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "tests/support/manual_clock.h"

namespace tessarine {
namespace {

AlertContent sessionAlert() {
    AlertContent spec;
    spec.message = QStringLiteral("An encrypted volume could not be ejected");
    spec.buttons = {{QStringLiteral("Retry Eject"), true, false, false},
                    {QStringLiteral("Cancel Eject"), false, true, false},
                    {QStringLiteral("Force Eject"), false, false, true}};
    return spec;
}

// Another application-modal window, up until closed.
struct Blocker {
    Blocker() {
        window.setWindowModality(Qt::ApplicationModal);
        // show() returns at once, unlike exec(), so the window stays up while the test goes on,
        // until it is closed or the struct is destroyed.
        window.show();
    }
    QDialog window;
};

TEST(AlertModalSession, WaitsForAnotherModalWindowToCloseThenAnswersTheButtonChosen) {
    ManualClock clock;
    Blocker blocker;
    AlertDialog alert(sessionAlert());
    int pollsWhileBlocked = 0;
    bool shownWhileBlocked = false;
    bool clicked = false;
    // Plays two parts in turn. While the blocker is up it counts polls and closes it on the fifth;
    // once the alert is visible it clicks the second button.
    const auto isResolved = [&] {
        if (blocker.window.isVisible()) {
            shownWhileBlocked = shownWhileBlocked || alert.isVisible();
            if (++pollsWhileBlocked == 5) blocker.window.close();
        } else if (alert.isVisible() && !clicked) {
            EXPECT_EQ(QApplication::activeModalWidget(), &alert);
            clicked = true;
            alert.buttons()[1]->click();
        }
        // The callback never reports the matter as resolved, so the response can come only from
        // the click.
        return false;
    };
    // waitFor() runs an event loop until the coroutine finishes, which lets the polls and the
    // click happen inside this call.
    EXPECT_EQ(QCoro::waitFor(runAlertModalSession(alert, clock, {}, isResolved)), kAlertSecondButtonResponse);
    EXPECT_EQ(pollsWhileBlocked, 5);
    EXPECT_FALSE(shownWhileBlocked) << "not shown while the other window was up";
    EXPECT_FALSE(alert.isVisible());
    EXPECT_TRUE(clicked);
}

TEST(AlertModalSession, ClosesItselfWithAnAbortWhenResolvedOrStopped) {
    ManualClock clock;
    {
        SCOPED_TRACE("resolved while up");
        AlertDialog alert(sessionAlert());
        int visiblePolls = 0;
        // The && counts only polls that find the alert visible, and the third of them returns
        // true. One more poll after that would make the count 4 and fail the check below.
        const auto isResolved = [&] { return alert.isVisible() && ++visiblePolls == 3; };
        EXPECT_EQ(QCoro::waitFor(runAlertModalSession(alert, clock, {}, isResolved)), kAlertAbortResponse);
        EXPECT_EQ(visiblePolls, 3);
        EXPECT_FALSE(alert.isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    {
        SCOPED_TRACE("task stopped while up");
        AlertDialog alert(sessionAlert());
        std::stop_source stop;
        // The result stays false, so the abort can come only from the stop token. Asking for a
        // stop again on a later poll has no effect.
        const auto isResolved = [&] {
            if (alert.isVisible()) stop.request_stop();
            return false;
        };
        EXPECT_EQ(QCoro::waitFor(runAlertModalSession(alert, clock, stop.get_token(), isResolved)),
                  kAlertAbortResponse);
        EXPECT_FALSE(alert.isVisible());
    }
    {
        SCOPED_TRACE("resolved while waiting for another window: never shown");
        // Nothing closes this blocker before the session ends: the fourth poll resolves it while
        // the alert is still waiting its turn.
        Blocker blocker;
        AlertDialog alert(sessionAlert());
        bool everShown = false;
        int polls = 0;
        const auto isResolved = [&] {
            everShown = everShown || alert.isVisible();
            return ++polls == 4;
        };
        EXPECT_EQ(QCoro::waitFor(runAlertModalSession(alert, clock, {}, isResolved)), kAlertAbortResponse);
        EXPECT_FALSE(everShown);
        EXPECT_FALSE(alert.isVisible());
    }
}

TEST(AlertModalSession, QtPresenterRunsTheSpecAndAnswersReturn) {
    ManualClock clock;
    QtAlertPresenter presenter(clock);
    bool pressed = false;
    const auto isResolved = [&] {
        // The test holds no pointer to the presenter's dialog, so it looks for the active modal
        // widget. The cast gives null while there is none or it is of another type, and the poll
        // then does nothing.
        auto* alert = qobject_cast<AlertDialog*>(QApplication::activeModalWidget());
        if (alert && !pressed) {
            pressed = true;
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(alert, &press);
        }
        return false;
    };
    EXPECT_EQ(QCoro::waitFor(presenter.runModalSession(sessionAlert(), {}, isResolved)), kAlertFirstButtonResponse);
    EXPECT_TRUE(pressed);
}

}  // namespace
}  // namespace tessarine
