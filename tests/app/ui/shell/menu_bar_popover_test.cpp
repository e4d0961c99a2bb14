/*
 * Clicks the popover's real buttons over a fake volume manager and checks both what the rows show
 * and what the clicks ask for. PopoverContent builds the view and turns its actions into records:
 * closes, opened mount points, quits, and whatever reaches the recording window coordinator.
 * Ejects go through HeldEject, which stays pending until a test finishes it, so the busy state can
 * be examined at leisure. Volume changes show in the rows at once, while finished ejects and cloud
 * account loads need the event loop to run first. Passing false to PopoverContent leaves the view
 * without a coordinator.
 */
#include <gtest/gtest.h>

#include <QCoro/QCoroFuture>
#include <QLabel>
#include <QMenu>
#include <QPromise>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/shell/menu_bar_popover_view.h"
#include "app/ui/shell/popover_action_row.h"
#include "app/ui/shell/popover_cloud_accounts.h"
#include "tests/app/ui/shell/recording_window_coordinator.h"
#include "tests/app/ui/shell/stored_cloud_accounts.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using testing::mountedVolume;

// An eject that holds until the test lets it finish, then takes the volume
// off the manager's list as a finished eject does.
struct HeldEject {
    // The body runs up to its first suspension as soon as it is called, so started counts a click
    // without any event processing. The manager is held by reference across the wait and must
    // therefore outlive the coroutine.
    QCoro::Task<> operator()(MountedVolume volume, VolumeManager& manager) {
        ++started;
        co_await gate.future();
        manager.removeVolume(volume);
    }
    // Finishing an already finished promise does nothing, so the destructor of PopoverContent can
    // call this again after a test has done so.
    void finish() { gate.finish(); }

    int started = 0;
    // One gate serves every eject of a content object. Once it is finished, a later eject no
    // longer waits.
    QPromise<void> gate;
};

// The popover's content over a fake manager, every action recorded.
struct PopoverContent {
    // The callbacks capture this, so the object has to stay at the address where it was built.
    explicit PopoverContent(bool withWindows = true) {
        // The promise is started before the view exists, so an eject always waits on a running
        // future.
        gate.gate.start();
        MenuBarPopoverView::Actions actions;
        actions.closePopover = [this] {
            // What the coordinator had been asked when the popover closed.
            closes.push_back(windows.calls.size() + windows.presented.size() + windows.alerts.size() + quits);
        };
        actions.eject = [this](MountedVolume volume) { return gate(std::move(volume), manager()); };
        actions.openMountPoint = [this](const MountedVolume& volume) { opened.push_back(volume.mountPoint); };
        // A null pointer stands for windows that are not there; the view then disables the buttons
        // that need them.
        actions.windows = withWindows ? &windows : nullptr;
        actions.quit = [this] { ++quits; };
        view = std::make_unique<MenuBarPopoverView>(manager(), cloudModel, actions);
    }
    // Work still in flight uses the model, the manager and the view, so it is brought to an end
    // here, while all members are alive.
    ~PopoverContent() {
        testing::StoredCloudAccounts::settled(cloudModel);
        // A held eject ends before its manager goes.
        if (gate.started > 0) {
            // Resolving the gate is not enough: the coroutine and the view's own follow-up resume
            // through the event loop, so it is pumped until the presenter lists no running eject.
            gate.finish();
            testing::pumpUntil([this] { return view->presenter().ejectingVolumes().empty(); });
        }
    }
    VolumeManager& manager() { return *volumes.manager; }
    void clickCommand(PopoverCommand command) { view->commandRow(command)->mainButton()->click(); }

    // Order matters here: members are destroyed from the last to the first, so the view goes
    // before the gate, the model, the coordinator and the manager it works with.
    testing::StoredCloudAccounts accounts;
    testing::FakeManager volumes;
    testing::RecordingWindowCoordinator windows;
    CloudBrowserModel cloudModel;
    HeldEject gate;
    // One entry for each close, holding how many calls, presented windows, alerts and quits had
    // been recorded by then. Cloud actions and newly made windows are not part of the sum.
    std::vector<std::size_t> closes;
    std::vector<std::string> opened;
    std::size_t quits = 0;
    std::unique_ptr<MenuBarPopoverView> view;
};

