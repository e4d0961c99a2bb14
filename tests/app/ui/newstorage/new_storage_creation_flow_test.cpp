/*
 * Drives the new-storage model through scripted creations and checks what the user ends up seeing:
 * error text, notification titles, progress, cleared or kept passwords, and the finish count. Each
 * test sets its script on the fixture, takes a ready container model, starts creation and pumps
 * events until the model is idle. Only then does it read the recorded calls, because the scripted
 * creation runs on a pool thread. Scripts have to be in place before create(), which copies the
 * fractions and the failure when the operation is called.
 */
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/volumes/smb_write_policy.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "tests/app/ui/newstorage/new_storage_test_support.h"

namespace tessarine {
namespace {

using testing::RecordingNewStorage;

// Checks the kind of each event while collecting its title. The check is non-fatal, so a wrong
// kind fails the test but the full list still comes back for comparison.
std::vector<std::string> eventTitles(const RecordingNewStorage& fixture) {
    std::vector<std::string> titles;
    for (const ImportantNotificationEvent& event : fixture.events) {
        EXPECT_EQ(event.kind, ImportantNotificationEvent::Kind::longOperationFinished);
        titles.push_back(event.title);
    }
    return titles;
}

TEST(NewStorageCreationFlow, SuccessAddsMountsClearsAndCloses) {
    RecordingNewStorage fixture;
    auto model = fixture.readyContainer();
    model->setAddToSavedStorages(true);
    model->setMountAfterCreating(true);
    model->setSizeMB(20);
    model->create();
    // These two are read before any events are pumped, so they show the state create() itself
    // leaves behind.
    EXPECT_TRUE(model->isWorking());
    EXPECT_TRUE(model->canCancelCreation());
    ASSERT_TRUE(RecordingNewStorage::waitUntilIdle(*model));

    ASSERT_EQ(fixture.creations.size(), 1u);
    // Megabytes here are binary: 20 becomes 20 * 1048576 = 20971520 bytes.
    EXPECT_EQ(fixture.creations[0].sizeInBytes, 20u * 1048576);
    EXPECT_EQ(fixture.creations[0].password, "correct horse");
    EXPECT_FALSE(fixture.creations[0].request);
    ASSERT_EQ(fixture.libraryAdds.size(), 1u);
    ASSERT_EQ(fixture.mounts.size(), 1u);
    EXPECT_EQ(fixture.mounts[0].path, fixture.folder.file("New Storage.tvc"));
    EXPECT_EQ(fixture.mounts[0].password, "correct horse");
    EXPECT_FALSE(fixture.mounts[0].readOnly);
    // The password leaves the model only after the mount has used it, as the recorded mount above
    // still carries it.
    EXPECT_EQ(model->password(), "");
    EXPECT_EQ(model->verify(), "");
    EXPECT_EQ(eventTitles(fixture), std::vector<std::string>{"Storage creation completed"});
    EXPECT_EQ(fixture.events[0].body, "The encrypted storage was created successfully.");
    EXPECT_EQ(fixture.finished, 1);
    EXPECT_EQ(model->progress(), 1.0);
    EXPECT_EQ(model->creationControl(), nullptr);
}

TEST(NewStorageCreationFlow, AnExistingFileAsksForAnotherName) {
    RecordingNewStorage fixture;
    // The script throws this after reporting its fractions and beginning publication, so the
    // refusal arrives late, as the last act of the creation.
    fixture.creationFailure = std::make_exception_ptr(PlatformError::posix(EEXIST));
    auto model = fixture.readyContainer();
    model->create();
    ASSERT_TRUE(RecordingNewStorage::waitUntilIdle(*model));
    EXPECT_TRUE(model->needsAnotherName());
    EXPECT_EQ(model->errorMessage(),
              "A file with this name already exists. Choose another name, then click Create again.");
    EXPECT_FALSE(model->canCreate());
    // Keeping the password lets the user retry with only a new name; canCreate() below turns true
    // again without it being retyped.
    EXPECT_EQ(model->password(), "correct horse");
    EXPECT_EQ(eventTitles(fixture), std::vector<std::string>{"Storage creation failed"});
    EXPECT_EQ(fixture.finished, 0);

    // The panel is offered a numbered variant of the refused name in the same folder: "New
    // Storage.tvc" becomes "New Storage 2.tvc".
    QCoro::waitFor(model->chooseDestination());
    ASSERT_EQ(fixture.panels->requests.size(), 1u);
    EXPECT_EQ(fixture.panels->requests[0].fileName, "New Storage 2.tvc");
    EXPECT_EQ(fixture.panels->requests[0].folder, fixture.folder.path());
    // Setting a different destination is what lifts the block; the panel request alone is not
    // relied on for that.
    model->setDestination(StorageURL::fileURL(fixture.folder.file("Other.tvc")));
    EXPECT_FALSE(model->needsAnotherName());
    EXPECT_TRUE(model->canCreate());
}

TEST(NewStorageCreationFlow, FollowUpFailuresAfterTheFileExists) {
    // One scripted outcome of the steps that follow a successful creation. A null failure means
    // that step succeeds.
    struct Row {
        const char* name;
        bool library;
        std::exception_ptr libraryFailure;
        std::exception_ptr mountFailure;
        std::string title;
        std::optional<std::string> message;
        int finished;
    };
    // The first row reuses the error code of a name collision, but from the mount: the file was
    // already created, so asking for another name would be wrong. In the second row both steps
    // fail, and the message is exactly the EBUSY text of the mount, with nothing of the library's
    // EACCES.
    const std::vector<Row> rows = {
        {"EEXIST from the mount", false, nullptr, std::make_exception_ptr(PlatformError::posix(EEXIST)),
         "Storage creation did not finish", PlatformError::posix(EEXIST).description(), 0},
        {"library then mount failure", true, std::make_exception_ptr(PlatformError::posix(EACCES)),
         std::make_exception_ptr(PlatformError::posix(EBUSY)), "Storage creation did not finish",
         PlatformError::posix(EBUSY).description(), 0},
    };
    for (const Row& row : rows) {
        RecordingNewStorage fixture;
        fixture.libraryFailure = row.libraryFailure;
        fixture.mountFailure = row.mountFailure;
        auto model = fixture.readyContainer();
        model->setAddToSavedStorages(row.library);
        model->setMountAfterCreating(true);
        model->create();
        // A fatal failure here leaves the whole test, so later rows do not run; the row name tells
        // which case stopped it.
        ASSERT_TRUE(RecordingNewStorage::waitUntilIdle(*model)) << row.name;
        EXPECT_FALSE(model->needsAnotherName()) << row.name;
        EXPECT_EQ(model->errorMessage(), row.message) << row.name;
        EXPECT_EQ(eventTitles(fixture), std::vector<std::string>{row.title}) << row.name;
        EXPECT_EQ(fixture.finished, row.finished) << row.name;
        // A failed mount keeps the password, unlike a library failure alone, which clears it.
        EXPECT_EQ(model->password(), "correct horse") << row.name;
    }
}

TEST(NewStorageCreationFlow, ALibraryFailureAloneIsAWarning) {
    RecordingNewStorage fixture;
    fixture.libraryFailure = std::make_exception_ptr(PlatformError::posix(EACCES));
    auto model = fixture.readyContainer();
    model->setAddToSavedStorages(true);
    model->create();
    ASSERT_TRUE(RecordingNewStorage::waitUntilIdle(*model));
    // The message joins a fixed sentence with the system error's own description, so both the
    // success and the cause stay visible.
    EXPECT_EQ(model->errorMessage(), "The storage was created, but it could not be added to Saved Storages. " +
                                         PlatformError::posix(EACCES).description());
    EXPECT_EQ(eventTitles(fixture), std::vector<std::string>{"Storage creation completed with a warning"});
    // The finish callback is held back even though the storage exists, which leaves the warning on
    // show.
    EXPECT_EQ(fixture.finished, 0);
    EXPECT_EQ(model->password(), "");
}

TEST(NewStorageCreationFlow, CancellingBeforePublicationClosesQuietly) {
    RecordingNewStorage fixture;
    // The worker reads this flag when it starts, so it has to be set before create().
    fixture.holdCreation = true;
    auto model = fixture.readyContainer();
    model->create();
    // Waiting for the worker to enter the hold pins the order: creation is under way, but no
    // progress is reported and publication has not begun.
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return fixture.hold.entered() == 1; }));
    model->cancel();
    EXPECT_TRUE(model->isCancelling());
    // Releasing only after cancel() means the script's calls on the control all come after the
    // request. Without the release the worker would stay blocked and the model would never become
    // idle.
    fixture.hold.release();
    ASSERT_TRUE(RecordingNewStorage::waitUntilIdle(*model));
    EXPECT_TRUE(fixture.events.empty());
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    EXPECT_EQ(fixture.finished, 1);
    EXPECT_EQ(model->password(), "");
}

