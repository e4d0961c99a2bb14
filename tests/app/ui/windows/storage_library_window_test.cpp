// The storage library window: the coordinator's opening and additions, and
// the window itself on a private X display with an in-memory library.

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/ui/library/saved_storage_library.h"
#include "app/ui/storagekeys/change_storage_password_view.h"
#include "app/ui/windows/storage_library_view.h"
#include "app/ui/windows/window_factory.h"
#include "app/ui/windows/window_frames.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/app/ui/library/in_memory_library_files.h"
#include "tests/app/ui/windows/recording_coordinator.h"
#include "tests/app/ui/windows/scripted_library_view_services.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

// A coordinator whose library lives in memory.
struct LibraryCoordinator {
    // Takes the fixture's scripted hooks, points them at the in-memory library and replaces the
    // fixture's coordinator. The resize script captures this object, so it must not be copied or
    // moved.
    LibraryCoordinator() : library(files.hooks()) {
        AppWindowCoordinator::Hooks hooks = fixture.hooks();
        hooks.library = &library;
        // May be set after the hooks were taken, because the scripts are read at the time of the
        // call.
        fixture.scripts.libraryUserResized = [this] { ++resizeMarks; };
        fixture.coordinator = std::make_unique<AppWindowCoordinator>(*fixture.prompt.manager, std::move(hooks));
    }
    // Adds files named from zero: a count of 3 gives storage-0, storage-1 and storage-2, created
    // with the numbers 1, 2 and 3. The number is a byte and wraps to 0 at the 256th file; the
    // tests here add at most 20.
    void addFiles(size_t count) {
        for (size_t at = 0; at < count; ++at) {
            const std::string path = "/s/storage-" + std::to_string(at) + ".tvc";
            files.create(path, uint8_t(at + 1));
            // Each addition is finished before the next begins, so the records are stored in the
            // order of their numbers.
            QCoro::waitFor(library.add(StorageURL::fileURL(path), true));
        }
    }
    // Opening is asynchronous, so tests wait here before they touch the window. False means that
    // it didn't appear in time.
    bool opened() {
        return testing::pumpEventsUntil([this] { return fixture.coordinator->storageLibraryWindow() != nullptr; });
    }

    // Declared before the library, which is built from its hooks, and before the fixture, whose
    // coordinator uses that library and is destroyed first.
    testing::InMemoryFiles files;
    SavedStorageLibrary library;
    testing::CoordinatorFixture fixture;
    int resizeMarks = 0;
};

TEST(StorageLibraryWindow, TheContentHeightFollowsTheStoredRecords) {
    // From three records on the height grows by 52 for each: 209 at three, 313 at five, 469 at
    // eight. Twenty records stay at 469, the upper bound. Two would come to 157 by the same step
    // and are held at 180, and an empty library has a height of its own, 250.
    const std::pair<size_t, int> cases[] = {{0, 250}, {1, 180}, {2, 180}, {3, 209}, {5, 313}, {8, 469}, {20, 469}};
    for (const auto& [records, height] : cases) {
        // A new coordinator for each case keeps the windows and records of earlier cases out of
        // this one.
        LibraryCoordinator library;
        library.addFiles(records);
        library.fixture.coordinator->showStorageLibrary();
        // The record count is streamed so that a failure names its case.
        ASSERT_TRUE(library.opened()) << records;
        testing::RecordingWindow* window = library.fixture.record.last();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->request.contentHeight, height) << records;
        EXPECT_EQ(window->request.title, "Storage Library");
        EXPECT_EQ(window->request.frameAutosaveName, QString("StorageLibraryWindow"));
        EXPECT_EQ(window->request.style, WindowStyle::resizable);
    }
}

