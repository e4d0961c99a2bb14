// The storage library window as the application wires it: the coordinator's
// live hooks reveal through the desktop workspace on a bus with the file
// manager's stand-in and eject through the eject flow; and the window over
// the live library (a defaults file of the test's own, real files, saved
// passwords in a Secret Service of the test's own) following the files.

#include <QAction>
#include <QListView>
#include <QMenu>
#include <QTest>

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/ui/dialogs/workspace.h"
#include "app/ui/library/live_saved_storage_library_hooks.h"
#include "app/ui/windows/coordinated_window.h"
#include "app/ui/windows/storage_library_view.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "platform/defaults/user_defaults.h"
#include "platform/process/run_process.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/app/ui/library/in_memory_library_files.h"
#include "tests/app/ui/library/scripted_library_services.h"
#include "tests/app/ui/windows/recording_coordinator.h"
#include "tests/app/ui/windows/scripted_library_view_services.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/file_manager_stand_in.h"
#include "tests/support/live_window_services.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/scripted_file_panels.h"
#include "tests/support/secret_service_keychain.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Triggers the entry of `menu` titled `title`; false when there is none.
bool triggerLibraryAction(QMenu* menu, const QString& title) {
    bool found = false;
    // The title must match exactly. A disabled entry with that title counts as absent, so a false
    // result covers both cases.
    for (QAction* action : menu->actions())
        if (action->text() == title && action->isEnabled()) {
            action->trigger();
            found = true;
            break;
        }
    // The helper takes over the menu and deletes it whether or not the entry was found, so a
    // caller passes a fresh one and doesn't touch it again. The deletion waits until the loop is
    // done with the menu's actions.
    delete menu;
    return found;
}

// The coordinator on its live hooks, its library in memory and its windows
// real, with frames and defaults in a folder of the test's own.
struct LiveHookedLibrary {
    // Builds the live hooks, then puts the in-memory library and the framed windows in their place
    // before the coordinator takes them. The library is built from the files' hooks, which works
    // because the files member is declared first.
    explicit LiveHookedLibrary(std::shared_ptr<Workspace> workspace) : library(files.hooks()) {
        LiveWindowServices services =
            testing::liveWindowServices(*fixture.prompt.manager, alerts, fixture.prompt.fake.clock);
        // May be null, as in the eject test, which reveals nothing.
        services.workspace = std::move(workspace);
        services.panels = std::make_shared<testing::ScriptedFilePanels>();
        services.storageSetup = fixture.hooks().storageSetup;
        // Has to come before the services are moved into the live hooks below, since they are left
        // in a moved-from state there.
        auto windows = std::make_shared<testing::FramedLiveWindows>(services, config.file("defaults.json"));
        AppWindowCoordinator::Hooks hooks = liveWindowCoordinatorHooks(std::move(services));
        // A plain pointer: the library has to outlive the coordinator that uses it.
        hooks.library = &library;
        hooks.windows = std::move(windows);
        // Replaces whatever coordinator the fixture held; from here on its helpers work with the
        // live one.
        fixture.coordinator = std::make_unique<AppWindowCoordinator>(*fixture.prompt.manager, std::move(hooks));
    }

    // Opens the window and waits until its list is in.
    StorageLibraryView* open() {
        // Returns before the window exists, so the method first waits for the window and then for
        // the model to finish its listing. A timeout in either wait gives null, which the tests
        // assert on.
        fixture.coordinator->showStorageLibrary();
        if (!testing::pumpEventsUntil([this] { return fixture.coordinator->storageLibraryWindow() != nullptr; }))
            return nullptr;
        auto* window = dynamic_cast<CoordinatedWindow*>(fixture.coordinator->storageLibraryWindow());
        StorageLibraryView* view = window ? window->findChild<StorageLibraryView*>() : nullptr;
        StorageLibraryModel* model = fixture.coordinator->storageLibraryModel();
        // The null test on the view comes first. A view was found only if the window was, so the
        // lambda may then use the window without a test of its own.
        if (view == nullptr || !testing::pumpEventsUntil([&] { return window->isVisible() && !model->isWorking(); }))
            return nullptr;
        return view;
    }
    // Gives null when no listed entry has exactly this display path. The result points into the
    // model's list, so look the entry up again once the list may have reloaded, as the eject test
    // does.
    const SavedStorageItem* item(const std::string& path) const {
        for (const SavedStorageItem& listed : fixture.coordinator->storageLibraryModel()->items())
            if (listed.displayPath() == path) return &listed;
        return nullptr;
    }

