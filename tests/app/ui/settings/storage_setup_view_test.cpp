/*
 * Shows the storage setup view over a real model whose snapshots come from a script. SetupWindow
 * loads the first snapshot before it builds the view, then waits until the window's size is
 * steady. Tests change `next`, and `hold` when a check should stay in progress, and then press the
 * view's buttons. Opening the gate lets a held check finish.
 */
#include "app/ui/settings/storage_setup_view.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include "tests/app/ui/settings/settings_view_fixture.h"
#include "tests/support/scripted_storage_setup_hooks.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using settings_testing::pumpUntil;
using settings_testing::visibleIn;
using Step = StorageSetupStep;

// The note texts are compared whole with shownNotes(), so a changed wording in the view has to be
// repeated here.
constexpr const char* kFileSystemNote =
    "The installed file system could not be verified. Keep only one installed copy of Tessarine Mount with its "
    "tessarinefs, and check again.";
constexpr const char* kRestartNote =
    "The protection service must be restarted to finish activating it: systemctl restart tessarine-guard.service. "
    "Tessarine cannot complete setup until then.";
constexpr const char* kContactNote =
    "Storage protection could not be contacted. Wait a moment, then check again. This does not confirm that file "
    "protection is denied.";
constexpr const char* kPreparingNote = "Preparing storage protection…";

// The last field starts empty; the test that needs a reason for an unreachable guard sets it
// afterwards.
StorageSetupSnapshot setupSnapshot(Step fileSystem, Step guardExtension, Step fullDiskAccess, bool protectionReady) {
    return {"Tessarine Mount", fileSystem, guardExtension, fullDiskAccess, protectionReady, {}};
}

// The coordinator's model over a load that answers `next`, held at the gate
// while `hold` is set; the view shown as a window of its own.
struct SetupWindow {
    // The hooks capture this object's address, so a SetupWindow has to stay where it was built.
    // The model is loaded before the view exists, so the view opens on the first snapshot and
    // `loads` is already 1 when a test begins.
    explicit SetupWindow(StorageSetupSnapshot first) : next(std::move(first)) {
        testing::StorageSetupScripts hooks;
        hooks.load = [this]() -> QCoro::Task<StorageSetupSnapshot> {
            // Counted before the gate, so a load that is still held already shows in `loads`.
            ++loads;
            if (hold) co_await gate;
            // Copied after the gate, so the answer is whatever `next` holds when the load is
            // released, not when it began.
            co_return StorageSetupSnapshot(next);
        };
        hooks.prepare = [] {};
        hooks.openSettings = [](int) {};
        // Returns at once, so a pause requested through this hook takes no time in the tests.
        hooks.pause = [](std::stop_token) -> QCoro::Task<void> { co_return; };
        model = std::make_unique<StorageSetupModel>(testing::scriptedStorageSetup(std::move(hooks)));
        loadNow();
        view = std::make_unique<StorageSetupView>(*model, [this] { ++cancelled; });
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        settleSize();
    }
    // The window takes its content's height through posted resizes and the X
    // server's answers; a loaded machine delivers them after the exposure.
    void settleSize() {
        QSize last = view->size();
        // The size has to stay the same for 20 turns of 5 ms, about 100 ms, and any change starts
        // the count again. After 1000 turns, roughly 5 seconds, the loop ends without failing the
        // test.
        for (int still = 0, turn = 0; still < 20 && turn < 1000; ++turn) {
            QTest::qWait(5);
            still = view->size() == last ? still + 1 : 0;
            last = view->size();
        }
    }
    // Runs before the members are destroyed, so a load still held at the end of a test is released
    // while the gate, the model and the view exist.
    ~SetupWindow() { gate.open(); }
    // Waits for the refresh to end, so it must be called with `hold` unset; a held load would run
    // into pumpUntil's time limit.
    void loadNow() {
        bool done = false;
        startOwnedTask(model.get(), [&done](TaskOwner<StorageSetupModel> owner) -> QCoro::Task<> {
            co_await owner->refresh();
            done = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return done; }));
    }

    StorageSetupSnapshot next;
    bool hold = false;
    int loads = 0;
    int cancelled = 0;
    testing::MainActorGate gate;
    std::unique_ptr<StorageSetupModel> model;
    std::unique_ptr<StorageSetupView> view;
};

TEST(StorageSetupView, EachNoteShowsUnderItsConditionOnly) {
    // The client's reason is shown as it found it.
    StorageSetupSnapshot unreachableGuard = setupSnapshot(Step::ready, Step::unavailable, Step::checking, false);
    unreachableGuard.guardUnreachable = "No protection service answers at /run/tessarine-guard/control.sock.";
    // Near pairs of rows isolate each condition. Three ready steps give the preparing note only
    // while protection is not ready. An unavailable last step gives the contact note when the
    // service step is ready, but none while that step is still being checked.
    const struct {
        StorageSetupSnapshot snapshot;
        QStringList notes;
    } rows[] = {
        {setupSnapshot(Step::ready, Step::ready, Step::ready, true), {}},
        {setupSnapshot(Step::unavailable, Step::restartRequired, Step::checking, false),
         {kFileSystemNote, kRestartNote}},
        {setupSnapshot(Step::required, Step::ready, Step::unavailable, false), {kContactNote}},
        {setupSnapshot(Step::ready, Step::checking, Step::unavailable, false), {}},
        {setupSnapshot(Step::ready, Step::ready, Step::ready, false), {kPreparingNote}},
        {unreachableGuard, {"No protection service answers at /run/tessarine-guard/control.sock."}},
    };
    for (const auto& row : rows) {
        SetupWindow window(row.snapshot);
        // Compares the complete list, so an extra note or a different order fails as well as a
        // missing one.
        EXPECT_EQ(window.view->shownNotes(), row.notes);
    }
}