TEST(StorageLibraryWindow, TwoQuickCallsOpenOneWindowAndOnlyItsResizeIsMarked) {
    LibraryCoordinator library;
    library.fixture.coordinator->showStorageLibrary();
    // No events are pumped between the two calls, so this one arrives while the first is still
    // opening the window.
    library.fixture.coordinator->showStorageLibrary();
    ASSERT_TRUE(library.opened());
    // A second window, had the second call started one, would get its chance to appear here,
    // before the count.
    testing::CoordinatorFixture::settle();
    EXPECT_EQ(library.fixture.record.made.size(), 1u);
    // A later call brings the window forward.
    library.fixture.coordinator->showStorageLibrary();
    EXPECT_EQ(library.fixture.record.made.size(), 1u);
    // Three calls so far have made one window and raised it twice.
    EXPECT_EQ(library.fixture.record.last()->raises, 2);

    library.fixture.coordinator->showSettings();
    // The end of a resize is reported for the settings window first, to show that the mark depends
    // on which window was resized.
    library.fixture.coordinator->windowDidEndLiveResize(*library.fixture.coordinator->settingsWindow());
    EXPECT_EQ(library.resizeMarks, 0);
    library.fixture.coordinator->windowDidEndLiveResize(*library.fixture.coordinator->storageLibraryWindow());
    EXPECT_EQ(library.resizeMarks, 1);

    // Closing drops the window; the next call makes a new one.
    library.fixture.coordinator->storageLibraryWindow()->close();
    // Checked with no events pumped in between: the coordinator lets go of the window during the
    // close itself.
    EXPECT_EQ(library.fixture.coordinator->storageLibraryWindow(), nullptr);
    library.fixture.coordinator->showStorageLibrary();
    ASSERT_TRUE(library.opened());
    // Three windows in all: the library, the settings and the library again.
    EXPECT_EQ(library.fixture.record.made.size(), 3u);
}

TEST(StorageLibraryWindow, AddToLibraryTakesALocalVolumeAndIgnoresACloudOne) {
    LibraryCoordinator library;
    // The file is real to the library and the path is the same in both additions, so the cloud
    // locator alone can be why the first one is ignored.
    library.files.create("/s/local.tvc", 1);
    MountedVolume cloud = testing::mountedVolume("Cloud", "/s/local.tvc", "/media/u/cloud");
    // Even an empty locator makes the optional hold a value, and that is enough to mark the volume
    // as a cloud one.
    cloud.cloudLocator = CloudObjectLocator{};
    library.fixture.coordinator->addToLibrary(cloud);
    // Nothing is expected to happen, so there is no condition to wait for; settling gives an
    // unwanted addition time to show.
    testing::CoordinatorFixture::settle();
    EXPECT_TRUE(QCoro::waitFor(library.library.items()).empty());

    library.fixture.coordinator->addToLibrary(testing::mountedVolume("Local", "/s/local.tvc", "/media/u/local"));
    // The addition runs on its own after the call returns. The stored records having a value shows
    // that it was written.
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return library.files.stored.has_value(); }));
    const std::vector<SavedStorageItem> items = QCoro::waitFor(library.library.items());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].displayPath(), "/s/local.tvc");
    // A file that cannot be added is the alert's.
    library.fixture.coordinator->addToLibrary(testing::mountedVolume("Gone", "/s/gone.txt", "/media/u/gone"));
    // The failure also arrives later, so the test waits for the alert before it reads the text.
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !library.fixture.record.alerts.empty(); }));
    EXPECT_EQ(library.fixture.record.alerts[0], "Select a Tessarine .tvc container or .tva archive.");
}

TEST(StorageLibraryWindow, TheHeightIsAppliedOnlyUntilTheUserResizedTheWindow) {
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "library-window-frames";
    // Clears what an earlier, broken-off run may have left, since a stored frame or default would
    // change the height.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    WindowFrameStore frames(folder / "settings.json");
    UserDefaults defaults(folder / "defaults.json");
    testing::CoordinatorFixture delegate;
    WindowRequest request = catalogueRequest(CoordinatorWindowKind::storageLibrary);
    // Set by hand here because no coordinator works out the height in this test.
    request.contentHeight = 313;
    auto content = [] {
        auto* widget = new QWidget;
        // The minimum height of 180 lies below the requested 313, so the content can't be what
        // brings the window to 313.
        widget->setMinimumSize(640, 180);
        return widget;
    };
    {
        OwnedWindow window = makeCoordinatedWindow(request, *delegate.coordinator, content, frames, defaults);
        // The managed window type is cast across to the widget it also is. A window that weren't a
        // widget would give null here.
        EXPECT_EQ(dynamic_cast<QWidget*>(window.get())->height(), 313);
    }
    // Stands for a resize by the user in an earlier run. The request still says 313, so only this
    // key differs between the two windows.
    defaults.set(kStorageLibraryUserResizedKey, true);
    OwnedWindow window = makeCoordinatedWindow(request, *delegate.coordinator, content, frames, defaults);
    // Claims only that the requested height was not applied, and leaves open which height the
    // window took.
    EXPECT_NE(dynamic_cast<QWidget*>(window.get())->height(), 313);
    std::filesystem::remove_all(folder);
}

