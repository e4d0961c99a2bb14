/*
 * Makes a real archive through the new-storage window using key presses, then checks it from
 * outside the window. The coordinator opens the window and asks a callback for its sheet, and the
 * sheet hands the creation to the volume manager. File panel, alerts and setup state are scripted,
 * and the files, defaults and library live in the test's folder. Callbacks hold references to
 * locals of the test, so those locals are declared before the coordinator and outlive it. Opening,
 * choosing and creating finish later, so the test pumps events until the expected state appears.
 */
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/clock.h"
#include "app/ui/library/saved_storage_library.h"
#include "app/ui/newstorage/live_new_storage_sheet.h"
#include "app/ui/windows/coordinated_window.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "engine/session/storage_session.h"
#include "tests/app/ui/library/passwordless_library_hooks.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/live_window_services.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/scripted_file_panels.h"
#include "tests/support/scripted_storage_setup_hooks.h"
#include "tests/support/window_screenshot.h"

// The new-storage window as the application opens it: the coordinator's live
// hooks, the sheet over the volume manager's creation with the built engine,
// and a storage library over defaults of the test's own.

namespace tessarine {
namespace {

// Every task here finishes without suspending: load reports all steps ready at once, and pause
// returns immediately, so whoever awaits it loses no real time.
std::shared_ptr<StorageSetupModel::Hooks> windowTestSetupReady() {
    testing::StorageSetupScripts hooks;
    hooks.load = []() -> QCoro::Task<StorageSetupSnapshot> {
        StorageSetupSnapshot snapshot;
        snapshot.fileSystem = snapshot.guardExtension = snapshot.fullDiskAccess = StorageSetupStep::ready;
        snapshot.protectionReady = true;
        co_return snapshot;
    };
    hooks.prepare = [] {};
    hooks.openSettings = [](int) {};
    hooks.pause = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    return testing::scriptedStorageSetup(std::move(hooks));
}

// True only if the session both opens and closes without throwing. The work runs on a thread of
// its own, and an exception leaving that thread would end the process, so it is caught inside.
// join() comes before the read of opened, which therefore needs no lock. A wrong password and a
// missing file both give false.
bool windowTestReopens(const std::string& path, const std::string& password) {
    bool opened = false;
    std::thread([&] {
        try {
            StorageSession(path, password, true).close();
            opened = true;
        } catch (const std::exception&) {
        }
    }).join();
    return opened;
}

// Returns the first match, or null. isVisibleTo skips fields that are hidden within the window, so
// a field on a page not shown is not taken by mistake.
QLineEdit* windowTestField(const QWidget& view, const QString& placeholder) {
    for (QLineEdit* edit : view.findChildren<QLineEdit*>()) {
        if (edit->placeholderText() == placeholder && edit->isVisibleTo(view.window())) return edit;
    }
    return nullptr;
}

// The same search by accessible name, for a chosen widget class; callers check for null before
// sending keys.
template <class Widget>
Widget* windowTestControl(const QWidget& view, const QString& accessibleName) {
    for (Widget* widget : view.findChildren<Widget*>()) {
        if (widget->accessibleName() == accessibleName && widget->isVisibleTo(view.window())) return widget;
    }
    return nullptr;
}

TEST(NewStorageWindow, AnArchiveMadeFromTheSheetWithTheKeyboardReopensWithItsPassword) {
    testing::FakeManager volumes;
    VolumeManager& manager = *volumes.manager;
    const std::string storages = volumes.folder.path() + "/storages";
    std::filesystem::create_directory(storages);
    const std::string archive = storages + "/Typed.tva";
    UserDefaults defaults(volumes.folder.path() + "/sheet-defaults.json");
    // Must be set before the sheet is built from these defaults; the model is checked for it once
    // the window is open.
    defaults.set("MountAfterCreating", false);
    SavedStorageLibrary library(std::make_unique<testing::PasswordlessLibraryHooks>(
        std::make_shared<UserDefaults>(volumes.folder.path() + "/library.json")));
    auto panels = std::make_shared<testing::ScriptedFilePanels>();
    // The scripted answer has no extension on purpose: the panel gives storages/Typed and the
    // model must end up with storages/Typed.tva.
    panels->answers.push_back({storages + "/Typed"});

    LiveClock clock;
    testing::ScriptedAlertPresenter alerts;
    std::vector<std::string> events;
    testing::ScriptedWindowParts application;
    // Runs when the coordinator wants the window's content. finish is moved into the sheet, which
    // gives it the means to end the window.
    application.onNewStorageContent = [&](std::function<void()> finish) -> QWidget* {
        return makeLiveNewStorageSheet(
            manager, library, panels, defaults,
            [&](const ImportantNotificationEvent& event) { events.push_back(event.title); }, std::move(finish));
    };
    LiveWindowServices services =
        testing::liveWindowServices(manager, alerts, clock, testing::uninstalledCloudDomain(), application);
    services.panels = panels;
    services.storageSetup = windowTestSetupReady();
    // Takes services while it is still whole; the hooks below move from it, so this has to come
    // first.
    auto windows =
        std::make_shared<testing::FramedLiveWindows>(services, volumes.folder.path() + "/frames/defaults.json");
    AppWindowCoordinator::Hooks hooks = liveWindowCoordinatorHooks(std::move(services));
    // Replaces the live windows before the coordinator takes the hooks over.
    hooks.windows = windows;
    AppWindowCoordinator coordinator(manager, std::move(hooks));

    coordinator.showNewStorage();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return coordinator.newStorageWindow() != nullptr; }));
    auto* window = dynamic_cast<CoordinatedWindow*>(coordinator.newStorageWindow());
    ASSERT_NE(window, nullptr);
    // Becomes null when the window is deleted, so the checks after creation can tell whether
    // window and view may still be touched.
    const QPointer<CoordinatedWindow> shown(window);
    EXPECT_EQ(window->windowTitle(), "New Storage");
    auto* view = qobject_cast<NewContainerView*>(window->content());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Keyboard focus takes effect only in an active window, so activation is awaited before the
    // first setFocus.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EXPECT_EQ(view->model().storageType(), StorageCreationType::archive) << "the kind no setting changed";
    EXPECT_FALSE(view->model().mountAfterCreating());

    // Location, password, verification and the library, all from the keyboard.
    auto* choose = windowTestControl<QPushButton>(*view, "Choose location");
    ASSERT_NE(choose, nullptr);
    choose->setFocus();
    // Space presses a focused button. The scripted panel's answer reaches the model later, hence
    // the wait.
    QTest::keyClick(choose, Qt::Key_Space);
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return view->model().destination().has_value(); }));
    ASSERT_EQ(panels->requests.size(), 1u);
    EXPECT_EQ(panels->requests[0].extensions, std::vector<std::string>{"tva"});
    EXPECT_EQ(view->model().destination()->path(), archive) << "the kind's extension is added";
    const QString password = QStringLiteral("typed archive passphrase");
    for (const char* placeholder : {"Password", "Verify password"}) {
        QLineEdit* field = windowTestField(*view, placeholder);
        ASSERT_NE(field, nullptr) << placeholder;
        field->setFocus();
        QTest::keyClicks(field, password);
    }
    auto* addToSaved = windowTestControl<QCheckBox>(*view, "Add to Saved Storages");
    ASSERT_NE(addToSaved, nullptr);
    addToSaved->setFocus();
    QTest::keyClick(addToSaved, Qt::Key_Space);
    EXPECT_TRUE(view->model().addToSavedStorages());
    ASSERT_TRUE(view->model().canCreate());
    // For a person to look at: the sheet in the window the coordinator made.
    QCoreApplication::sendPostedEvents();
    // Lets pending layout and paint work run before the picture is taken; a blank window would
    // give a single colour and fail.
    QCoreApplication::processEvents();
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*window, "new-storage-window-archive")));

    // Return in the last field submits the sheet, with no click on a create button.
    QTest::keyClick(windowTestField(*view, "Verify password"), Qt::Key_Return);
    // A finished creation closes the window.
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return coordinator.newStorageWindow() == nullptr; }))
        << (shown ? view->model().errorMessage().value_or("") : std::string());
    // Either outcome counts as closed: the window is already deleted, or it is hidden and still
    // waiting for deletion.
    EXPECT_TRUE(!shown || !shown->isVisible());
    EXPECT_TRUE(alerts.shown.empty());
    // The notification is awaited separately, as it need not have arrived by the time the window
    // is gone.
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<std::string>{"Storage creation completed"});

    EXPECT_TRUE(windowTestReopens(archive, password.toStdString()));
    // The refusal shows that the successful reopening above depended on the password.
    EXPECT_FALSE(windowTestReopens(archive, "another passphrase"));
    // waitFor runs an event loop until the library's task has delivered its items.
    const std::vector<SavedStorageItem> held = QCoro::waitFor(library.items());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].displayPath(), archive);
    EXPECT_EQ(held[0].storageType, StorageCreationType::archive);
    EXPECT_TRUE(manager.volumes().empty()) << "no mount after creating was asked for";
    EXPECT_NE(manager.log().toStdString().find("created " + archive + " (TVA archive)"), std::string::npos)
        << manager.log().toStdString();
}

}  // namespace
}  // namespace tessarine
