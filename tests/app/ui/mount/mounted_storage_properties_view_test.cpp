// The properties view on screen, over a model with fake hooks.

#include "app/ui/mount/mounted_storage_properties_view.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <set>

#include "app/runtime/clock.h"
#include "app/ui/mount/mounted_storage_properties_model.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/app/runtime/held_gate.h"
#include "tests/app/ui/mount/scripted_properties_hooks.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

// Lets what is queued on the main actor run.
void settleViewEvents() {
    // Turns are run without a condition, which suits two needs: letting a coroutine wind down
    // after its view is gone, and giving an unwanted action the time to show itself.
    for (int turn = 0; turn < 100; ++turn) QCoreApplication::processEvents();
}

NativeTVCVolume viewInnerVolume(const std::string& filesystem, const std::string& mountPoint) {
    NativeTVCVolume inner;
    inner.filesystem = filesystem;
    inner.mountURL = StorageURL::fileURL(mountPoint);
    return inner;
}

MountedVolume nativeVolumeWithTwoInner() {
    MountedVolume volume;
    volume.name = "Vault";
    volume.containerPath = "/home/u/Vault.tvc";
    volume.mountPoint = "/media/u/Vault";
    // The session ID together with the inner volumes makes this a native volume; having two of
    // them is what brings in the prefixed paths.
    volume.nativeSessionID = Uuid();
    volume.nativeVolumes = {viewInnerVolume("ext4", "/media/u/Vault"), viewInnerVolume("xfs", "/media/u/Vault 2")};
    return volume;
}

MountedVolume archiveVolume() {
    MountedVolume volume;
    volume.name = "Notes";
    // Long enough not to fit on one line at the window's fixed width, which the wrapping check
    // depends on.
    volume.containerPath =
        "/home/u/storages-kept-for-a-long-time/projects-of-the-year-2026/another-folder-with-a-long-name/Notes.tva";
    volume.mountPoint = "/media/u/Notes";
    volume.readOnly = true;
    return volume;
}

// A window holding the view over a model whose loads give `snapshot`.
class PropertiesWindow {
public:
    // Returns once the first load has been stored, so tests can read the labels at once. The hooks
    // keep a pointer to this object, which must therefore stay where it was built.
    PropertiesWindow(MountedVolume volume, MountedStoragePropertiesSnapshot snapshot) : snapshot_(std::move(snapshot)) {
        auto hooks = std::make_unique<testing::ScriptedPropertiesHooks>();
        hooks->onLoad = [this](MountedVolume) -> QCoro::Task<MountedStoragePropertiesSnapshot> {
            ++loads;
            // Copied anew for each load, so a change made by the forget hook reaches later loads.
            MountedStoragePropertiesSnapshot loaded = snapshot_;
            loaded.sampledAt = std::chrono::system_clock::now();
            co_return loaded;
        };
        hooks->onIsMounted = [](const MountedVolume&) { return true; };
        hooks->onRevealSource = [](MountedVolume) -> QCoro::Task<> { co_return; };
        hooks->onRevealVolume = [](const MountedVolume&) {};
        hooks->onForgetPassword = [this](MountedVolume) -> QCoro::Task<> {
            ++forgets;
            // Without this, the next load of the running monitor would report the password as
            // saved again.
            snapshot_.hasSavedPassword = false;
            co_return;
        };
        hooks->onEject = [](MountedVolume) -> QCoro::Task<> { co_return; };
        model = std::make_unique<MountedStoragePropertiesModel>(std::move(volume), std::move(hooks), clock);
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QString::fromStdString(model->volume().name) + " Properties");
        auto* layout = new QVBoxLayout(window.get());
        // A plain pointer, because the window owns the view once the layout has taken it. It
        // dangles after the window is reset.
        view = new MountedStoragePropertiesView(*model, presenter);
        view->setFixedWidth(kPropertiesContentWidth);
        layout->addWidget(view);
        window->show();
        // Nothing here calls refresh, so the load has to be started by the view. The count rises
        // as soon as a load begins, hence the second condition, which waits for its end.
        EXPECT_TRUE(testing::pumpEventsUntil([this] { return loads > 0 && !model->isRefreshing(); }));
    }
    ~PropertiesWindow() {
        // The monitor ends in a later turn once the view is gone.
        window.reset();
        // Run here because the model, clock and presenter are still alive; they are destroyed only
        // after this body.
        settleViewEvents();
    }

    // The texts of the labels a person sees.
    std::set<std::string> shownTexts() const {
        // Widgets added to a shown window are shown in a later turn.
        settleViewEvents();
        // A set keeps one entry for equal texts, so it tells whether a text is shown but not how
        // often.
        std::set<std::string> texts;
        // findChildren also returns hidden labels, so each is asked whether it is visible up to
        // the window.
        for (const QLabel* label : view->findChildren<QLabel*>())
            if (label->isVisibleTo(window.get())) texts.insert(label->text().toStdString());
        return texts;
    }
    QPushButton* button(const QString& title) const {
        // The text must match exactly, including a trailing ellipsis; without a match the result
        // is null.
        for (QPushButton* candidate : view->findChildren<QPushButton*>())
            if (candidate->text() == title) return candidate;
        return nullptr;
    }

    // The clock and presenter are declared before the model and window that use them, so they are
    // destroyed after them.
    LiveClock clock;
    testing::ScriptedAlertPresenter presenter;
    int loads = 0;
    int forgets = 0;
    std::unique_ptr<MountedStoragePropertiesModel> model;
    std::unique_ptr<QWidget> window;
    MountedStoragePropertiesView* view = nullptr;