// The window's content over the coordinator's model, shown on screen.
struct ShownLibrary {
    // Opens the library through the coordinator first, because the model is taken from it
    // afterwards, and then lays a view of its own over that model. The view's services record the
    // closed volumes and the items for which a sheet was asked.
    ShownLibrary() {
        auto services = std::make_unique<testing::ScriptedLibraryViewServices>(*library.fixture.prompt.manager,
                                                                               library.fixture.prompt.fake.clock);
        services->onCloseStorage = [this](const MountedVolume& volume) { closed.push_back(volume.name); };
        // Setting this script is also what makes the services report that there is a password
        // sheet.
        services->onPasswordSheet = [this](const SavedStorageItem& item, std::function<void()> dismiss) {
            sheetItems.push_back(item.displayPath());
            // The sheet the application shows, over no engine.
            auto* sheet =
                new ChangeStoragePasswordView(new ChangeStoragePasswordModel(item, StoragePasswordOperation::change, {},
                                                                             [](const ImportantNotificationEvent&) {}),
                                              [](QWidget*, std::vector<StorageKeyFileSelection>, auto) {});
            // Hands the view's callback to the sheet, so that Cancel in the sheet ends in the view
            // letting go of it.
            sheet->dismiss = std::move(dismiss);
            return static_cast<QWidget*>(sheet);
        };
        library.fixture.coordinator->showStorageLibrary();
        EXPECT_TRUE(library.opened());
        model = library.fixture.coordinator->storageLibraryModel();
        // The services are moved into the view, so their scripts have to be set before this line.
        view = std::make_unique<StorageLibraryView>(*model, std::move(services));
        view->setWindowTitle("Storage Library");
        view->resize(720, 313);
    }
    // Waits for the window to be exposed and then to be active, since focus and key events depend
    // on an active window, and lastly for the listing to end.
    void show() {
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        view->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        settle();
    }
    // Returns once the model is idle. A timeout is recorded as a failure, but the test goes on.
    void settle() {
        EXPECT_TRUE(testing::pumpEventsUntil([this] { return !model->isWorking(); }));
    }
    // Lists the entries of a row's menu without the separators and marks disabled ones, as in
    // "Change Password… (off)". The row counts in the model's order and must be below the number
    // of items.
    QStringList menuTitles(size_t row) {
        QMenu* menu = view->makeItemMenu(model->items()[row]);
        QStringList titles;
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) titles << action->text() + (action->isEnabled() ? "" : " (off)");
        delete menu;
        return titles;
    }

    // Declared before the view, so the view is destroyed while the coordinator's model it refers
    // to still exists.
    LibraryCoordinator library;
    StorageLibraryModel* model = nullptr;
    std::unique_ptr<StorageLibraryView> view;
    std::vector<std::string> closed;
    std::vector<std::string> sheetItems;
};