// Keeps the order of the rows on screen, so a comparison also checks the order of the volumes.
std::vector<std::string> rowTitles(const MenuBarPopoverView& view) {
    std::vector<std::string> titles;
    for (const PopoverActionRow* row : view.storageRows()) titles.push_back(row->row().title.toStdString());
    return titles;
}

TEST(MenuBarPopover, FollowsTheVolumeListAndTheExtensionStatus) {
    PopoverContent content;
    MenuBarPopoverView& view = *content.view;
    EXPECT_EQ(view.countLabel()->text().toStdString(), "0 storages");
    EXPECT_FALSE(view.emptyLabel()->isHidden());
    EXPECT_EQ(view.emptyLabel()->text().toStdString(), "No mounted storages");
    EXPECT_EQ(view.fileSystemRow(), nullptr) << "the status is not known yet";

    MountedVolume ledger = mountedVolume("Ledger", "/home/ada/Ledger.tvc", "/media/ada/Ledger");
    ledger.readOnly = true;
    MountedVolume boxed = mountedVolume("Boxed", "/home/ada/.cache/boxed.tvc", "/media/ada/Boxed");
    // The locator is what makes this a cloud volume: its row shows the provider's name and has no
    // More button, while the local row has one.
    boxed.cloudLocator = CloudObjectLocator{CloudProviderKind::box, "ada", "file-1", "boxed.tvc", 4096};
    content.manager().appendVolume(ledger);
    EXPECT_EQ(view.countLabel()->text().toStdString(), "1 storage");
    content.manager().appendVolume(boxed);
    EXPECT_EQ(view.countLabel()->text().toStdString(), "2 storages");
    EXPECT_TRUE(view.emptyLabel()->isHidden());
    EXPECT_EQ(rowTitles(view), (std::vector<std::string>{"Ledger", "Boxed"}));
    const PopoverActionRow& local = *view.storageRows()[0];
    const PopoverActionRow& cloud = *view.storageRows()[1];
    ASSERT_NE(local.moreActionsButton(), nullptr);
    EXPECT_EQ(local.moreActionsButton()->toolTip().toStdString(), "More actions for Ledger");
    EXPECT_EQ(local.infoButton()->accessibleName().toStdString(), "Show properties for Ledger");
    EXPECT_EQ(local.ejectButton()->accessibleName().toStdString(), "Eject Ledger");
    // Only the menu is missing for a cloud storage; properties and eject remain.
    EXPECT_EQ(cloud.moreActionsButton(), nullptr);
    EXPECT_NE(cloud.infoButton(), nullptr);
    EXPECT_NE(cloud.ejectButton(), nullptr);
    EXPECT_EQ(cloud.row().detail.toStdString(), "Box");

    // The listing finds no module of ours: the file-system row asks for attention.
    QCoro::waitFor(content.manager().refreshExtensionStatus());
    ASSERT_NE(view.fileSystemRow(), nullptr);
    EXPECT_EQ(view.fileSystemRow()->row().detail.toStdString(), "Needs attention");
    view.show();
    const QImage shot = testing::saveWindowScreenshot(view, "menu_bar_popover");
    EXPECT_TRUE(testing::hasMoreThanOneColour(shot));
    // The width is checked after the screenshot, when the view has been shown and laid out with
    // its content.
    EXPECT_EQ(view.width(), MenuBarPopoverView::kWidth);
    // Without a settings pane for file systems, the row opens the settings window.
    view.fileSystemRow()->mainButton()->click();
    // made counts windows built, so this also shows that the click built just one.
    ASSERT_EQ(content.windows.made.size(), 1u);
    EXPECT_EQ(content.windows.made[0].identifier.toStdString(), "SettingsWindow");

    // The next listing contains an enabled module, so a second refresh has to take the attention
    // row away again. The push alone changes nothing until then.
    content.volumes.fake.installedFileSystemModules.pushValue(
        std::vector<InstalledFileSystemModule>{{"com.ombrix.tessarinemount.fs", true}});
    QCoro::waitFor(content.manager().refreshExtensionStatus());
    EXPECT_EQ(view.fileSystemRow(), nullptr);
}