private:
    MountedStoragePropertiesSnapshot snapshot_;
};

MountedStoragePropertiesSnapshot twoProcesses() {
    MountedStoragePropertiesSnapshot snapshot;
    // The figures are shown in decimal units: 1,500,000 bytes read "1.5 MB" and 8,500,000,000 read
    // "8.5 GB".
    snapshot.usedBytes = 1'500'000;
    snapshot.freeBytes = 8'500'000'000;
    snapshot.hasSavedPassword = true;
    snapshot.encryptionDescription = "AES-256 XTS";
    // The editor has a file under each mount point, which calls for both prefixes. The player
    // holds the mount point itself, shown as "Vault:/".
    snapshot.processes = {
        {812, "editor", "/usr/bin/editor", {"/media/u/Vault/notes.txt", "/media/u/Vault 2/b/plan.odt"}},
        {901, "player", "/usr/bin/player", {"/media/u/Vault"}},
    };
    return snapshot;
}

TEST(MountedStoragePropertiesView, ANativeVolumeShowsEveryMountPointAndPrefixedPaths) {
    PropertiesWindow shown(nativeVolumeWithTwoInner(), twoProcesses());
    const std::set<std::string> texts = shown.shownTexts();
    // Labels are compared as whole texts, so "Mount point" here and "Mount points" among the
    // absent ones are separate checks: the singular is expected even with two mount points.
    for (const char* expected : {"TVC container (.tvc)",
                                 "/home/u/Vault.tvc",
                                 "Mount point",
                                 "/media/u/Vault",
                                 "/media/u/Vault 2",
                                 "File system",
                                 "EXT4, XFS",
                                 "Encryption",
                                 "AES-256 XTS",
                                 "Native Linux file system",
                                 "Read and write",
                                 "1.5 MB",
                                 "8.5 GB",
                                 "Space figures refer to the first mount point.",
                                 "Saved in Keyring",
                                 "editor (PID 812)",
                                 "Vault:/notes.txt",
                                 "Vault 2:/b/plan.odt",
                                 "player (PID 901)",
                                 "Vault:/"})
        EXPECT_TRUE(texts.contains(expected)) << expected;
    for (const char* absent : {"File size", "No applications are using files in this storage.", "Mount points"})
        EXPECT_FALSE(texts.contains(absent)) << absent;
    EXPECT_TRUE(testing::hasMoreThanOneColour(
        testing::saveWindowScreenshot(*shown.window, "mounted-storage-properties-native")));
}

TEST(MountedStoragePropertiesView, AnArchiveShowsItsFileSizeAndNoSpace) {
    MountedStoragePropertiesSnapshot snapshot;
    // Only the file size is set. The 2048 bytes read "2 KB", being 2.048 in decimal units.
    snapshot.fileBytes = 2048;
    PropertiesWindow shown(archiveVolume(), snapshot);
    const std::set<std::string> texts = shown.shownTexts();
    for (const char* expected : {"TVA archive (.tva)", "File size", "2 KB", "Tessarine file system", "Read only",
                                 "Not saved", "No applications are using files in this storage."})
        EXPECT_TRUE(texts.contains(expected)) << expected;
    // "File system" is compared as a whole label, so the expected "Tessarine file system" does not
    // count as a match.
    for (const char* absent : {"Used space", "Free space", "File system", "Encryption"})
        EXPECT_FALSE(texts.contains(absent)) << absent;
    // The snapshot reports no saved password, so there is nothing to forget.
    EXPECT_FALSE(shown.button("Forget Saved Password\u2026")->isEnabled());

    // A long source wraps within the window instead of being cut.
    int sources = 0;
    for (const QLabel* label : shown.view->findChildren<QLabel*>()) {
        // A label holding a shortened path would not equal the full one; it would be skipped here
        // and the count below would stay at zero.
        if (label->text().toStdString() != archiveVolume().containerPath) continue;
        ++sources;
        // A height of at least two lines shows that the text wrapped, and the next check that it
        // did not run past the view's edge.
        EXPECT_GE(label->height(), 2 * label->fontMetrics().lineSpacing());
        EXPECT_LE(label->geometry().right(), shown.view->width());
    }
    EXPECT_EQ(sources, 1);
}

