// The composition the windowed program builds, checked member by member:
// every std::function of its parts, nested parts included, is bound. The
// members are found without naming them, so one added later is checked too.

#include <gtest/gtest.h>

#include "app/application/listed_file_system.h"
#include "app/application/live_application.h"
#include "app/runtime/user_defaults_observer.h"
#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/dialogs/workspace.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/aggregate_members.h"
#include "tests/support/live_window_services.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/scripted_storage_setup_hooks.h"

namespace tessarine {
namespace {

using testing::emptyFunctionMembers;

TEST(LiveComposition, TheVolumeManagerOptionsOfTheWindowedProgramLeaveNoMemberEmpty) {
    EXPECT_EQ(emptyFunctionMembers(WindowedVolumeManagerSetup().options()), std::vector<std::string>{});
}

TEST(LiveComposition, TheVolumeManagerEnvironmentWatchesUnmountsAndListsModules) {
    VolumeManager::Environment environment = WindowedVolumeManagerSetup().environment();
    EXPECT_NE(environment.unmountEvents, nullptr);
    EXPECT_NE(dynamic_cast<ListedFileSystem*>(environment.neighbours.fileSystem.get()), nullptr);
}

// The window services as the program fills them (each with a stand-in here),
// and the hooks made of them as the program's coordinator gets them.
TEST(LiveComposition, TheWindowCoordinatorHooksLeaveNoMemberEmpty) {
    testing::FakeManager fixture;
    testing::ScriptedAlertPresenter alerts;
    LiveWindowServices services = testing::liveWindowServices(*fixture.manager, alerts, fixture.fake.clock);
    services.workspace = std::make_shared<DesktopWorkspace>();
    services.panels = std::make_shared<QtFilePanelPresenter>();
    services.defaultsObserver = std::make_shared<UserDefaultsObserver>();
    testing::StorageSetupScripts checklist;
    checklist.load = []() -> QCoro::Task<StorageSetupSnapshot> { co_return StorageSetupSnapshot{}; };
    checklist.prepare = [] {};
    checklist.openSettings = [](int) {};
    checklist.pause = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    services.storageSetup = testing::scriptedStorageSetup(std::move(checklist));
    ASSERT_EQ(emptyFunctionMembers(services), std::vector<std::string>{}) << "the stand-ins miss a service";

    const AppWindowCoordinator::Hooks hooks = liveWindowCoordinatorHooks(std::move(services));
    EXPECT_EQ(emptyFunctionMembers(hooks), std::vector<std::string>{});
    EXPECT_TRUE(hooks.services && hooks.windows);
}

}  // namespace
}  // namespace tessarine