    // The order of these members matters: the library is built from the files, and the fixture
    // with its coordinator comes last so that it is destroyed first, while the library and files
    // it relies on still exist.
    testing::InMemoryFiles files;
    SavedStorageLibrary library;
    testing::ScriptedAlertPresenter alerts;
    testing::TemporaryFolder config;
    testing::CoordinatorFixture fixture;
};

TEST(StorageLibraryLiveHooks, ShowSourceReachesTheFileManagerWithTheFilesURI) {
    testing::FileManagerStandIn fileManager("storage-library-reveal");
    if (!fileManager.skipReason().empty()) GTEST_SKIP() << fileManager.skipReason();
    ASSERT_TRUE(fileManager.failure().empty()) << fileManager.failure();
    LiveHookedLibrary shown(std::make_shared<DesktopWorkspace>(fileManager.connection()));
    // A name whose URI needs escapes: spaces, "%" and a letter outside ASCII.
    const std::string path = "/srv/storages/Team 100% Files é.tvc";
    shown.files.create(path, 4);
    // Runs the event loop until the addition is finished, so the entry is stored before the window
    // opens.
    QCoro::waitFor(shown.library.add(StorageURL::fileURL(path), true));
    StorageLibraryView* view = shown.open();
    ASSERT_NE(view, nullptr);
    const SavedStorageItem* item = shown.item(path);
    ASSERT_NE(item, nullptr);

    ASSERT_TRUE(triggerLibraryAction(view->makeItemMenu(*item), "Show Source in File Manager"));
    // The request travels over the bus, so the click alone proves nothing yet and events are
    // pumped until the first item arrives.
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !fileManager.shownItems().empty(); }));
    // Comparing the whole list also shows that exactly one item was asked for.
    EXPECT_EQ(fileManager.shownItems(), std::vector<std::string>{testing::FileManagerStandIn::uriOf(path)});
    EXPECT_TRUE(shown.alerts.shown.empty());
}

TEST(StorageLibraryLiveHooks, CloseStorageEjectsTheMountedEntryOnceThroughTheEjectFlow) {
    LiveHookedLibrary shown(nullptr);
    const std::string path = "/srv/storages/Team Files.tvc";
    shown.files.create(path, 3);
    QCoro::waitFor(shown.library.add(StorageURL::fileURL(path), true));
    VolumeManager& manager = *shown.fixture.prompt.manager;
    // The volume has the same container path as the entry, which is what makes the entry count as
    // mounted and offer its closing.
    manager.appendVolume(testing::mountedVolume("Team Files", path, "/media/u/Team Files"));
    StorageLibraryView* view = shown.open();
    ASSERT_NE(view, nullptr);
    const SavedStorageItem* item = shown.item(path);
    ASSERT_NE(item, nullptr);

    ASSERT_TRUE(triggerLibraryAction(view->makeItemMenu(*item), "Close Storage"));
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return manager.volumes().empty(); }));
    // The volume is already gone here. Settling gives a second eject, had one been queued, the
    // time to run before the count is taken.
    testing::CoordinatorFixture::settle();
    EXPECT_EQ(shown.fixture.prompt.fake.count("unmountAndEject"), 1u);
    EXPECT_TRUE(shown.alerts.shown.empty());
    // The entry stays listed, now to be opened again.
    ASSERT_TRUE(
        testing::pumpEventsUntil([&] { return !shown.fixture.coordinator->storageLibraryModel()->isWorking(); }));
    // Looked up anew because the list may have been reloaded since the entry was last found.
    ASSERT_NE(shown.item(path), nullptr);
    QMenu* menu = view->makeItemMenu(*shown.item(path));
    QStringList titles;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) titles << action->text();
    // The titles were copied out, so they outlive the menu.
    delete menu;
    EXPECT_FALSE(titles.contains("Close Storage"));
    EXPECT_TRUE(titles.contains("Open Storage"));
}

// The fingerprint, taken off the main thread as the edition requires.
Uuid libraryLiveFingerprint(const std::string& path) {
    // The async policy forces a new thread; the default policy could run the work in get(), on the
    // calling thread. get() blocks until the fingerprint is there and rethrows an exception from
    // the thread.
    return std::async(std::launch::async, [path] { return StorageFileFingerprint(path).identifier(); }).get();
}