TEST(MountedStoragePropertiesView, ForgettingAsksFirstAndOnlyTheDestructiveAnswerForgets) {
    PropertiesWindow shown(nativeVolumeWithTwoInner(), twoProcesses());
    QPushButton* forget = shown.button("Forget Saved Password\u2026");
    ASSERT_TRUE(forget && forget->isEnabled());
    const AlertContent expected{AlertContent::Style::warning,
                                "Forget the saved password for Vault?",
                                "You will be asked for the password the next time this storage is mounted.",
                                std::nullopt,
                                {{"Cancel", true, true, false}, {"Forget", false, false, true}}};

    // Responses follow the order of the buttons above: the first is Cancel, the second Forget.
    shown.presenter.responses = {kAlertFirstButtonResponse};
    forget->click();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return shown.presenter.shown.size() == 1; }));
    EXPECT_EQ(shown.presenter.shown[0], expected);
    // Gives a forget wrongly started after Cancel the time to reach the hook before the count is
    // checked.
    settleViewEvents();
    EXPECT_EQ(shown.forgets, 0);

    shown.presenter.responses = {kAlertSecondButtonResponse};
    forget->click();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return shown.forgets == 1; }));
    // Waited for separately, because the hook is counted before the model has changed its snapshot
    // and the view has followed.
    EXPECT_TRUE(testing::pumpEventsUntil([&] { return !forget->isEnabled(); }));
    EXPECT_TRUE(shown.shownTexts().contains("Not saved"));
}

TEST(MountedStoragePropertiesView, ChecksOpenFilesOnlyUntilTheFirstLoadEnds) {
    // Holds the view's first load until the test lets it finish.
    testing::HeldGate gate(false);
    auto hooks = std::make_unique<testing::ScriptedPropertiesHooks>();
    hooks->onLoad = [&gate](MountedVolume) -> QCoro::Task<MountedStoragePropertiesSnapshot> {
        // While the gate is closed the model keeps its empty snapshot, which is the state the
        // first three checks look at.
        co_await gate.wait();
        MountedStoragePropertiesSnapshot loaded;
        loaded.sampledAt = std::chrono::system_clock::now();
        co_return loaded;
    };
    hooks->onIsMounted = [](const MountedVolume&) { return true; };
    hooks->onRevealSource = [](MountedVolume) -> QCoro::Task<> { co_return; };
    hooks->onRevealVolume = [](const MountedVolume&) {};
    hooks->onForgetPassword = [](MountedVolume) -> QCoro::Task<> { co_return; };
    hooks->onEject = [](MountedVolume) -> QCoro::Task<> { co_return; };
    LiveClock clock;
    testing::ScriptedAlertPresenter presenter;
    MountedStoragePropertiesModel model(archiveVolume(), std::move(hooks), clock);
    // Each call lets queued events run first, so the check right after the gate opens already sees
    // the finished load without a wait of its own.
    const auto shown = [](const QWidget& view, const QString& text) {
        settleViewEvents();
        for (const QLabel* label : view.findChildren<QLabel*>())
            if (label->text() == text && label->isVisibleTo(&view)) return true;
        return false;
    };
    {
        // Lives in an inner block so that it is destroyed before the model it refers to.
        MountedStoragePropertiesView view(model, presenter);
        view.show();
        EXPECT_TRUE(shown(view, "Checking open files\u2026"));
        EXPECT_TRUE(shown(view, "Unavailable")) << "the empty snapshot's figures";
        EXPECT_TRUE(shown(view, "Not saved"));
        gate.open();
        EXPECT_TRUE(shown(view, "No applications are using files in this storage."));
        EXPECT_FALSE(shown(view, "Checking open files\u2026"));
    }
    // Lets the monitor end while the model, clock and gate it uses still exist.
    settleViewEvents();
}

TEST(MountedStoragePropertiesView, TabReachesEveryButtonAndEscapeCloses) {
    PropertiesWindow shown(nativeVolumeWithTwoInner(), twoProcesses());
    shown.window->activateWindow();
    QWidget* first = shown.view->findChildren<QAbstractButton*>().front();
    first->setFocus();
    std::set<QString> reached;
    // Twenty steps are more than the five buttons need, leaving room for other widgets that take
    // focus on the way. Going round again does no harm, as the set keeps each name once.
    for (int step = 0; step < 20; ++step) {
        // Asks the window for its focus widget rather than the application, so the test does not
        // depend on the window being the active one.
        QWidget* focused = shown.window->focusWidget();
        ASSERT_NE(focused, nullptr);
        if (auto* button = qobject_cast<QAbstractButton*>(focused)) {
            // Buttons are collected by accessible name, so one without a name would be lost from
            // the comparison below.
            EXPECT_FALSE(button->accessibleName().isEmpty()) << button->text().toStdString();
            reached.insert(button->accessibleName());
        }
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        // Sent straight to the focused widget and handled before the call returns, so the next
        // step already sees the new focus.
        QApplication::sendEvent(focused, &tab);
    }
    EXPECT_EQ(reached, (std::set<QString>{"Refresh", "Show Source in File Manager", "Show Volume in File Manager",
                                          "Forget Saved Password\u2026", "Eject"}));

    ASSERT_TRUE(shown.window->isVisible());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Escape goes to whichever widget has the focus, as a real key press would, so closing has to
    // work from inside the view.
    QApplication::sendEvent(shown.window->focusWidget(), &escape);
    EXPECT_TRUE(testing::pumpEventsUntil([&] { return !shown.window->isVisible(); }));
}

}  // namespace
}  // namespace tessarine
