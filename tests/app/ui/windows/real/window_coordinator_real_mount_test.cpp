/*
 * Opens one container twice through a coordinator with the live hooks. With the right password
 * saved, the volume mounts without a window and its tree is compared with the source; after an
 * eject, a wrong password is saved under the same identifier, and the second open has to end in a
 * prompt with a note, the saved entry gone and nothing mounted. Password store calls run on other
 * threads, while mounts, prompts and notices are awaited by pumping the event loop on the main
 * one.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/runtime/clock.h"
#include "app/ui/dialogs/alert_dialog.h"
#include "app/ui/mount/mount_prompt_view.h"
#include "app/ui/windows/coordinated_window.h"
#include "app/ui/windows/error_alert.h"
#include "app/ui/windows/live_window_coordinator_services.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "app/volumes/mount_error.h"
#include "tests/app/ui/mount/real/live_mount_fixture.h"
#include "tests/support/live_window_services.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/scripted_file_panels.h"
#include "tests/support/scripted_storage_setup_hooks.h"
#include "tests/support/secret_service_keychain.h"
#include "tests/support/window_screenshot.h"

// Opening a storage whose password is saved, as a file manager hands it to
// the application: the live hooks read the password from a Secret Service of
// the test's own and the live volume manager mounts it through a real
// protection service and the real tessarinefs.

namespace tessarine {
namespace {

using testing::pumpFor;

// Compared with the prompt's whole note, so a change of the application's wording has to be made
// here too.
constexpr const char* kRealNoLongerWorks = "The password saved for this storage no longer works.";

// Reports each setup step as ready, so that what the opens do depends on the saved password and
// not on the setup state of the machine.
std::shared_ptr<StorageSetupModel::Hooks> realCompleteSetup() {
    testing::StorageSetupScripts hooks;
    hooks.load = []() -> QCoro::Task<StorageSetupSnapshot> {
        StorageSetupSnapshot snapshot;
        snapshot.fileSystem = snapshot.guardExtension = snapshot.fullDiskAccess = StorageSetupStep::ready;
        snapshot.protectionReady = true;
        co_return snapshot;
    };
    hooks.prepare = [] {};
    hooks.openSettings = [](int) {};
    // Returns at once without looking at the stop token, so this pause never holds up a caller.
    hooks.pause = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    return testing::scriptedStorageSetup(std::move(hooks));
}

// The live services, but for the notices, which are recorded.
class RecordedNotices final : public LiveWindowCoordinatorServices {
public:
    RecordedNotices(const LiveWindowServices& services, std::vector<std::string>& titles)
        : LiveWindowCoordinatorServices(services), titles_(titles) {}

    // Keeps the title only and does not call the base class, so no desktop notice is sent.
    void notifyImportantEvent(const ImportantNotificationEvent& event) override { titles_.push_back(event.title); }

private:
    // Refers to the test's own vector, which must outlive this object and is cleared between the
    // two opens.
    std::vector<std::string>& titles_;
};

TEST(WindowCoordinatorRealMount, ASavedPasswordMountsWithoutAPromptAndAWrongOneIsForgottenForThePrompt) {
    if (const std::string reason = testing::liveMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::TestSecretService secrets;
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    testing::LiveMountFixture live;
    ASSERT_TRUE(live.guard.ready());
    // The file-system host the manager starts finds the storage's password
    // among the hand-over items of the fixture's runtime folder.
    testing::SecretServiceKeychain keychain(secrets, std::make_shared<HandOverKeychainItems>());

    const std::string tree = live.work.file("tree");
    std::filesystem::create_directories(tree);
    std::ofstream(tree + "/notes.txt") << "kept behind the saved password\n";
    std::string failure;
    const std::string storage = live.makeFat32Container(tree, "Vault.tvc", "correct horse", failure);
    ASSERT_FALSE(storage.empty()) << failure;
    // Both block: off the main thread.
    const Uuid identifier =
        std::async(std::launch::async, [&] { return StorageFileFingerprint(storage).identifier(); }).get();
    // The get() makes each save finish before the next open starts, rethrows a failure of the
    // store in the test, and keeps the captured references valid while the other thread runs.
    const auto savePassword = [&](const char* password) {
        std::async(std::launch::async, [&] {
            SavedPasswordStore::save(password, identifier, "Vault.tvc", storage);
        }).get();
    };
    savePassword("correct horse");
    VolumeManager& manager = *live.manager;

    LiveClock clock;
    testing::ScriptedAlertPresenter alerts;
    LiveWindowServices services = testing::liveWindowServices(manager, alerts, clock);
    services.panels = std::make_shared<testing::ScriptedFilePanels>();
    services.storageSetup = realCompleteSetup();
    std::vector<std::string> events;
    // Notices and windows are both built from `services` before it is moved into the hooks; they
    // are then put in place of what the live hooks hold.
    auto notices = std::make_shared<RecordedNotices>(services, events);
    auto windows = std::make_shared<testing::FramedLiveWindows>(services, live.work.file("config/defaults.json"));
    AppWindowCoordinator::Hooks hooks = liveWindowCoordinatorHooks(std::move(services));
    hooks.services = notices;
    hooks.windows = windows;
    AppWindowCoordinator coordinator(manager, std::move(hooks));
    const StorageURL url = StorageURL::fileURL(storage);

    coordinator.presentMountPrompt({url});
    // An alert ends the wait as well, so a failed mount is reported at once by the next assertion,
    // with the log, and not after 120 seconds.
    ASSERT_TRUE(pumpFor([&] { return !manager.volumes().empty() || !alerts.shown.empty(); }, std::chrono::seconds(120)))
        << manager.log().toStdString();
    ASSERT_EQ(manager.volumes().size(), 1u) << alerts.shown.size() << "\n" << manager.log().toStdString();
    const MountedVolume volume = manager.volumes()[0];
    EXPECT_TRUE(volume.readOnly) << "this edition mounts read-only";
    EXPECT_EQ(windows->made, 0) << "no prompt";
    EXPECT_EQ(coordinator.promptCount(), 0u);
    EXPECT_EQ(live.mountsBelowRoot(), std::vector<std::string>{volume.mountPoint});
    // Has a wait of its own because the volume may be listed before its notice is posted.
    ASSERT_TRUE(pumpFor([&] { return !events.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(events, std::vector<std::string>{"Storage mounted"});
    std::string differences;
    // diff exits with 0 only if both trees have the same files and contents; otherwise its output
    // becomes the failure message.
    EXPECT_EQ(testing::runProgram({"diff", "-r", volume.mountPoint, tree}, &differences), 0) << differences;
    // The storage has to be unmounted here, or the second open would meet a mounted volume and not
    // need the password.
    ASSERT_EQ(live.eject(volume), "");

    // The saved password no longer opens the storage.
    savePassword("battery staple");
    // Emptied so that the later check shows the second open posted no notice, without the first
    // one's title in the way.
    events.clear();
    coordinator.presentMountPrompt({url});
    const std::string key = AppWindowCoordinator::promptKey(storage);
    ASSERT_TRUE(pumpFor([&] { return coordinator.prompt(key) != nullptr; }, std::chrono::seconds(120)))
        << manager.log().toStdString();
    MountPromptModel* model = coordinator.prompt(key);
    EXPECT_EQ(model->note(), std::optional<std::string>(kRealNoLongerWorks));
    EXPECT_EQ(model->password(), "");
    // Looks in the store itself, again off the main thread: an empty password field alone would
    // not show that the entry was removed.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return SavedPasswordStore::hasPassword(identifier); }).get())
        << "forgotten";
    EXPECT_TRUE(manager.volumes().empty());
    EXPECT_TRUE(live.mountsBelowRoot().empty());
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(events.empty());
    // The count runs over both opens: 0 after the first, so 1 means the second made exactly the
    // prompt.
    EXPECT_EQ(windows->made, 1);

    // For a person to look at: the prompt with its note, then an error alert over it.
    auto* window = dynamic_cast<CoordinatedWindow*>(coordinator.promptWindow(key));
    ASSERT_NE(window, nullptr);
    // Waits for the source check to end too, so the picture shows the prompt in its settled state.
    ASSERT_TRUE(pumpFor([&] { return window->isVisible() && !model->isCheckingSource(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*window, "saved-password-prompt")));
    AlertDialog alert(errorAlertContent(MountError::mountLimitReached(4)), window);
    // open() returns at once, unlike exec(), so the test can go on to take the picture while the
    // alert is showing.
    alert.open();
    EXPECT_TRUE(testing::hasMoreThanOneColour(
        testing::saveScreenAreaScreenshot({window, &alert}, "saved-password-prompt-with-alert")));
    alert.close();
    // No events are pumped before the count is read, so closing has to remove the prompt from the
    // coordinator directly.
    window->close();
    EXPECT_EQ(coordinator.promptCount(), 0u);
}

}  // namespace
}  // namespace tessarine
