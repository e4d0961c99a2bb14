/*
 * Checks the restore model's sequence of steps: prepare reads the backup, preview tests the
 * filesystem, commit writes, and discard releases the preparation. Recording hooks note each step
 * and can make one fail, and their callback lets a test look at the model, or cancel it, in the
 * middle of a step. Work continues after restore() returns, so results are read once the event
 * loop has been pumped until the model is idle. Cancelling counts during prepare alone; later
 * steps run to their end.
 */
#include "app/ui/storagekeys/storage_header_restore_model.h"

#include <gtest/gtest.h>

#include "base/errors/platform_error.h"
#include "tests/app/ui/storagekeys/storage_header_restore_test_support.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

// Expected in front of the cause when commit fails, joined by a line break. A failure in prepare
// or preview shows the cause alone, since no write had begun.
const char kDidNotFinish[] =
    "Restoring the key block did not finish. The header may have changed. Do not retry automatically.";

// A preparation exists once prepare has succeeded, and from then on each ending needs one discard,
// as the last call. When prepare itself throws there is nothing to discard, so that row ends after
// a single call.
TEST(StorageHeaderRestoreModel, ThePreparationIsDiscardedOnceOnEveryWayOut) {
    enum class Ending { previewFails, commitFails, restored, prepareFails, cancelledWhileChecking };
    const std::string failure = PlatformError::posix(EIO).description();
    const struct {
        const char* name;
        Ending ending;
        std::vector<std::string> calls;
        std::optional<std::string> error;
        bool succeeds;
        // Closing is expected for the cancelled row alone; success and failure keep the sheet open
        // with their message.
        int finished;
    } rows[] = {
        {"preview fails", Ending::previewFails, {"prepare", "preview", "discard"}, failure, false, 0},
        {"commit fails",
         Ending::commitFails,
         {"prepare", "preview", "commit", "discard"},
         std::string(kDidNotFinish) + "\n" + failure,
         false,
         0},
        {"restored", Ending::restored, {"prepare", "preview", "commit", "discard"}, std::nullopt, true, 0},
        {"prepare fails", Ending::prepareFails, {"prepare"}, failure, false, 0},
        {"cancelled while checking", Ending::cancelledWhileChecking, {"prepare", "discard"}, std::nullopt, false, 1},
    };
    for (const auto& row : rows) {
        testing::FakeManager manager;
        testing::RecordingRestoreHooks recording;
        const std::exception_ptr io = std::make_exception_ptr(PlatformError::posix(EIO));
        if (row.ending == Ending::previewFails) recording.previewFailure = io;
        if (row.ending == Ending::commitFails) recording.commitFailure = io;
        if (row.ending == Ending::prepareFails) recording.prepareFailure = io;
        StorageHeaderRestoreModel model(testing::passwordSheetItem(manager.folder.path() + "/Work.tvc"),
                                        *manager.manager, recording.hooks());
        int finished = 0;
        model.onFinish = [&] { ++finished; };
        std::vector<std::string> phases;
        std::vector<bool> mayCancel;
        // The recorder calls this inside a step, before the scripted failure is thrown, so a
        // failing step still leaves its phase here. The values are taken before the cancel below,
        // which is why the first phase reads as checking even in the cancelled row.
        recording.during = [&](const std::string& step) {
            phases.push_back(model.phase());
            mayCancel.push_back(model.mayCancel());
            if (row.ending == Ending::cancelledWhileChecking && step == "prepare") {
                model.cancel();
                EXPECT_TRUE(model.isCancelling());
                EXPECT_EQ(model.phase(), "Cancelling…");
            }
        };
        model.setPassword("backup-pass");
        model.selectBackup(testing::restoreBackupSelection(manager.folder.path() + "/Work.kbb"));
        ASSERT_TRUE(model.canRestore()) << row.name;
        model.restore();
        // Goes false as soon as restore() is called, so a second start is blocked while the first
        // still runs.
        EXPECT_FALSE(model.canRestore()) << row.name;
        ASSERT_TRUE(testing::pumpUntil([&] { return !model.isWorking(); })) << row.name;

        EXPECT_EQ(recording.calls, row.calls) << row.name;
        EXPECT_EQ(model.errorMessage(), row.error) << row.name;
        EXPECT_EQ(model.didSucceed(), row.succeeds) << row.name;
        EXPECT_EQ(finished, row.finished) << row.name;
        // A failure keeps the password and the backup so the user can decide to try again, even
        // after a failed commit. Success and cancellation clear both, which also turns
        // canRestore() off.
        const bool keepsInputs = row.error.has_value();
        EXPECT_EQ(model.password(), keepsInputs ? "backup-pass" : "") << row.name;
        EXPECT_EQ(model.backup().has_value(), keepsInputs) << row.name;
        EXPECT_EQ(model.canRestore(), keepsInputs) << row.name;
        ASSERT_FALSE(phases.empty()) << row.name;
        EXPECT_EQ(phases[0], "Checking the backup…") << row.name;
        EXPECT_TRUE(mayCancel[0]) << row.name;
        const std::vector<std::string> later = {"Testing the filesystem…", "Restoring the key block…"};
        // Index 1 is preview and matches later[0]; index 2 is commit and matches later[1]. Discard
        // does not report to the callback, so there are at most three phases and the lookup stays
        // in range.
        for (size_t i = 1; i < phases.size(); ++i) {
            EXPECT_EQ(phases[i], later[i - 1]) << row.name;
            EXPECT_FALSE(mayCancel[i]) << row.name;
        }
        // Whatever the ending, the manager must have no mounting entry left over.
        EXPECT_TRUE(manager.manager->mounting().empty()) << row.name;
    }
}

