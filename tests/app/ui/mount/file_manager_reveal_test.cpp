// "Show Source in File Manager" against a real D-Bus peer: a stand-in for
// the freedesktop file manager on a private session bus.

#include "app/ui/dialogs/file_manager_reveal.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QPushButton>

#include "app/runtime/clock.h"
#include "app/ui/mount/mounted_storage_properties_model.h"
#include "app/ui/mount/mounted_storage_properties_view.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/app/ui/mount/scripted_properties_hooks.h"
#include "tests/support/file_manager_stand_in.h"
#include "tests/support/scripted_alert_presenter.h"

namespace tessarine {
namespace {

// Lets what is queued on the main actor run.
void settleRevealEvents() {
    // The callers wait here for something not to happen, so there is no condition to poll and a
    // fixed number of turns runs instead. One turn may queue work for the next, so a single pass
    // would not do.
    for (int turn = 0; turn < 100; ++turn) QCoreApplication::processEvents();
}

// A properties window whose "Show Source" reveals through the bus.
struct RevealingWindow {
    // The reveal hook keeps this, so the window has to stay at the address where it was built.
    RevealingWindow(const std::string& containerPath, QDBusConnection bus) {
        MountedVolume volume;
        volume.name = "My Vault";
        volume.containerPath = containerPath;
        volume.mountPoint = "/media/u/My Vault";
        auto hooks = std::make_unique<testing::ScriptedPropertiesHooks>();
        hooks->onLoad = [](MountedVolume) -> QCoro::Task<MountedStoragePropertiesSnapshot> {
            MountedStoragePropertiesSnapshot snapshot;
            snapshot.sampledAt = std::chrono::system_clock::now();
            co_return snapshot;
        };
        hooks->onIsMounted = [](const MountedVolume&) { return true; };
        hooks->onRevealSource = [this, bus](MountedVolume shown) -> QCoro::Task<> {
            // The opener records the folder instead of opening it: an entry in opened means the
            // fallback was taken.
            revealInFileManager(
                {shown.containerPath}, [this](const std::string& folder) { opened.push_back(folder); }, bus);
            co_return;
        };
        hooks->onRevealVolume = [](const MountedVolume&) {};
        hooks->onForgetPassword = [](MountedVolume) -> QCoro::Task<> { co_return; };
        hooks->onEject = [](MountedVolume) -> QCoro::Task<> { co_return; };
        model = std::make_unique<MountedStoragePropertiesModel>(volume, std::move(hooks), clock);
        view = std::make_unique<MountedStoragePropertiesView>(*model, presenter);
        view->show();
    }
    ~RevealingWindow() {
        // The monitor ends in a later turn once the view is gone.
        view.reset();
        // The model, the presenter and the clock are still alive during these turns, because
        // members are destroyed after the destructor's body.
        settleRevealEvents();
    }
    // Finds the button by its label and clicks it as a person would. If no button carries that
    // label nothing is clicked, and the test notices it as a wait that runs out.
    void pressShowSource() {
        for (QPushButton* button : view->findChildren<QPushButton*>())
            if (button->text() == "Show Source in File Manager") button->click();
    }

    // The order of the members matters: they are destroyed in reverse, and the view is built on
    // the model and the presenter, the model on the clock.
    LiveClock clock;
    testing::ScriptedAlertPresenter presenter;
    std::vector<std::string> opened;
    std::unique_ptr<MountedStoragePropertiesModel> model;
    std::unique_ptr<MountedStoragePropertiesView> view;
};

TEST(FileManagerReveal, ShowSourceSelectsTheFileThroughTheFileManagerService) {
    testing::FileManagerStandIn fileManager("file-manager-reveal-test");
    if (!fileManager.skipReason().empty()) GTEST_SKIP() << fileManager.skipReason();
    ASSERT_TRUE(fileManager.failure().empty()) << fileManager.failure();
    // A file URI has to percent-encode the space and the # in this name; a bare # would start a
    // fragment and cut the path short.
    const std::string storage = fileManager.file("My Vault #1.tvc");
    const std::string uri = testing::FileManagerStandIn::uriOf(storage);
    ASSERT_FALSE(uri.empty());
    QDBusConnection connection = fileManager.connection();
    ASSERT_TRUE(connection.isConnected());
    RevealingWindow window(storage, connection);
    window.pressShowSource();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !fileManager.shownItems().empty(); }));
    EXPECT_EQ(fileManager.shownItems(), std::vector<std::string>{uri});
    // Without these turns a late call of the opener would be missed and the next check would pass
    // too early.
    settleRevealEvents();
    EXPECT_TRUE(window.opened.empty());
}

// A mounted volume opens as a folder of its own, the windowed application's
// view of each mount; without the service the folder goes to the opener.
TEST(FileManagerReveal, AMountPointIsShownAsAFolderOrOpened) {
    testing::FileManagerStandIn fileManager("file-manager-show-folder-test");
    if (!fileManager.skipReason().empty()) GTEST_SKIP() << fileManager.skipReason();
    ASSERT_TRUE(fileManager.failure().empty()) << fileManager.failure();
    const std::string mountPoint = fileManager.file("My Vault #1");
    std::vector<std::string> opened;
    // The lambda refers to opened, which therefore has to outlive any reply still on its way.
    const auto open = [&opened](const std::string& folder) { opened.push_back(folder); };
    showFolderInFileManager(mountPoint, open, fileManager.connection());
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !fileManager.shownFolders().empty(); }));
    EXPECT_EQ(fileManager.shownFolders(), std::vector<std::string>{testing::FileManagerStandIn::uriOf(mountPoint)});
    // Showing a folder and selecting an item are recorded apart, so a mount point selected inside
    // its parent would be caught here.
    EXPECT_TRUE(fileManager.shownItems().empty());
    settleRevealEvents();
    EXPECT_TRUE(opened.empty());

    // A connection made from an unregistered name is not connected. The check follows without a
    // turn of the event loop, so the opener must have run before the call returned.
    showFolderInFileManager("/media/u/Vault", open, QDBusConnection("no-such-connection"));
    EXPECT_EQ(opened, std::vector<std::string>{"/media/u/Vault"});
}

TEST(FileManagerReveal, WithoutTheServiceTheFolderIsOpened) {
    testing::PrivateSessionBus bus("file-manager-reveal-none");
    if (!bus.skipReason().empty()) GTEST_SKIP() << bus.skipReason();
    ASSERT_TRUE(bus.failure().empty()) << bus.failure();
    {
        RevealingWindow window("/home/u/Storages/Vault.tvc", bus.connection());
        window.pressShowSource();
        ASSERT_TRUE(testing::pumpEventsUntil([&] { return !window.opened.empty(); }));
        // The opener gets the parent folder and not the file: /home/u/Storages/Vault.tvc gives
        // /home/u/Storages.
        EXPECT_EQ(window.opened, std::vector<std::string>{"/home/u/Storages"});
        settleRevealEvents();
    }

    // No bus at all: the folder at once.
    RevealingWindow offline("/Vault.tvc", QDBusConnection("no-such-connection"));
    offline.pressShowSource();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !offline.opened.empty(); }));
    // A file directly under the root has / as its folder; cutting the path before its last slash
    // would leave an empty string.
    EXPECT_EQ(offline.opened, std::vector<std::string>{"/"});
}

}  // namespace
}  // namespace tessarine
