/*
 * Tests the storage protection switch and the saved-passwords list inside a whole settings view. A
 * test first gives SettingsWorld its status, entries, failures or held operations, then shows the
 * view, queues the alert answers and clicks. Answers are queued before the click because the
 * confirmation is answered while the click is handled. Results are read from the calls the world
 * recorded, the alerts shown and the state of the widgets. Gates keep an operation unfinished so
 * that the state in between can be checked.
 */
#include "app/ui/settings/saved_passwords_section.h"
#include "app/ui/settings/storage_protection_section.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/runtime/error_texts.h"
#include "app/settings/device_owner_authentication.h"
#include "app/ui/dialogs/middle_elided_label.h"
#include "base/errors/cancellation_error.h"
#include "tests/app/ui/settings/settings_view_fixture.h"

namespace tessarine {
namespace {

using settings_testing::changeableStatus;
using settings_testing::pumpUntil;
using settings_testing::SettingsWorld;
using settings_testing::visibleIn;

const Uuid kWorkID = *Uuid::parse("3C1F4E2A-7B6D-4E8F-9A0B-1C2D3E4F5A6B");
const Uuid kPhotosID = *Uuid::parse("4D2A5F3B-8C7E-4F9A-8B1C-2D3E4F5A6B7C");

// The order matters: button 0 of the list belongs to Work and button 1 to Photos.
std::vector<SavedPasswordEntry> twoSavedPasswords() {
    return {{kWorkID, "Work", "/home/ana/Storages/Work.tvc"}, {kPhotosID, "Photos", "/media/ana/usb/Photos.tva"}};
}

TEST(StorageProtectionSwitch, TurningOffAsksFirstAndCancelRequestsNothing) {
    SettingsWorld world;
    world.guardStatus = changeableStatus(true);
    world.show();
    QCheckBox* protect = world.view->protectionSection()->protectionSwitch();
    ASSERT_TRUE(protect->isChecked());
    ASSERT_TRUE(protect->isEnabled());

    // The second button is Cancel, as the button checks below confirm.
    world.alerts.responses = {kAlertSecondButtonResponse};
    protect->click();
    ASSERT_EQ(world.alerts.shown.size(), 1u);
    // Refers to an element of the shown alerts, so it is read only before the next click adds
    // another one.
    const AlertContent& confirmation = world.alerts.shown[0];
    EXPECT_EQ(confirmation.message, "Turn off closed-storage protection?");
    EXPECT_EQ(confirmation.informativeText,
              "Closed-storage protection will be disabled for every user on this computer. Closed files can be "
              "permanently deleted. The files of open storages stay immutable until safely ejected.");
    ASSERT_EQ(confirmation.buttons.size(), 2u);
    EXPECT_EQ(confirmation.buttons[0].title, "Turn Off Closed-Storage Protection");
    EXPECT_TRUE(confirmation.buttons[0].destructive);
    EXPECT_EQ(confirmation.buttons[1].title, "Cancel");
    EXPECT_TRUE(confirmation.buttons[1].isDefault);
    EXPECT_TRUE(confirmation.buttons[1].isEscape);
    // The world records a request to switch off as "guard.change 0" and one to switch on as
    // "guard.change 1". After Cancel there is no request and the switch is still on.
    EXPECT_EQ(world.count("guard.change 0"), 0);
    EXPECT_TRUE(protect->isChecked());

    world.alerts.responses = {kAlertFirstButtonResponse};
    protect->click();
    // The switch goes off once the change has gone through, which takes some turns of the event
    // loop.
    ASSERT_TRUE(pumpUntil([&] { return !protect->isChecked(); }));
    EXPECT_EQ(world.count("guard.change 0"), 1);
}

TEST(StorageProtectionSwitch, TurningOnAsksNothingAndHoldsTheSwitchAndTheKeyboardUntilTheChangeEnds) {
    SettingsWorld world;
    world.guardStatus = changeableStatus(false);
    // The change stays pending until changeGate opens, which gives time to look at the switch
    // while it runs.
    world.holdChange = true;
    world.show();
    QCheckBox* protect = world.view->protectionSection()->protectionSwitch();
    ASSERT_FALSE(protect->isChecked());
    world.view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(world.view.get()));
    protect->setFocus(Qt::TabFocusReason);
    QTest::keyClick(protect, Qt::Key_Space);
    EXPECT_TRUE(world.alerts.shown.empty());
    EXPECT_EQ(world.count("guard.change 1"), 1);
    // While the change runs the switch is disabled and still shows the old state. Qt takes the
    // focus from a widget that is disabled, so the focus has to be given back afterwards, as
    // checked at the end.
    EXPECT_FALSE(protect->isEnabled());
    EXPECT_FALSE(protect->isChecked());
    world.changeGate.open();
    ASSERT_TRUE(pumpUntil([&] { return protect->isEnabled(); }));
    EXPECT_TRUE(protect->isChecked());
    // The keyboard is back where it was: another Space turns it off again,
    // and changes no other option.
    EXPECT_TRUE(protect->hasFocus());
    EXPECT_TRUE(visibleIn(world.control<QLabel>("Storage protection is working.")));
}

TEST(StorageProtectionSwitch, IsDisabledWithoutAStatusAlwaysOnProtectionOrADesiredState) {
    // Each status differs from a changeable one in a single field, so a disabled switch can be put
    // down to that field.
    StorageGuardStatus notAlwaysOn = changeableStatus(true);
    notAlwaysOn.openStorageProtectionAlwaysOn = false;
    StorageGuardStatus noDesiredState = changeableStatus(false);
    noDesiredState.desiredEnabled.reset();
    const struct {
        std::optional<StorageGuardStatus> status;
        bool checked;
    } rows[] = {{std::nullopt, false}, {notAlwaysOn, true}, {noDesiredState, false}};
    // Disabled does not mean off: the row without always-on protection is still shown as checked,
    // the other two as unchecked. Each row gets a new world, so no state carries over.
    for (const auto& row : rows) {
        SettingsWorld world;
        world.guardStatus = row.status;
        world.show();
        QCheckBox* protect = world.view->protectionSection()->protectionSwitch();
        EXPECT_FALSE(protect->isEnabled());
        EXPECT_EQ(protect->isChecked(), row.checked);
    }
    SettingsWorld unavailable;
    unavailable.show();
    EXPECT_TRUE(visibleIn(unavailable.control<QLabel>("Storage protection is unavailable.")));
}

TEST(SavedPasswordsList, ACancelledVerificationShowsNothingAndKeepsTheEntry) {
    SettingsWorld world;
    world.stored = twoSavedPasswords();
    // A cancellation travels as an exception like a real failure does, but must end the removal
    // without an error alert.
    world.authenticationFailure = std::make_exception_ptr(CancellationError());
    world.show();
    const QList<QPushButton*> forget = world.view->savedPasswordsSection()->forgetButtons();
    ASSERT_EQ(forget.size(), 2);
    world.alerts.responses = {kAlertFirstButtonResponse};
    forget[0]->click();
    ASSERT_EQ(world.alerts.shown.size(), 1u);
    EXPECT_EQ(world.alerts.shown[0].message, "Forget the saved password for Work?");
    EXPECT_EQ(world.alerts.shown[0].informativeText,
              "You will be asked for the password the next time this storage is mounted.");
    EXPECT_EQ(world.alerts.shown[0].buttons[0].title, "Forget Password");
    ASSERT_TRUE(pumpUntil([&] { return !world.view->savedPasswords().isWorking(); }));
    EXPECT_EQ(world.count("authenticate Remove the saved password for Work."), 1);
    // Gives an alert that was only posted the chance to appear, so that the count of one means
    // something.
    QCoreApplication::processEvents();
    EXPECT_EQ(world.alerts.shown.size(), 1u);
    EXPECT_EQ(world.view->savedPasswords().entries().size(), 2u);
    EXPECT_EQ(world.count("forget " + kWorkID.text()), 0);

    // Cancel in the confirmation asks for nothing.
    world.alerts.responses = {kAlertSecondButtonResponse};
    // The buttons are fetched again instead of reusing the earlier list, whose widgets may have
    // been replaced since.
    world.view->savedPasswordsSection()->forgetButtons()[1]->click();
    EXPECT_EQ(world.count("authenticate Remove the saved password for Photos."), 0);
}

TEST(SavedPasswordsList, AFailureRaisesTheAlertAndOKClearsIt) {
    SettingsWorld world;
    world.stored = twoSavedPasswords();
    world.authenticationFailure = std::make_exception_ptr(DeviceOwnerAuthenticationError::rejected());
    world.show();
    // Two answers: the first confirms the removal, the second presses OK in the error alert that
    // follows.
    world.alerts.responses = {kAlertFirstButtonResponse, kAlertFirstButtonResponse};
    world.view->savedPasswordsSection()->forgetAllButton()->click();
    // At least one, not exactly one, because the error alert may already have followed by the time
    // click() returns.
    ASSERT_GE(world.alerts.shown.size(), 1u);
    EXPECT_EQ(world.alerts.shown[0].message, "Forget all saved storage passwords?");
    EXPECT_EQ(world.alerts.shown[0].buttons[0].title, "Forget All Passwords");
    ASSERT_TRUE(pumpUntil([&] { return world.alerts.shown.size() == 2; }));
    const AlertContent& alert = world.alerts.shown[1];
    EXPECT_EQ(alert.message, "Saved Passwords");
    EXPECT_EQ(alert.informativeText.toStdString(), userFacingErrorText(DeviceOwnerAuthenticationError::rejected()));
    ASSERT_EQ(alert.buttons.size(), 1u);
    EXPECT_EQ(alert.buttons[0].title, "OK");
    // Pressing OK has cleared the model's error, so the same failure is not left standing there.
    EXPECT_FALSE(world.view->savedPasswords().errorMessage().has_value());
    EXPECT_EQ(world.count("forget all"), 0);
    EXPECT_EQ(world.count("authenticate Remove all saved Tessarine storage passwords."), 1);
}

TEST(SavedPasswordsList, EveryForgetButtonIsDisabledWhileARemovalRuns) {
    SettingsWorld world;
    world.stored = twoSavedPasswords();
    // Holds the removal at the verification step, before anything has been forgotten.
    world.holdAuthentication = true;
    world.show();
    SavedPasswordsSection* section = world.view->savedPasswordsSection();
    world.alerts.responses = {kAlertFirstButtonResponse};
    section->forgetButtons()[1]->click();
    // The model is already working when click() returns, so the disabled buttons can be checked
    // without pumping events.
    ASSERT_TRUE(world.view->savedPasswords().isWorking());
    for (QPushButton* button : section->forgetButtons()) EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(section->forgetAllButton()->isEnabled());
    world.authenticationGate.open();
    ASSERT_TRUE(pumpUntil([&] { return !world.view->savedPasswords().isWorking(); }));
    EXPECT_EQ(world.count("forget " + kPhotosID.text()), 1);
    // Photos is gone and one row is left. The buttons are asked for anew, since the list has
    // changed with the entries.
    ASSERT_EQ(section->forgetButtons().size(), 1);
    EXPECT_TRUE(section->forgetButtons()[0]->isEnabled());
    EXPECT_TRUE(section->forgetAllButton()->isEnabled());
}

TEST(SavedPasswordsList, AnEmptyListSaysSoAndOffersNoForgetAll) {
    SettingsWorld world;
    world.show();
    EXPECT_TRUE(visibleIn(world.control<QLabel>("No saved storage passwords.")));
    EXPECT_FALSE(visibleIn(world.view->savedPasswordsSection()->forgetAllButton()));
    EXPECT_TRUE(visibleIn(world.control<QLabel>(
        "Passwords are stored in the keyring. The system verifies the current user before a password is removed.")));
}

TEST(SavedPasswordsList, ALongSourceIsShortenedInTheMiddleOnOneLine) {
    SettingsWorld world;
    // The 300 letters make a path of 332 characters, too long for one line, with a recognisable
    // start and end.
    const std::string source = "/home/ana/" + std::string(300, 'd') + "/Quarterly Reports.tvc";
    world.stored = {{kWorkID, "Reports", source}};
    world.show();
    // Ends up as the last widget whose accessible name is the whole path. The cast relies on no
    // other kind of widget carrying that name.
    MiddleElidedLabel* shown = nullptr;
    // The label is no QObject class of its own: found by its accessible name, the whole text.
    for (QWidget* widget : world.view->findChildren<QWidget*>())
        if (widget->accessibleName().toStdString() == source) shown = static_cast<MiddleElidedLabel*>(widget);
    ASSERT_NE(shown, nullptr);
    const QStringList lines = shown->shownLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("/home/ana/")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("Reports.tvc")) << lines[0].toStdString();
    // U+2026 is the ellipsis; with the start and end checked above, it shows that the cut is in
    // the middle.
    EXPECT_TRUE(lines[0].contains(QChar(0x2026)));
    // The label must fit the visible width and not widen the form to the length of its text.
    EXPECT_LE(shown->width(), world.view->viewport()->width());
}

}  // namespace
}  // namespace tessarine