TEST(StorageHeaderRestoreModel, CancelIsIgnoredWhileTestingAndCommitting) {
    testing::FakeManager manager;
    testing::RecordingRestoreHooks recording;
    StorageHeaderRestoreModel model(testing::passwordSheetItem(manager.folder.path() + "/Work.tvc"), *manager.manager,
                                    recording.hooks());
    recording.during = [&](const std::string& step) {
        // Prepare is left out because a cancel is honoured there and would end the run before the
        // steps under test.
        if (step == "prepare") return;
        model.cancel();
        EXPECT_FALSE(model.isCancelling()) << step;
    };
    model.setPassword("backup-pass");
    model.selectBackup(testing::restoreBackupSelection(manager.folder.path() + "/Work.kbb"));
    model.restore();
    // A choice made while the restore runs changes nothing.
    model.selectBackup(testing::restoreBackupSelection(manager.folder.path() + "/Other.kbb"));
    // Read before the event loop is pumped, while the restore is still under way, so the second
    // selection must already have been turned away.
    EXPECT_EQ(model.backup()->url, manager.folder.path() + "/Work.kbb");
    ASSERT_TRUE(testing::pumpUntil([&] { return !model.isWorking(); }));
    EXPECT_TRUE(model.didSucceed());
    EXPECT_EQ(recording.calls, (std::vector<std::string>{"prepare", "preview", "commit", "discard"}));
}

TEST(StorageHeaderRestoreModel, RestoreNeedsABackupAndAPasswordOfAtMost511Bytes) {
    testing::FakeManager manager;
    testing::RecordingRestoreHooks recording;
    SavedStorageItem archive = testing::passwordSheetItem("/s/a.tva", StorageCreationType::archive);
    SavedStorageItem lost = testing::passwordSheetItem("/s/lost.tvc");
    lost.url.reset();
    // One backup file serves all rows, so the rows differ just in the item, the password and
    // whether a backup is selected.
    const StorageKeyFileSelection backup = testing::restoreBackupSelection(manager.folder.path() + "/Work.kbb");
    const struct {
        const char* name;
        SavedStorageItem item;
        std::string password;
        bool withBackup;
        bool enabled;
    } rows[] = {
        {"511 bytes", testing::passwordSheetItem("/s/a.tvc"), std::string(511, 'p'), true, true},
        {"512 bytes", testing::passwordSheetItem("/s/a.tvc"), std::string(512, 'p'), true, false},
        {"a NUL", testing::passwordSheetItem("/s/a.tvc"), std::string("a\0b", 3), true, false},
        {"no backup", testing::passwordSheetItem("/s/a.tvc"), "pass", false, false},
        {"an archive", archive, "pass", true, false},
        {"no URL", lost, "pass", true, false},
    };
    for (const auto& row : rows) {
        // Only canRestore() is asked and nothing is started, so the rows can share one manager and
        // one recorder.
        StorageHeaderRestoreModel model(row.item, *manager.manager, recording.hooks());
        model.setPassword(row.password);
        if (row.withBackup) model.selectBackup(backup);
        EXPECT_EQ(model.canRestore(), row.enabled) << row.name;
    }
}

TEST(StorageHeaderRestoreModel, AMountedContainerIsRefusedBeforeAnyStep) {
    testing::FakeManager manager;
    testing::RecordingRestoreHooks recording;
    const std::string path = manager.folder.path() + "/Work.tvc";
    // The mounted volume has the same container path as the item, which is what triggers the
    // refusal.
    manager.manager->appendVolume(testing::mountedVolume("Work", path, "/media/test/Work"));
    StorageHeaderRestoreModel model(testing::passwordSheetItem(path), *manager.manager, recording.hooks());
    model.setPassword("backup-pass");
    model.selectBackup(testing::restoreBackupSelection(manager.folder.path() + "/Work.kbb"));
    model.restore();
    ASSERT_TRUE(testing::pumpUntil([&] { return !model.isWorking(); }));
    EXPECT_EQ(model.errorMessage(), std::optional<std::string>("Close the storage before changing its password."));
    EXPECT_TRUE(recording.calls.empty());
    // The inputs survive the refusal, so the user can close the storage and start again without
    // typing or choosing anything twice.
    EXPECT_TRUE(model.canRestore());
}

}  // namespace
}  // namespace tessarine