TEST(MenuBarPopover, TwoEjectClicksStartOneEjectAndTheRowWaitsForIt) {
    PopoverContent content;
    MenuBarPopoverView& view = *content.view;
    content.manager().appendVolume(mountedVolume("A", "/s/a.tvc", "/media/ada/A"));
    content.manager().appendVolume(mountedVolume("B", "/s/b.tvc", "/media/ada/B"));
    // The second click goes through the same pointer with no event processing in between, so the
    // button must survive the handling of the first click.
    QToolButton* eject = view.storageRows()[0]->ejectButton();
    eject->click();
    eject->click();
    EXPECT_EQ(content.gate.started, 1);
    // The row is looked up again after the clicks, because a working row has a progress indicator
    // in place of its eject button.
    const PopoverActionRow* busy = view.storageRows()[0];
    EXPECT_TRUE(busy->row().isWorking);
    EXPECT_NE(busy->progressIndicator(), nullptr);
    EXPECT_FALSE(busy->mainButton()->isEnabled());
    EXPECT_EQ(busy->ejectButton(), nullptr);
    EXPECT_FALSE(view.storageRows()[1]->row().isWorking) << "the other volume stays as it was";
    // Gives anything queued by the second click a chance to run, so the count of 1 is not merely a
    // matter of timing.
    QCoreApplication::processEvents();
    EXPECT_EQ(content.gate.started, 1);

    content.gate.finish();
    // Volume A leaves the list inside the held eject, but the presenter is done with it only after
    // the view's coroutine has resumed.
    ASSERT_TRUE(testing::pumpUntil([&view] { return view.presenter().ejectingVolumes().empty(); }));
    EXPECT_EQ(rowTitles(view), std::vector<std::string>{"B"});
    EXPECT_TRUE(view.storageRows()[0]->mainButton()->isEnabled());
    EXPECT_EQ(content.gate.started, 1);
}

TEST(MenuBarPopover, StorageRowActionsAndTheirAbsenceWithoutACoordinator) {
    PopoverContent content;
    content.manager().appendVolume(mountedVolume("Ledger", "/home/ada/Ledger.tvc", "/media/ada/Ledger"));
    const PopoverActionRow& row = *content.view->storageRows()[0];
    // Properties and saving go to the coordinator, while the main button goes to openMountPoint;
    // that is why the mount point turns up in opened and not in calls.
    row.infoButton()->click();
    row.moreActionsButton()->menu()->actions().at(0)->trigger();
    row.mainButton()->click();
    EXPECT_EQ(row.moreActionsButton()->menu()->actions().at(0)->text().toStdString(), "Add to Saved Storages");
    EXPECT_EQ(content.windows.calls, (std::vector<std::string>{"showProperties Ledger", "addToSavedStorages Ledger"}));
    EXPECT_EQ(content.opened, std::vector<std::string>{"/media/ada/Ledger"});
    EXPECT_TRUE(content.closes.empty()) << "storage rows leave the popover open";

    // Windows not built yet: their buttons stay, disabled; eject and open work.
    PopoverContent bare(false);
    // The empty mount point is there to disable the main button for a reason of its own, apart
    // from the missing coordinator.
    bare.manager().appendVolume(mountedVolume("Ledger", "/home/ada/Ledger.tvc", ""));
    const PopoverActionRow& lone = *bare.view->storageRows()[0];
    EXPECT_FALSE(lone.infoButton()->isEnabled());
    EXPECT_FALSE(lone.moreActionsButton()->isEnabled());
    EXPECT_TRUE(lone.ejectButton()->isEnabled());
    EXPECT_FALSE(lone.mainButton()->isEnabled()) << "no mount point to open";
    // New Storage is disabled even with a coordinator, so Open Storage and Settings are the ones
    // that show the effect of its absence. Quit has its own callback and stays usable.
    for (PopoverCommand command : {PopoverCommand::openStorage, PopoverCommand::newStorage, PopoverCommand::settings}) {
        EXPECT_FALSE(bare.view->commandRow(command)->mainButton()->isEnabled());
    }
    EXPECT_TRUE(bare.view->commandRow(PopoverCommand::quit)->mainButton()->isEnabled());
}