TEST(StorageLibraryView, TheEmptyStateThenThreeEntriesTheirMenusAndScreenshots) {
    ShownLibrary shown;
    shown.show();
    EXPECT_TRUE(shown.view->emptyState()->isVisible());
    // A window that painted nothing would give a picture of a single colour.
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*shown.view, "storage-library-empty")));

    // The returned number identifies the file for its removal below.
    const int gone = shown.library.files.create("/srv/storages/Gone.tvc", 9);
    shown.library.files.create("/srv/storages/Saved Password.tvc", 2);
    shown.library.files.create("/srv/storages/Team Files.tvc", 3);
    for (const char* path :
         {"/srv/storages/Gone.tvc", "/srv/storages/Saved Password.tvc", "/srv/storages/Team Files.tvc"})
        QCoro::waitFor(shown.library.library.add(StorageURL::fileURL(path), true));
    // Removed only after the addition, so the entry stays in the library while its file is gone.
    shown.library.files.remove(gone);
    // The 2 is the number given to create for "Saved Password.tvc", so the password belongs to
    // that file and to no other here.
    shown.library.files.savePassword(testing::uuidOf(2));
    shown.library.fixture.prompt.manager->appendVolume(
        testing::mountedVolume("Team Files", "/srv/storages/Team Files.tvc", "/media/u/Team Files"));
    // The library's own change notice brings the list in.
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return shown.model->items().size() == 3; }));
    // Three items may already be listed while a further reload is still running.
    shown.settle();
    // The next refresh finds the deleted file missing.
    shown.model->reload();
    // The menus below need the finished listing, in which the deleted file is known to be missing.
    shown.settle();
    EXPECT_FALSE(shown.view->emptyState()->isVisible());

    // Without a file there is nothing to open or show, so the menu offers only to locate or remove
    // the entry.
    EXPECT_EQ(shown.menuTitles(0), (QStringList{"Locate…", "Remove from Saved Storages"}));
    EXPECT_EQ(shown.menuTitles(1), (QStringList{"Open Storage", "Change Password… (off)", "Show Source in File Manager",
                                                "Remove from Saved Storages"}));
    // This row's path is that of the mounted volume, which adds the closing as the second entry.
    EXPECT_EQ(shown.menuTitles(2), (QStringList{"Open Storage", "Close Storage", "Change Password… (off)",
                                                "Show Source in File Manager", "Remove from Saved Storages"}));
    const QList<QLabel*> labels = shown.view->findChildren<QLabel*>();
    // Hidden labels don't count, so text left over in an unseen part of the view can't satisfy the
    // checks.
    auto shows = [&](const QString& text) {
        return std::any_of(labels.begin(), labels.end(),
                           [&](QLabel* label) { return label->isVisible() && label->text().endsWith(text); });
    };
    EXPECT_TRUE(shows("File Not Found"));
    EXPECT_TRUE(shows("Saved Password"));
    EXPECT_TRUE(shows("No Saved Password"));
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*shown.view, "storage-library-entries")));

    // "Close Storage" hands the mounted volume to the eject flow, once.
    QMenu* menu = shown.view->makeItemMenu(shown.model->items()[2]);
    // Index 1 is "Close Storage", as the titles of row 2 showed above.
    menu->actions()[1]->trigger();
    delete menu;
    EXPECT_EQ(shown.closed, std::vector<std::string>{"Team Files"});
}

TEST(StorageLibraryView, TheKeyboardReachesEveryControlAndEachHasAName) {
    ShownLibrary shown;
    // Added before the window is shown, so the first listing after showing has the three entries.
    shown.library.addFiles(3);
    shown.show();
    ASSERT_EQ(shown.model->items().size(), 3u);
    QListView* list = shown.view->list();
    list->setFocus();
    // Nothing is selected at first; the first Down selects an entry and the second moves on to
    // another.
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_TRUE(shown.model->selection().has_value());
    // A copy, since the selection in the model changes with the next key.
    const Uuid first = *shown.model->selection();
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_NE(shown.model->selection(), first);
    // The selection is an id, while the prompt is found by path further down, so the path is
    // looked up now, before the entry is removed.
    std::string selectedPath;
    for (const SavedStorageItem& item : shown.model->items())
        if (item.id == *shown.model->selection()) selectedPath = item.displayPath();
    EXPECT_TRUE(shown.view->removeButton()->isEnabled());

    // Tab: list, "+", "−", and back to the list.
    std::vector<QString> reached;
    // The name is read before Tab is pressed, so the list itself is recorded first. The third Tab
    // then leads from the remove button back to the list.
    for (int i = 0; i < 3; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        reached.push_back(focused->accessibleName());
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_EQ(reached, (std::vector<QString>{"Saved Storages", "Add Storage", "Remove from Saved Storages"}));
    EXPECT_EQ(QApplication::focusWidget(), list);

    // Return opens the selected entry through the coordinator's open flow.
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return shown.library.fixture.coordinator->promptCount() == 1; }));
    // Looking the prompt up by the selected path shows that Return opened this entry and not just
    // some storage.
    EXPECT_NE(shown.library.fixture.coordinator->promptWindow(AppWindowCoordinator::promptKey(selectedPath)), nullptr);

    // Shift+F10 opens the row's menu.
    QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
    QMenu* menu = nullptr;
    ASSERT_TRUE(testing::pumpEventsUntil([&] {
        // Null until the menu is up, and null for a popup of another kind, so the wait ends only
        // with a real menu.
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu != nullptr;
    }));
    EXPECT_EQ(menu->actions().first()->text(), "Open Storage");
    // An open popup takes the keyboard, so it is closed before the next keys are sent.
    menu->close();
    shown.settle();

    // Space on "−" removes the selection.
    shown.view->removeButton()->setFocus();
    QTest::keyClick(shown.view->removeButton(), Qt::Key_Space);
    shown.settle();
    // Three entries less the removed one. The selection is cleared too and doesn't pass to a
    // neighbour, which is why the button is disabled again.
    EXPECT_EQ(shown.model->items().size(), 2u);
    EXPECT_EQ(shown.model->selection(), std::nullopt);
    EXPECT_FALSE(shown.view->removeButton()->isEnabled());

    for (QWidget* control : shown.view->findChildren<QWidget*>()) {
        // Covers the visible widgets that Tab can reach and also tool buttons that it can't, since
        // these are used with the pointer and need a name as well.
        if (!control->isVisible() || !(control->focusPolicy() & Qt::TabFocus || qobject_cast<QToolButton*>(control)))
            continue;
        // A button may be named by its own text; other widgets need an accessible name.
        const bool named =
            !control->accessibleName().isEmpty() ||
            (qobject_cast<QAbstractButton*>(control) && !qobject_cast<QAbstractButton*>(control)->text().isEmpty());
        EXPECT_TRUE(named) << control->metaObject()->className();
    }
}

