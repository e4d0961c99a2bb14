/*
 * Drives AlertDialog with key presses, clicks and accessibility queries, and checks which response
 * it ends with. threeButtonAlert() supplies content that the tests share, and pressKey() delivers
 * a key synchronously, so the result can be read on the next line. Responses count up from
 * kAlertFirstButtonResponse in the order of the spec's buttons, whatever order the platform draws
 * them in. Dialogs are opened with open(), which returns at once and leaves the test free to act
 * on them.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <string>
#include <vector>

#include "app/ui/dialogs/alert_dialog.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/support/alert_button_order.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

AlertContent threeButtonAlert() {
    AlertContent spec;
    spec.message = QStringLiteral("Some encrypted volumes could not be ejected");
    spec.informativeText = QStringLiteral("Close files in the affected storage, then retry.");
    spec.accessory = AlertAccessory{AlertAccessory::Kind::details, QStringLiteral("Work — /media/u/Work")};
    // The flags after each title mark, in this order, the default button, the escape button and a
    // destructive one.
    spec.buttons = {{QStringLiteral("Retry Eject"), true, false, false},
                    {QStringLiteral("Cancel Eject"), false, true, false},
                    {QStringLiteral("Force Eject"), false, false, true}};
    return spec;
}

// Sends a key press as the keyboard would: to the focused widget of the
// dialog, from which an unused key travels up to the dialog.
void pressKey(AlertDialog& dialog, int key) {
    // A window's focusWidget() names the child that has the focus or would get it once the window
    // is active, so this works even if the window system never activates the dialog. It is null
    // when no child was given focus, and then the dialog gets the key itself.
    QWidget* target = dialog.focusWidget() ? dialog.focusWidget() : &dialog;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

TEST(AlertDialog, ButtonsInThePlatformsOrderAnswerByTheirIndexReturnAndEsc) {
    const AlertContent spec = threeButtonAlert();
    {
        AlertDialog dialog(spec);
        dialog.open();
        EXPECT_EQ(testing::alertTitlesLeftToRight(dialog), testing::platformButtonTitles(threeButtonAlert()));
        // Apart: each button's frame is its own.
        std::vector<QPushButton*> buttons = dialog.buttons();
        for (QPushButton* a : buttons) {
            for (QPushButton* b : buttons) {
                if (a == b) continue;
                // united() spans both frames and the space between them. Two buttons 80 pixels
                // wide must span at least 164, so a gap of 4 is the least that passes, and buttons
                // stacked in a column would fail.
                const QRect between = a->geometry().united(b->geometry());
                EXPECT_GE(between.width(), a->width() + b->width() + 4) << "buttons touch";
            }
        }
        EXPECT_EQ(dialog.focusWidget(), dialog.buttons()[0]) << "the keyboard starts on the default button";
        EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(dialog, "alert-with-details")));
        EXPECT_TRUE(dialog.buttons()[0]->isDefault());
        // Focus on another button does not move Return away from the default one.
        dialog.buttons()[2]->setFocus();
        pressKey(dialog, Qt::Key_Return);
        EXPECT_EQ(dialog.result(), kAlertFirstButtonResponse);
        EXPECT_FALSE(dialog.isVisible());
    }
    {
        AlertDialog dialog(spec);
        dialog.open();
        pressKey(dialog, Qt::Key_Escape);
        EXPECT_EQ(dialog.result(), kAlertSecondButtonResponse) << "Esc chooses the escape button";
    }
    // The index is the button's place in the spec, so index 2 must answer
    // kAlertFirstButtonResponse + 2. A click ends the dialog, which is why each round opens a new
    // one.
    for (int index = 0; index < 3; ++index) {
        AlertDialog dialog(spec);
        dialog.open();
        dialog.buttons()[size_t(index)]->click();
        EXPECT_EQ(dialog.result(), kAlertFirstButtonResponse + index);
    }
    // A destructive default gives Return to the escape button.
    AlertContent disconnect;
    disconnect.message = QStringLiteral("Disconnect OneDrive?");
    disconnect.buttons = {{QStringLiteral("Disconnect"), true, false, true},
                          {QStringLiteral("Cancel"), false, true, false}};
    {
        AlertDialog dialog(disconnect);
        dialog.open();
        // Button 0 carries the default flag, but it is destructive too, and that overrules the
        // flag: button 1 becomes the default, and Return gives the second response.
        EXPECT_FALSE(dialog.buttons()[0]->isDefault());
        EXPECT_TRUE(dialog.buttons()[1]->isDefault());
        pressKey(dialog, Qt::Key_Return);
        EXPECT_EQ(dialog.result(), kAlertSecondButtonResponse);
    }
    // Without an escape button, Esc and the window's close button abort.
    AlertContent single = spec;
    // The copy keeps the message and the accessory; only the buttons change, and the one left has
    // no escape flag that Esc could choose.
    single.buttons = {{QStringLiteral("OK"), true, false, false}};
    AlertDialog dialog(single);
    dialog.open();
    pressKey(dialog, Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), kAlertAbortResponse);
}

TEST(AlertDialog, NeverCoversTheFieldTheUserTypesIn) {
    // A prompt-like window with its password field in the middle.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addSpacing(60);
    auto* field = new QLineEdit(&window);
    field->setAccessibleName(QStringLiteral("Password"));
    layout->addWidget(field);
    layout->addSpacing(60);
    window.resize(420, 160);
    window.show();
    // Global positions mean little until the window system has placed the window, so the test
    // waits for it to be exposed before mapping any.
    ASSERT_TRUE(
        testing::pumpEventsUntil([&window] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    // The field takes the focus before the alert opens, which makes it the place the alert has to
    // keep clear of.
    field->setFocus();
    AlertDialog alert(threeButtonAlert(), &window);
    alert.open();
    ASSERT_TRUE(
        testing::pumpEventsUntil([&alert] { return alert.windowHandle() && alert.windowHandle()->isExposed(); }));
    // The field's rectangle is moved to screen coordinates because frameGeometry() of a top-level
    // window uses those. It also counts the title bar and borders, so these may not cover the
    // field either.
    const QRect typed(field->mapToGlobal(QPoint(0, 0)), field->size());
    EXPECT_FALSE(alert.frameGeometry().intersects(typed))
        << "alert " << alert.frameGeometry().y() << "+" << alert.frameGeometry().height() << ", field " << typed.y();
    EXPECT_TRUE(
        testing::hasMoreThanOneColour(testing::saveScreenAreaScreenshot({&window, &alert}, "alert-over-a-field")));
}

TEST(AlertDialog, NamesItsPartsForAssistiveTechnology) {
    AlertContent spec = threeButtonAlert();
    AlertDialog dialog(spec);
    dialog.open();
    const auto name = [](QObject* object) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
        return accessible ? accessible->text(QAccessible::Name).toStdString() : std::string("<none>");
    };
    EXPECT_EQ(name(&dialog), spec.message.toStdString());
    // buttons() follows the order of the spec, so one index serves both lists.
    for (size_t index = 0; index < spec.buttons.size(); ++index) {
        EXPECT_EQ(name(dialog.buttons()[index]), spec.buttons[index].title.toStdString());
    }
    const auto views = dialog.findChildren<QPlainTextEdit*>();
    // This has to stop the test on failure, since front() of an empty list is undefined.
    ASSERT_EQ(views.size(), 1);
    EXPECT_EQ(name(views.front()), "Details");
    EXPECT_TRUE(views.front()->isReadOnly());
    EXPECT_EQ(views.front()->toPlainText(), spec.accessory->text);
}

}  // namespace
}  // namespace tessarine