TEST(MenuBarPopover, EachCommandRowClosesThePopoverBeforeItsAction) {
    PopoverContent content;
    content.clickCommand(PopoverCommand::openStorage);
    // Opening a storage is checked only after events have run, unlike Settings and Quit below,
    // whose effects are there right after the click.
    QCoreApplication::processEvents();
    EXPECT_EQ(content.windows.calls, std::vector<std::string>{"chooseStorageToMount"});
    content.clickCommand(PopoverCommand::settings);
    content.clickCommand(PopoverCommand::quit);
    EXPECT_EQ(content.quits, 1u);
    // Each close came before anything its row asked for.
    EXPECT_EQ(content.closes, (std::vector<std::size_t>{0, 1, 2}));
    // The reader edition creates nothing: its "New Storage…" is disabled.
    EXPECT_FALSE(content.view->commandRow(PopoverCommand::newStorage)->mainButton()->isEnabled());
}

TEST(MenuBarPopover, OpenStorageAtTheMountLimitReportsItAndOpensNoPanel) {
    PopoverContent content;
    // Four volumes must be enough to reach kMountLimit. If the limit is raised, this list needs
    // more names, or the open panel would be asked for instead of the alert.
    for (const char* name : {"A", "B", "C", "D"}) {
        content.manager().appendVolume(
            mountedVolume(name, std::string("/s/") + name + ".tvc", std::string("/media/ada/") + name));
    }
    content.clickCommand(PopoverCommand::openStorage);
    QCoreApplication::processEvents();
    ASSERT_EQ(content.windows.alerts.size(), 1u);
    EXPECT_EQ(content.windows.alerts[0], MountError::mountLimitReached(VolumeManager::kMountLimit));
    EXPECT_TRUE(content.windows.calls.empty()) << "no open panel";
    // The 0 shows that the popover had closed before the alert was raised.
    EXPECT_EQ(content.closes, std::vector<std::size_t>{0});
}

TEST(MenuBarPopover, SettingsTwiceReusesOneWindow) {
    PopoverContent content;
    content.clickCommand(PopoverCommand::settings);
    content.clickCommand(PopoverCommand::settings);
    ASSERT_EQ(content.windows.made.size(), 1u);
    EXPECT_EQ(content.windows.made[0].title.toStdString(), "Settings");
    EXPECT_EQ(content.windows.made[0].identifier.toStdString(), "SettingsWindow");
    ASSERT_EQ(content.windows.presented.size(), 2u);
    // Two presentations of one window: the pointers are compared, since equal titles alone would
    // not rule out a second window.
    EXPECT_EQ(content.windows.presented[0], content.windows.presented[1]);
    EXPECT_EQ(content.windows.presented[0], content.windows.settingsWindow.data());
}

