// The coordinator's live hooks that run blocking work, run as the shipped
// program runs them: each awaited several times in a row, with paths long
// enough that their copies own memory. A frame that destroyed a copy twice
// aborts the process (the allocator's double-free check) on the release build.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/records/storage_file_fingerprint.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "tests/app/ui/windows/recording_coordinator.h"
#include "tests/support/live_window_services.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

TEST(WindowCoordinatorLiveHooks, IdentifierAnswersTheFingerprintOfTheStorageFileEveryTime) {
    testing::CoordinatorFixture fixture;
    testing::ScriptedAlertPresenter alerts;
    AppWindowCoordinator::Hooks hooks = liveWindowCoordinatorHooks(
        testing::liveWindowServices(*fixture.prompt.manager, alerts, fixture.prompt.fake.clock));
    testing::TemporaryFolder folder;
    const std::string path = folder.file("A storage whose name is longer than a short string.tvc");
    std::ofstream(path) << std::string(8192, 'x');
    // The fingerprint is read off the main thread, as the edition requires.
    const Uuid expected =
        std::async(std::launch::async, [path] { return StorageFileFingerprint(path).identifier(); }).get();
    for (int attempt = 0; attempt < 3; ++attempt) {
        QCoro::Task<Uuid> asking = hooks.services->identifier(path);
        EXPECT_EQ(QCoro::waitFor(std::move(asking)), expected);
    }
}

}  // namespace
}  // namespace tessarine
