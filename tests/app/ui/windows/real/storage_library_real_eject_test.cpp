/*
 * Mounts a container read-only through the live volume manager, adds the same file to a saved
 * library and shows that library through a coordinator with the live hooks. The listed item's menu
 * action then starts the eject, and the test pumps the event loop until the manager holds neither
 * the volume nor its guard lease. The library is declared before the coordinator because the hooks
 * keep its address and must not outlive it.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/clock.h"
#include "app/ui/library/live_saved_storage_library_hooks.h"
#include "app/ui/windows/coordinated_window.h"
#include "app/ui/windows/storage_library_view.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "platform/defaults/user_defaults.h"
#include "tests/app/ui/mount/real/live_mount_fixture.h"
#include "tests/support/live_window_services.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/scripted_file_panels.h"

// "Close Storage" in the storage library window as the application wires
// it: the live hooks' window over the live library finds the mounted file
// through the live volume manager, and the eject flow unmounts it from the
// real tessarinefs.

namespace tessarine {
namespace {

TEST(StorageLibraryRealEject, CloseStorageUnmountsTheListedStorage) {
    // Checked before the fixture is built, so a machine without the means for a live mount skips
    // instead of failing.
    if (const std::string reason = testing::liveMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::LiveMountFixture live;
    ASSERT_TRUE(live.guard.ready());
    const std::string tree = live.work.file("tree");
    std::filesystem::create_directories(tree);
    std::ofstream(tree + "/notes.txt") << "listed in the library\n";
    std::string failure;
    const std::string storage = live.makeFat32Container(tree, "Listed.tvc", "listed", failure);
    ASSERT_FALSE(storage.empty()) << failure;

    const std::optional<MountedVolume> volume = live.mountReadOnly(storage, "listed", failure);
    ASSERT_TRUE(volume) << failure;
    ASSERT_EQ(live.mountsBelowRoot(), std::vector<std::string>{volume->mountPoint});
    // The one lease here gives the later wait for an empty list its meaning: closing has something
    // to release.
    ASSERT_EQ(live.manager->storageGuardLeases().size(), 1u);

    // The library's defaults lie in the fixture's work folder, apart from the defaults file the
    // windows get below.
    SavedStorageLibrary library(std::make_unique<LiveSavedStorageLibraryHooks>(
        std::make_shared<UserDefaults>(live.work.file("library-defaults.json"))));
    ASSERT_TRUE(QCoro::waitFor(library.add(StorageURL::fileURL(storage), true)));

    LiveClock clock;
    testing::ScriptedAlertPresenter alerts;
    LiveWindowServices services = testing::liveWindowServices(*live.manager, alerts, clock);
    services.panels = std::make_shared<testing::ScriptedFilePanels>();
    // Must be built before the next line, which moves `services` away.
    auto windows = std::make_shared<testing::FramedLiveWindows>(services, live.work.file("config/defaults.json"));
    AppWindowCoordinator::Hooks hooks = liveWindowCoordinatorHooks(std::move(services));
    hooks.library = &library;
    hooks.windows = windows;
    AppWindowCoordinator coordinator(*live.manager, std::move(hooks));
    coordinator.showStorageLibrary();
    ASSERT_TRUE(
        testing::pumpFor([&] { return coordinator.storageLibraryWindow() != nullptr; }, std::chrono::seconds(30)));
    auto* window = dynamic_cast<CoordinatedWindow*>(coordinator.storageLibraryWindow());
    ASSERT_NE(window, nullptr);
    auto* view = window->findChild<StorageLibraryView*>();
    ASSERT_NE(view, nullptr);
    StorageLibraryModel* model = coordinator.storageLibraryModel();
    // Waits for the item itself, since the menu below is made from items().front(), which an empty
    // list does not have.
    ASSERT_TRUE(
        testing::pumpFor([&] { return model->items().size() == 1 && !model->isWorking(); }, std::chrono::seconds(30)));

    QMenu* menu = view->makeItemMenu(model->items().front());
    QAction* close = nullptr;
    // Finds the action by its text; if the menu does not offer it, `close` stays null and the
    // assertion after the loop reports it.
    for (QAction* action : menu->actions())
        if (action->text() == "Close Storage") close = action;
    ASSERT_NE(close, nullptr) << "the listed file is the mounted one";
    close->trigger();
    // The menu goes only after trigger() has returned, and `close` is not used again. The unmount
    // itself finishes in the pumping below.
    delete menu;
    // The flow's last step gives the protection lease back.
    ASSERT_TRUE(
        testing::pumpFor([&] { return live.manager->volumes().empty() && live.manager->storageGuardLeases().empty(); },
                         std::chrono::seconds(60)))
        << live.manager->log().toStdString();
    // Asks the system rather than the manager, whose empty volume list alone would not show that
    // the mount is gone.
    EXPECT_TRUE(live.mountsBelowRoot().empty());
    EXPECT_TRUE(alerts.shown.empty());
    window->close();
}

}  // namespace
}  // namespace tessarine
