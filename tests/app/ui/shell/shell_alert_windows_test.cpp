/*
 * Opens the shell's alerts as real dialogs, one after another, and checks the order of their
 * buttons on screen. The alert contents come from the same factories the shell uses, fed with
 * made-up volumes, processes and paths. Each dialog is also saved as a picture under its row's
 * name, which gives a person something to look at beyond the automatic checks.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <string>
#include <vector>

#include "app/ui/dialogs/alert_dialog.h"
#include "app/ui/shell/busy_eject.h"
#include "app/ui/shell/eject_flow.h"
#include "app/ui/shell/storage_file_operation_alerts.h"
#include "app/ui/shell/storage_file_operation_ui.h"
#include "app/ui/shell/storage_protection_alerts.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/alert_button_order.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

// Each alert of the shell as a person sees it, its buttons in the platform's
// order for their roles.
TEST(ShellAlertWindows, EachAlertOnScreenKeepsItsButtonOrder) {
    const MountedVolume work = testing::mountedVolume("Work", "/home/ada/Work.tvc", "/media/ada/Work");
    const MountedVolume photos = testing::mountedVolume("Photos", "/home/ada/Photos.tva", "/media/ada/Photos");
    // The first storage has two holders, one with a program path and open documents, the other
    // with no path and just the mount point. The second storage has no holders listed, so one
    // alert has to lay out all of these shapes.
    const std::vector<BusyEjectInspection> busy = {
        {{work, "“Work” could not be ejected. Device or resource busy"},
         {{4242,
           "soffice.bin",
           "/usr/lib/libreoffice/program/soffice.bin",
           {"/media/ada/Work/Docs/Budget 2024.ods", "/media/ada/Work/Docs/Notes.odt"}},
          {77, "bash", std::nullopt, {"/media/ada/Work"}}}},
        {{photos, "“Photos” could not be ejected. Device or resource busy"}, {}},
    };
    // A rename whose replacement is set is confirmed as a replacement, which changes the text and
    // the button.
    StorageGuardOperationSpec replace;
    replace.action = StorageGuardOperationSpec::Action::rename;
    replace.sourcePath = "/home/ada/Ledger (new).tvc";
    replace.destinationPath = "/home/ada/Ledger.tvc";
    replace.replacement = StorageGuardNodeID{64769, 92, 0, 0};
    const StorageGuardDeniedSource ledger{"/home/ada/Ledger.tvc", StorageGuardNodeID{64769, 91, 1700000000, 250}};

    // The name identifies the row in a failure message and names its picture, so it has to be
    // unique.
    const struct {
        const char* screenshot;
        AlertContent alert;
    } rows[] = {
        {"busy-eject-alert", makeBusyEjectAlert(busy, false)},
        {"busy-eject-alert-quitting", makeBusyEjectAlert({busy[0]}, true)},
        {"eject-failures-alert", makeEjectFailuresAlert({busy[0].failure, busy[1].failure})},
        {"storage-file-operation-confirmation-replace", makeStorageFileOperationConfirmation(replace)},
        {"storage-file-operation-failure", makeStorageFileOperationFailureAlert(3, true)},
        {"storage-protection-blocked-deletion",
         makeStorageProtectionBlockedAlert(StorageGuardDenialNotice::Reason::deletion, false, ledger)},
        {"storage-protection-blocked-open-storage",
         makeStorageProtectionBlockedAlert(StorageGuardDenialNotice::Reason::openStorage, false, std::nullopt)},
        {"protected-storage-choice", StorageFileOperationUI::presentProtectedStorageChoice(ledger)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.screenshot);
        AlertDialog dialog(row.alert);
        dialog.open();
        // Compared after open(), when the buttons have been laid out. The expected order is worked
        // out from the alert's content, not read back from the dialog.
        EXPECT_EQ(testing::alertTitlesLeftToRight(dialog), testing::platformButtonTitles(row.alert));
        // A window that painted nothing would come out in a single colour, so this catches a blank
        // picture.
        EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(dialog, row.screenshot)));
        // Closes the dialog before the next row opens its own.
        dialog.done(kAlertAbortResponse);
    }
}

}  // namespace
}  // namespace tessarine