TEST(NewStorageCreationFlow, PublicationRefusedOnSMBShowsTheWritePolicyText) {
    RecordingNewStorage fixture;
    // The error thrown by the creation is not the one shown: the model words it with the text of
    // the SMB write policy.
    fixture.creationFailure = std::make_exception_ptr(
        StorageCreationPublicationError(StorageCreationPublicationError::Kind::smbCreationDisabled));
    auto model = fixture.readyContainer();
    model->create();
    ASSERT_TRUE(RecordingNewStorage::waitUntilIdle(*model));
    EXPECT_EQ(model->errorMessage(), SMBAccessPolicyError(SMBAccessPolicyError::Kind::writesDisabled).description());
    EXPECT_EQ(eventTitles(fixture), std::vector<std::string>{"Storage creation failed"});
}

TEST(NewStorageCreationFlow, ANativeFileSystemScalesTheEnginesShare) {
    RecordingNewStorage fixture;
    fixture.fractions.clear();
    // Replaces the three default steps with 500 quick ones, from 0.002 up to 1.0, to see that the
    // last one still reaches the bar.
    for (int i = 1; i <= 500; ++i) fixture.fractions.push_back(i / 500.0);
    auto model = fixture.readyContainer();
    model->setFileSystem(TVCNativeFileSystem::apfs);
    ASSERT_EQ(model->sizeValidationMessage(), std::nullopt);
    model->create();
    ASSERT_TRUE(RecordingNewStorage::waitUntilIdle(*model));
    // The checks below index the last two entries, so fewer than two must stop the test.
    ASSERT_GE(fixture.progressSeen.size(), 2u);
    EXPECT_EQ(fixture.progressSeen.back(), 1.0);
    // With a file system chosen, the engine's progress is scaled by 0.9: a fraction of 0.5 shows
    // as 0.45. Only the final entry may pass 0.9.
    for (std::size_t i = 0; i + 1 < fixture.progressSeen.size(); ++i) EXPECT_LE(fixture.progressSeen[i], 0.9);
    // The engine's last fraction shows before the jump.
    EXPECT_EQ(fixture.progressSeen[fixture.progressSeen.size() - 2], 1.0 * 0.9);
    EXPECT_EQ(fixture.creations[0].fileSystem, TVCNativeFileSystem::apfs);
}

TEST(NewStorageCreationFlow, AnArchiveIsPassedNoSizeAndNoFileSystem) {
    RecordingNewStorage fixture;
    auto model = fixture.readyContainer();
    // The file system is chosen while the model is still a container, and the size is set after
    // the switch to an archive. Neither may leak into the call: 99 MB arrives as 0 bytes and apfs
    // as automatic.
    model->setFileSystem(TVCNativeFileSystem::apfs);
    model->setStorageType(StorageCreationType::archive);
    model->setSizeMB(99);
    model->setDestination(StorageURL::fileURL(fixture.folder.file("a.tva")));
    model->create();
    ASSERT_TRUE(RecordingNewStorage::waitUntilIdle(*model));
    ASSERT_EQ(fixture.creations.size(), 1u);
    EXPECT_EQ(fixture.creations[0].sizeInBytes, 0u);
    EXPECT_EQ(fixture.creations[0].fileSystem, TVCNativeFileSystem::automatic);
}

}  // namespace
}  // namespace tessarine
