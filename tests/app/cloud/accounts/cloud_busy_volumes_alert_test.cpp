// The busy-volumes alert of a Log Out as a person meets it on screen.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>

#include "app/cloud/accounts/cloud_accounts_removal.h"
#include "app/ui/dialogs/alert_dialog.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

// Fills in only the name and mount point, the two fields that the alert's bullets show.
AlertContent twoBusyVolumesLogOut() {
    std::vector<VolumeEjectFailure> failures;
    for (const char* name : {"Family Photos", "Tax Papers"}) {
        MountedVolume volume;
        volume.name = name;
        volume.mountPoint = std::string("/media/ann/") + name;
        failures.push_back({volume, "busy"});
    }
    return makeCloudBusyVolumesAlert(failures, CloudProviderKind::googleDrive, cloudLogOutTitle());
}

// Delivers the key synchronously to the focused widget, or to the dialog if nothing has focus. Qt
// passes a key press that a child ignores on to its parent, so the dialog can still handle it.
void pressBusyAlertKey(QDialog& dialog, int key) {
    QWidget* target = dialog.focusWidget() ? dialog.focusWidget() : &dialog;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

std::string busyAlertAccessibleName(QObject* object) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
    // A missing interface gives a readable mismatch instead of a null dereference.
    return accessible ? accessible->text(QAccessible::Name).toStdString() : std::string("<none>");
}

TEST(CloudBusyVolumesAlert, ReturnAndEscapeCancelTabReachesTheForceButton) {
    const AlertContent content = twoBusyVolumesLogOut();
    // Each key closes its dialog, so each needs a new one.
    for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
        AlertDialog dialog(content);
        dialog.open();
        pressBusyAlertKey(dialog, key);
        EXPECT_EQ(dialog.result(), kAlertFirstButtonResponse) << "key " << key;
    }

    AlertDialog dialog(content);
    dialog.open();
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(dialog, "cloud-busy-volumes-log-out")));
    ASSERT_EQ(dialog.buttons().size(), 2u);
    QPushButton* force = dialog.buttons()[1];
    EXPECT_EQ(force->text().toStdString(), "Force Eject and Log Out");
    bool reached = false;
    // Bounded, so a focus order that never reaches the button fails the test instead of looping
    // forever.
    for (int press = 0; press < 6 && !reached; ++press) {
        pressBusyAlertKey(dialog, Qt::Key_Tab);
        reached = dialog.focusWidget() == force;
    }
    EXPECT_TRUE(reached) << "Tab never focused the force button";
    // Focus is on the force button now, and Return must still cancel: reaching the button by Tab
    // is not enough to force an eject with Return.
    pressBusyAlertKey(dialog, Qt::Key_Return);
    EXPECT_EQ(dialog.result(), kAlertFirstButtonResponse);

    EXPECT_EQ(busyAlertAccessibleName(&dialog), "Some encrypted volumes are busy");
    EXPECT_EQ(busyAlertAccessibleName(dialog.buttons()[0]), "Cancel Log Out");
    EXPECT_EQ(busyAlertAccessibleName(force), "Force Eject and Log Out");
}

}  // namespace
}  // namespace tessarine
