#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/windows/coordinator_alerts.h"
#include "app/ui/windows/error_alert.h"
#include "app/ui/windows/window_coordinator.h"
#include "app/ui/windows/windowed_user_port.h"
#include "tests/app/ui/mount/real/live_mount_fixture.h"
#include "tests/app/ui/windows/scripted_coordinator_services.h"
#include "tests/support/scripted_alert_presenter.h"

// The storage questions of the windowed application over the live volume
// manager: a storage already open read-only, opened again from the file
// manager, gets the notice before its volume is shown.

namespace tessarine {
namespace {

TEST(WindowCoordinatorRealQuestions, AStorageOpenReadOnlyOpenedAgainGetsTheNoticeThenItsVolumeIsShown) {
    if (const std::string reason = testing::liveMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::ScriptedAlertPresenter questions;
    testing::LiveMountFixture live([&](LiveSystemOptions& options) {
        options.user = std::make_shared<WindowedUserPort>(questions, *options.defaults);
    });
    ASSERT_TRUE(live.guard.ready());
    const std::string tree = live.work.file("Reports");
    std::filesystem::create_directories(tree);
    std::ofstream(tree + "/q3.txt") << "third quarter\n";
    std::string failure;
    const std::string storage = live.makeFat32Container(tree, "Reports.tvc", "quarterly", failure);
    ASSERT_FALSE(storage.empty()) << failure;

    const std::optional<MountedVolume> volume = live.mountReadOnly(storage, "quarterly", failure);
    ASSERT_TRUE(volume) << failure;
    ASSERT_TRUE(volume->readOnly);

    std::vector<std::string> revealed;
    std::vector<std::string> alerts;
    testing::CoordinatorScripts scripts;
    scripts.reveal = [&](const std::string& path) { revealed.push_back(path); };
    scripts.alert = [&](const std::exception& error) {
        alerts.push_back(errorAlertContent(error).message.toStdString());
    };
    scripts.makeWindow = [](const WindowRequest&, ManagedWindowDelegate&, const WindowCoordinatorFactory::Content&) {
        return OwnedWindow();
    };
    AppWindowCoordinator::Hooks hooks;
    hooks.services = scripts.services();
    hooks.windows = scripts.windows();
    AppWindowCoordinator coordinator(*live.manager, std::move(hooks));
    questions.responses = {kAlertFirstButtonResponse};
    QCoro::waitFor(coordinator.openLocalStorage(StorageURL::fileURL(storage)));

    ASSERT_EQ(questions.shown.size(), 1u);
    EXPECT_EQ(questions.shown[0], alreadyOpenReadOnlyAlert());
    EXPECT_EQ(revealed, std::vector<std::string>{volume->mountPoint});
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(live.manager->volumes().size(), 1u) << "nothing mounted twice";
    ASSERT_EQ(live.eject(*volume), "");

    // The in-use question the live system asks before a writable mount of a
    // marked container; this edition mounts read-only and never gets there,
    // so the question is put directly. Cancel decides nothing is opened.
    questions.shown.clear();
    questions.responses = {kAlertFirstButtonResponse};
    const TVCBusyDecision decision = QCoro::waitFor(
        live.manager->system().user->resolveBusyTVC("Reports", "“M:evil\nOpen safely” (Tessarine Mount)"));
    EXPECT_EQ(decision, TVCBusyDecision::cancel);
    ASSERT_EQ(questions.shown.size(), 1u);
    EXPECT_EQ(questions.shown[0].message.toStdString(), "Storage is marked as in use");
    EXPECT_EQ(questions.shown[0].informativeText.split(u'\n').value(1).toStdString(),
              "“M:evil Open safely” (Tessarine Mount)");
    EXPECT_TRUE(live.manager->volumes().empty());
}

}  // namespace
}  // namespace tessarine
