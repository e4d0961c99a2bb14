/*
 * Runs the key-block backup model against recording hooks that stand in for the engine, the save
 * panel and the file write, so each outcome can be scripted. A test sets a password, calls
 * backUp() and pumps the event loop with waitUntilBackupEnds before it reads results, because the
 * work goes on after backUp() returns. The recorder's call list then tells how far the run got, in
 * the order prepare, chooseDestination, save. Table tests build a new model and recorder for each
 * row, so no state leaks between rows.
 */
#include "app/ui/storagekeys/storage_header_backup_model.h"

#include <gtest/gtest.h>

#include "app/volumes/local_mount_support.h"
#include "base/errors/platform_error.h"
#include "tests/app/ui/storagekeys/storage_header_backup_test_support.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/wipe_observer.h"

namespace tessarine {
namespace {

using testing::passwordSheetItem;
using testing::RecordingBackupHooks;

// The model is built from the manager and the recorder, so both are declared before it. The hooks
// keep a reference to the recorder, which must therefore also be destroyed after the model.
struct BackupModelUnderTest {
    explicit BackupModelUnderTest(SavedStorageItem item = passwordSheetItem("/srv/storages/Work.tvc"))
        : model(std::move(item), *manager.manager, recording.hooks()) {
        model.onFinish = [this] { ++finished; };
    }
    testing::FakeManager manager;
    RecordingBackupHooks recording;
    StorageHeaderBackupModel model;
    int finished = 0;
};

// The limit counts bytes, not characters: 255 + 2 for the accented letter in UTF-8 + 254 makes 511
// bytes in 510 characters and is accepted, while 512 plain bytes are refused.
TEST(StorageHeaderBackupModel, BackUpNeedsAContainerWithAURLAndAPasswordOfAtMost511Bytes) {
    SavedStorageItem lost = passwordSheetItem("/srv/storages/Lost.tvc");
    lost.url.reset();
    const struct {
        const char* name;
        SavedStorageItem item;
        // The NUL row passes an explicit length of 3, since a std::string built from the bare
        // literal would stop at the NUL and hold just "a".
        std::string password;
        bool enabled;
    } rows[] = {
        {"511 bytes", passwordSheetItem("/s/a.tvc"), std::string(511, 'p'), true},
        {"512 bytes", passwordSheetItem("/s/a.tvc"), std::string(512, 'p'), false},
        {"255 two-byte characters and one byte", passwordSheetItem("/s/a.tvc"),
         std::string(255, 'x') + "é" + std::string(254, 'y'), true},
        {"a NUL", passwordSheetItem("/s/a.tvc"), std::string("a\0b", 3), false},
        {"empty", passwordSheetItem("/s/a.tvc"), "", false},
        {"an archive", passwordSheetItem("/s/a.tva", StorageCreationType::archive), "secret", false},
        {"no URL", lost, "secret", false},
    };
    for (const auto& row : rows) {
        BackupModelUnderTest test(row.item);
        test.model.setPassword(row.password);
        EXPECT_EQ(test.model.canBackUp(), row.enabled) << row.name;
        // Called for refused rows too: the model itself must turn the request down, not merely
        // report a disabled state, so no hook may have run.
        test.model.backUp();
        ASSERT_TRUE(testing::waitUntilBackupEnds(test.model));
        EXPECT_EQ(test.recording.calls.empty(), !row.enabled) << row.name;
    }
}

// Every way out after the engine returned wipes the bytes once, and Cancel
// stays disabled from then until the write ends.
TEST(StorageHeaderBackupModel, TheBytesAreWipedOnEveryWayOut) {
    enum class Ending { saved, saveFails, panelCancelled, tokenCancelledWhileReading };
    const struct {
        const char* name;
        Ending ending;
        std::vector<std::string> calls;
        bool succeeds;
        std::optional<std::string> error;
        // How often onFinish has run by the end. A saved backup and a failed one leave the sheet
        // open to show the result, so they expect 0; both cancellations close it.
        int finished;
    } rows[] = {
        {"saved", Ending::saved, {"prepare", "chooseDestination", "save"}, true, std::nullopt, 0},
        {"save fails",
         Ending::saveFails,
         {"prepare", "chooseDestination", "save"},
         false,
         PlatformError::posix(EEXIST).description(),
         0},
        {"panel cancelled", Ending::panelCancelled, {"prepare", "chooseDestination"}, false, std::nullopt, 1},
        {"token cancelled while reading", Ending::tokenCancelledWhileReading, {"prepare"}, false, std::nullopt, 1},
    };
    for (const auto& row : rows) {
        ScopedWipeObserver wipes;
        BackupModelUnderTest test;
        RecordingBackupHooks& recording = test.recording;
        std::vector<bool> cancelEnabled;
        // Samples canCancel() from inside the hooks, because the state of interest is gone once
        // the run has ended.
        recording.duringPanel = [&] { cancelEnabled.push_back(test.model.canCancel()); };
        recording.duringSave = [&] { cancelEnabled.push_back(test.model.canCancel()); };
        if (row.ending == Ending::saveFails)
            recording.saveFailure = std::make_exception_ptr(PlatformError::posix(EEXIST));
        // With no destination the panel hook answers nullopt, which is how a dismissed panel looks
        // to the model.
        if (row.ending == Ending::panelCancelled) recording.destination.reset();
        bool sawCancelling = false;
        if (row.ending == Ending::tokenCancelledWhileReading) {
            // Runs inside prepare, after the recorder has stored this run's token. The hook still
            // returns its bytes after the cancel, so the model has to notice the token by itself
            // and wipe what it was given.
            recording.duringPrepare = [&] {
                EXPECT_TRUE(test.model.canCancel());
                test.model.cancel();
                sawCancelling = test.model.isCancelling() && !test.model.canCancel() && recording.token->isCancelled();
            };
        }
        test.model.setPassword("current-pass");
        test.model.backUp();
        // Both hold before the event loop turns. In the row that cancels while reading,
        // canCancel() would already be false had the hook run inside backUp().
        EXPECT_TRUE(test.model.isWorking()) << row.name;
        EXPECT_TRUE(test.model.canCancel()) << row.name;
        ASSERT_TRUE(testing::waitUntilBackupEnds(test.model)) << row.name;

        EXPECT_EQ(recording.calls, row.calls) << row.name;
        EXPECT_EQ(recording.password, "current-pass") << row.name;
        // The bytes are looked up by their size, 1536, which sets them apart from the 12-byte
        // password. The assertion on the count also guards the access to the first element.
        const auto wiped = wipes.wipes(recording.bytes.size());
        ASSERT_EQ(wiped.size(), 1u) << row.name;
        EXPECT_TRUE(wiped[0].zeroed) << row.name;
        // The number of samples differs by row: two when save is reached, one when the panel is
        // cancelled, none when reading is cancelled. Comparing with as many false values covers
        // all three.
        EXPECT_EQ(cancelEnabled, std::vector<bool>(cancelEnabled.size(), false)) << row.name;
        EXPECT_EQ(test.model.didSucceed(), row.succeeds) << row.name;
        EXPECT_EQ(test.model.errorMessage(), row.error) << row.name;
        EXPECT_EQ(test.finished, row.finished) << row.name;
        // A failure keeps the inputs for another attempt; the other endings drop them.
        EXPECT_EQ(test.model.password(), row.error ? "current-pass" : "") << row.name;
        EXPECT_FALSE(test.model.isCancelling()) << row.name;
        EXPECT_EQ(sawCancelling, row.ending == Ending::tokenCancelledWhileReading) << row.name;
        EXPECT_FALSE(test.model.cancellation()) << row.name;
        if (row.succeeds) {
            // The save hook copied the bytes while it ran, so this comparison still works after
            // the model has wiped its own buffer.
            EXPECT_EQ(recording.saved, recording.bytes);
            EXPECT_EQ(test.model.savedURL(), recording.destination);
            EXPECT_FALSE(test.model.canBackUp());
        }
    }
}

TEST(StorageHeaderBackupModel, AMountedContainerIsRefusedBeforeTheEngineIsAsked) {
    BackupModelUnderTest test;
    // The volume's container path equals the item's URL, and that match is what makes the model
    // refuse.
    test.manager.manager->appendVolume(testing::mountedVolume("Work", "/srv/storages/Work.tvc", "/media/test/Work"));
    test.model.setPassword("current-pass");
    test.model.backUp();
    ASSERT_TRUE(testing::waitUntilBackupEnds(test.model));
    EXPECT_TRUE(test.recording.calls.empty());
    EXPECT_EQ(test.model.errorMessage(), "Close the storage before changing its password.");
    EXPECT_EQ(test.model.password(), "current-pass");
    // A refused backup must leave no mounting entry behind in the manager.
    EXPECT_TRUE(test.manager.manager->mounting().empty());
}

TEST(StorageHeaderBackupModel, CancelWhileIdleClosesAndDropsTheInputs) {
    BackupModelUnderTest test;
    test.model.setPassword("current-pass");
    test.model.cancel();
    // No event loop runs here, so with nothing under way cancel() has to call onFinish before it
    // returns.
    EXPECT_EQ(test.finished, 1);
    EXPECT_EQ(test.model.password(), "");
    EXPECT_TRUE(test.recording.calls.empty());
}

}  // namespace
}  // namespace tessarine