TEST(StorageLibraryView, TheTimerReloadsOnlyWhileTheWindowIsVisible) {
    ShownLibrary shown;
    shown.library.addFiles(1);
    // The addition's change notice reloads the model whether or not it is
    // shown; that listing ends before the counting begins.
    ASSERT_TRUE(
        testing::pumpEventsUntil([&] { return shown.model->items().size() == 1 && !shown.model->isWorking(); }));
    // Declared after the wait above, so the listing caused by the addition isn't counted.
    int listings = 0;
    // Counts the starts of listings, not the signals: a run of working, working, idle adds one.
    // The earlier state lives inside the mutable lambda and carries over from one signal to the
    // next.
    QObject::connect(shown.model, &StorageLibraryModel::changed, [&, was = false]() mutable {
        if (shown.model->isWorking() && !was) ++listings;
        was = shown.model->isWorking();
    });
    ManualClock& clock = shown.library.fixture.prompt.fake.clock;
    // The clock runs while the view has not been shown yet, and no listing may start from it.
    clock.advance(std::chrono::seconds(9));
    testing::CoordinatorFixture::settle();
    EXPECT_EQ(listings, 0);

    shown.show();
    // Showing starts at least one listing, and the exact number isn't fixed here, so the later
    // checks are made against this value.
    const int afterShow = listings;
    EXPECT_GE(afterShow, 1);
    // One full period on the clock has to bring exactly one more listing.
    clock.advance(std::chrono::milliseconds(StorageLibraryView::kRefreshMilliseconds));
    shown.settle();
    EXPECT_EQ(listings, afterShow + 1);

    shown.view->hide();
    // The same nine seconds as before showing; the count must stay where it was once the window is
    // hidden.
    clock.advance(std::chrono::seconds(9));
    testing::CoordinatorFixture::settle();
    EXPECT_EQ(listings, afterShow + 1);
}

TEST(StorageLibraryView, ChangePasswordOpensAWindowModalSheetOverTheWindow) {
    ShownLibrary shown;
    shown.library.addFiles(1);
    shown.show();
    // The shipped edition keeps the entry disabled; its action still opens the sheet.
    QMenu* menu = shown.view->makeItemMenu(shown.model->items()[0]);
    // Index 1, because the entry isn't mounted: without "Close Storage" the password entry follows
    // directly after "Open Storage".
    QAction* change = menu->actions()[1];
    EXPECT_EQ(change->text(), "Change Password…");
    // trigger() does nothing on a disabled action, so it is enabled by hand first.
    change->setEnabled(true);
    change->trigger();
    // The menu goes before the sheet is waited for, so the sheet can't depend on the menu staying
    // alive.
    delete menu;
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return shown.view->passwordSheet() != nullptr; }));
    QDialog* sheet = shown.view->passwordSheet();
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // The parent decides which window a window-modal dialog blocks, so it has to be the library's
    // own view.
    EXPECT_EQ(sheet->parentWidget(), shown.view.get());
    EXPECT_EQ(shown.sheetItems, std::vector<std::string>{"/s/storage-0.tvc"});
    // The sheet must be on the screen before the picture is taken.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*shown.view, "storage-library-sheet")));
    QPushButton* cancel = nullptr;
    for (QPushButton* button : sheet->findChildren<QPushButton*>())
        if (button->text() == "Cancel" && button->isVisible()) cancel = button;
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    // The click runs the dismiss callback given to the sheet, after which the view must no longer
    // hold a sheet.
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return shown.view->passwordSheet() == nullptr; }));
}

}  // namespace
}  // namespace tessarine