// Each provider's row as the stored accounts make it, and what each button
// asks of the coordinator, after the popover has closed.
TEST(MenuBarPopover, TheCloudAccountRowsFollowTheStoredAccountsAndAskTheCoordinator) {
    PopoverContent content;
    testing::StoredCloudAccounts::connect({CloudProviderKind::box, "b-1", "Ann", "ann@example.org"});
    // A disconnected account is still stored, so its row offers Log Out and not Connect. It has no
    // fourth value, so the row shows its name, where the Box row shows the address.
    testing::StoredCloudAccounts::disconnect({CloudProviderKind::dropbox, "d-1", "Team Drop", std::nullopt});
    MenuBarPopoverView& view = *content.view;
    // Shown before the accounts have loaded, so the buttons are added to a view already on screen.
    // Settling first would leave that path untested.
    view.show();
    ASSERT_TRUE(testing::StoredCloudAccounts::settled(content.cloudModel));
    // This reference is used again after the refresh below, so the account section has to stay the
    // same object while its buttons change.
    const PopoverCloudAccounts& accounts = *view.cloudAccounts();

    using Action = CloudAccountAction;
    struct Expected {
        CloudProviderKind provider;
        const char* title;
        const char* detail;
        std::vector<Action> actions;
    };
    const std::vector<Expected> rows = {
        {CloudProviderKind::googleDrive, "Google Drive", "Not connected", {Action::connect}},
        {CloudProviderKind::dropbox, "Dropbox", "Team Drop · Disconnected", {Action::logOut}},
        {CloudProviderKind::oneDrive, "OneDrive", "Not connected", {Action::connect}},
        {CloudProviderKind::box, "Box", "ann@example.org · Connected", {Action::disconnect, Action::logOut}},
        {CloudProviderKind::yandexDisk, "Yandex Disk", "Not connected", {Action::connect}},
    };
    // All three actions are tried for every provider, so a surplus button fails the test just as a
    // missing one does.
    for (const Expected& row : rows) {
        SCOPED_TRACE(row.title);
        EXPECT_EQ(accounts.titleText(row.provider).toStdString(), row.title);
        EXPECT_EQ(accounts.detailText(row.provider).toStdString(), row.detail);
        for (const Action action : {Action::connect, Action::disconnect, Action::logOut}) {
            const bool offered = std::find(row.actions.begin(), row.actions.end(), action) != row.actions.end();
            const QPushButton* button = accounts.button(row.provider, action);
            EXPECT_EQ(button != nullptr, offered);
            // Made once the load came in, after the view was on screen.
            if (button) {
                EXPECT_TRUE(button->isVisibleTo(&view));
            }
        }
    }
    EXPECT_EQ(accounts.button(CloudProviderKind::box, Action::logOut)->accessibleName().toStdString(),
              "Log Out of Box");
    EXPECT_EQ(accounts.button(CloudProviderKind::box, Action::disconnect)->accessibleName().toStdString(),
              "Disconnect Box");
    EXPECT_EQ(accounts.button(CloudProviderKind::oneDrive, Action::connect)->accessibleName().toStdString(),
              "Connect OneDrive");
    const QImage shot = testing::saveWindowScreenshot(view, "menu_bar_popover_cloud_accounts");
    EXPECT_TRUE(testing::hasMoreThanOneColour(shot));

    // One click for each kind of action, on three different providers, so a mixed-up provider or
    // action shows in the recorded pairs.
    accounts.button(CloudProviderKind::oneDrive, Action::connect)->click();
    accounts.button(CloudProviderKind::dropbox, Action::logOut)->click();
    accounts.button(CloudProviderKind::box, Action::disconnect)->click();
    EXPECT_EQ(content.windows.cloudActions,
              (std::vector<std::pair<Action, CloudProviderKind>>{{Action::connect, CloudProviderKind::oneDrive},
                                                                 {Action::logOut, CloudProviderKind::dropbox},
                                                                 {Action::disconnect, CloudProviderKind::box}}));
    // Only the number of closes is compared, because the recorded sums leave out cloud actions and
    // could not show the order.
    EXPECT_EQ(content.closes.size(), 3u) << "each closed the popover first";

    // Logged out elsewhere: the next refresh offers Connect again.
    CloudStoreIO::removeProvider(CloudProviderKind::box);
    // Removing the provider changes only the store. The rows follow the model, which reads the
    // store again on refresh, and that load has to settle before they are checked.
    content.cloudModel.refresh();
    ASSERT_TRUE(testing::StoredCloudAccounts::settled(content.cloudModel));
    EXPECT_EQ(accounts.detailText(CloudProviderKind::box).toStdString(), "Not connected");
    EXPECT_NE(accounts.button(CloudProviderKind::box, Action::connect), nullptr);
    EXPECT_EQ(accounts.button(CloudProviderKind::box, Action::logOut), nullptr);

    // A provider being worked on keeps its buttons, disabled; without windows none works.
    content.cloudModel.setWorkingProviders({CloudProviderKind::dropbox});
    // Dropbox keeps its Log Out button while it is being worked on, and the Box button next to it
    // stays enabled: the block applies to one provider, not to the section.
    EXPECT_FALSE(accounts.button(CloudProviderKind::dropbox, Action::logOut)->isEnabled());
    EXPECT_TRUE(accounts.button(CloudProviderKind::box, Action::connect)->isEnabled());
    PopoverContent bare(false);
    EXPECT_FALSE(bare.view->cloudAccounts()->button(CloudProviderKind::box, Action::connect)->isEnabled());
}

}  // namespace
}  // namespace tessarine