TEST(StorageSetupView, StepsShowTheirStateTitleAndLinuxInstructions) {
    SetupWindow window(setupSnapshot(Step::ready, Step::required, Step::checking, false));
    const StorageSetupView& view = *window.view;
    EXPECT_TRUE(visibleIn(settings_testing::childWithText<QLabel>(view, "Set Up Tessarine Mount")));
    for (const char* text :
         {"File System (tessarinefs and FUSE)", "Storage Protection Service",
          "File Protection by Tessarine Mount Guard", "Ready", "Permission Required", "Checking…",
          "Install tessarinefs with Tessarine Mount and make sure FUSE is available (/dev/fuse and fusermount3 from "
          "the fuse3 package).",
          "An administrator enables and starts Tessarine Mount Guard, the protection service: systemctl enable --now "
          "tessarine-guard.service.",
          "Tessarine Mount Guard, the protection service, runs as root and marks open storage files immutable. Check "
          "it with tessarine-mount --storage-guard-status."})
        EXPECT_TRUE(visibleIn(settings_testing::childWithText<QLabel>(view, text))) << text;
    QStringList marks;
    // The marks are told from the labels that print "Ready" as text by their accessible name. A
    // step that needs permission and one still being checked both count as "Not Ready".
    for (const QLabel* label : view.findChildren<QLabel*>())
        if (label->accessibleName() == "Ready" || label->accessibleName() == "Not Ready")
            marks << label->accessibleName();
    EXPECT_EQ(marks, (QStringList{"Ready", "Not Ready", "Not Ready"}));
    // Absence is checked over all push buttons, hidden ones included.
    for (const QPushButton* button : view.findChildren<QPushButton*>())
        EXPECT_NE(button->text(), "Open System Settings");
}

TEST(StorageSetupView, ACheckDisablesOnlyCheckAgainAndShowsTheIndicator) {
    SetupWindow window(setupSnapshot(Step::ready, Step::required, Step::checking, false));
    StorageSetupView& view = *window.view;
    EXPECT_FALSE(visibleIn(view.checkingIndicator()));
    // Remembered so that the test can show that the indicator appears without resizing the window.
    const QSize before = view.size();
    // Set only now, since the load in the constructor had to finish; the next check will stop at
    // the gate.
    window.hold = true;
    window.next = setupSnapshot(Step::ready, Step::ready, Step::ready, false);
    view.checkAgainButton()->click();
    ASSERT_TRUE(window.model->isChecking());
    // One load from the constructor and one from this click.
    EXPECT_EQ(window.loads, 2);
    EXPECT_FALSE(view.checkAgainButton()->isEnabled());
    EXPECT_TRUE(view.notNowButton()->isEnabled());
    EXPECT_TRUE(visibleIn(view.notNowButton()));
    EXPECT_TRUE(visibleIn(view.checkingIndicator()));
    // A progress bar whose minimum and maximum are both 0 shows a busy animation without a
    // percentage.
    EXPECT_EQ(view.checkingIndicator()->maximum(), 0);
    // Lets pending layout work run first, so that a change of size would be visible to the next
    // check.
    QCoreApplication::processEvents();
    EXPECT_EQ(view.size(), before);
    window.gate.open();
    ASSERT_TRUE(pumpUntil([&] { return !window.model->isChecking(); }));
    EXPECT_TRUE(view.checkAgainButton()->isEnabled());
    EXPECT_FALSE(visibleIn(view.checkingIndicator()));
    // The new snapshot has three ready steps but no ready protection, so the preparing note proves
    // that the view took over the result of the check.
    EXPECT_EQ(view.shownNotes(), QStringList{kPreparingNote});
}

// The cancel callback only counts, so the window stays open after Escape and the button can be
// clicked in the same test: 1, then 2.
TEST(StorageSetupView, EscapeRunsNotNow) {
    SetupWindow window(setupSnapshot(Step::required, Step::required, Step::checking, false));
    window.view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.view.get()));
    // Focus is put on the other button, so Escape has to work for the whole window and not just on
    // Not Now.
    window.view->checkAgainButton()->setFocus();
    QTest::keyClick(window.view->checkAgainButton(), Qt::Key_Escape);
    EXPECT_EQ(window.cancelled, 1);
    window.view->notNowButton()->click();
    EXPECT_EQ(window.cancelled, 2);
}

TEST(StorageSetupView, ScreenshotsOfMixedStepsAndOfACheck) {
    SetupWindow window(setupSnapshot(Step::unavailable, Step::ready, Step::unavailable, false));
    // The layout settles before the picture is taken.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // A picture with a single colour would mean that nothing was drawn; the check does not compare
    // the layout with a reference.
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*window.view, "setup-mixed-steps")));
    window.hold = true;
    window.view->checkAgainButton()->click();
    // The load is held at the gate, so the second picture is taken while the check is certainly
    // running. The destructor releases it.
    ASSERT_TRUE(window.model->isChecking());
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*window.view, "setup-checking")));
}

}  // namespace
}  // namespace tessarine