TEST(StorageLibraryLive, ASavedPasswordAndAFileMovedAwayShowWithinOneRefresh) {
    testing::TestSecretService secrets;
    // Checked before the keychain is built over the service, so a machine without one skips
    // instead of failing.
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    testing::SecretServiceKeychain keychain(secrets);
    testing::TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string vault = folder.file("Vault.tvc"), team = folder.file("Team Files.tvc");
    // The unnamed stream is closed at the end of the statement, so the 8192 bytes are written out
    // before the library reads the file.
    std::ofstream(vault) << std::string(8192, 'v');
    std::ofstream(team) << std::string(8192, 't');
    SavedStorageLibrary library(
        std::make_unique<LiveSavedStorageLibraryHooks>(std::make_shared<UserDefaults>(folder.file("defaults.json"))));
    for (const std::string& path : {vault, team})
        ASSERT_TRUE(QCoro::waitFor(library.add(StorageURL::fileURL(path), true)));

    // Supplies the manager and the clock the view runs on. Time in this test moves only when that
    // clock is advanced.
    testing::FakeManager volumes;
    StorageLibraryModel model(library, true, std::make_unique<testing::ScriptedLibraryServices>());
    StorageLibraryView view(
        model, std::make_unique<testing::ScriptedLibraryViewServices>(*volumes.manager, volumes.fake.clock));
    view.resize(640, 313);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Gives false on a timeout, so a listing that never ends fails the test instead of hanging it.
    const auto settled = [&] { return testing::pumpEventsUntil([&] { return !model.isWorking(); }); };
    // What each row says to a person, as its accessible text.
    const auto rows = [&] {
        std::vector<std::string> shown;
        QAbstractItemModel* listed = view.list()->model();
        for (int row = 0; row < listed->rowCount(); ++row)
            shown.push_back(listed->index(row, 0).data(Qt::AccessibleTextRole).toString().toStdString());
        // Sorted so that the comparisons don't depend on the order of the list.
        std::sort(shown.begin(), shown.end());
        return shown;
    };
    using Rows = std::vector<std::string>;
    // Advances by exactly one refresh period, waits for the listing and reads the rows. It uses
    // EXPECT because ASSERT returns without a value, which a lambda with a result doesn't allow.
    const auto afterOneRefresh = [&] {
        volumes.fake.clock.advance(std::chrono::milliseconds(StorageLibraryView::kRefreshMilliseconds));
        EXPECT_TRUE(settled());
        return rows();
    };
    ASSERT_TRUE(settled());
    EXPECT_EQ(rows(), (Rows{"Team Files.tvc, No Saved Password", "Vault.tvc, No Saved Password"}));

    // The password is saved on another thread, and get() holds the test until it is stored, so the
    // next refresh can already find it.
    std::async(std::launch::async, [&] {
        SavedPasswordStore::save("correct horse", libraryLiveFingerprint(vault), "Vault", vault);
    }).get();
    EXPECT_EQ(afterOneRefresh(), (Rows{"Team Files.tvc, No Saved Password", "Vault.tvc, Saved Password"}));

    // Moved to another file system, where its file handle no longer finds
    // it (for root, a rename within one file system is followed instead).
    const testing::ScopedTmpfs away(folder.file("away"), "size=1m,mode=0700");
    // Root is able to mount, so for root a missing mount is an error. Other users go on without
    // this check.
    if (::geteuid() == 0) {
        ASSERT_TRUE(away.mounted());
    }
    const std::string moved = folder.file("away/Team Files.tvc");
    // mv copies and deletes where a plain rename can't cross from one file system to another.
    ASSERT_EQ(runProcess("/usr/bin/mv", {team, moved}).status, 0);
    // The entry of the moved file keeps its row and changes only its status; the other row is
    // untouched.
    EXPECT_EQ(afterOneRefresh(), (Rows{"Team Files.tvc, File Not Found", "Vault.tvc, Saved Password"}));
    // Across file systems this puts a new file at the old path, and the entry has to be found
    // again there.
    ASSERT_EQ(runProcess("/usr/bin/mv", {moved, team}).status, 0);
    EXPECT_EQ(afterOneRefresh(), (Rows{"Team Files.tvc, No Saved Password", "Vault.tvc, Saved Password"}));
    const auto items = model.items();
    ASSERT_EQ(items.size(), 2u);
    // The rows showed the text; this checks the items behind it and names the path of one that is
    // still missing.
    for (const SavedStorageItem& item : items) EXPECT_FALSE(item.isMissing()) << item.displayPath();
}

}  // namespace
}  // namespace tessarine
