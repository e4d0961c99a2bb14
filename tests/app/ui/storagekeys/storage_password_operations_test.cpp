/*
 * Runs the password change and add operations over a fake manager, a recording engine and a
 * keychain in memory, then checks the error texts, the engine calls and the saved-password records
 * left behind. A typical test writes a file, starts a hook and hands its task to a helper that
 * waits for the end and confirms that no mount reservation or operation count remains. Saved
 * passwords are keyed by the file's fingerprint, so tests take it before and after an operation to
 * follow the record. The last two suites cover notification posting and the checks on a chosen
 * file.
 */
#include "app/ui/storagekeys/storage_password_operations.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/runtime/error_texts.h"
#include "app/settings/important_notification_center.h"
#include "app/ui/storagekeys/live_storage_password_hooks.h"
#include "app/volumes/container_password_change_error.h"
#include "app/volumes/smb_write_policy.h"
#include "app/volumes/storage_key_file_selection.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "tests/app/ui/storagekeys/recording_password_engine.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/scripted_notification_hooks.h"

namespace tessarine {
namespace {

using testing::RecordingPasswordEngine;
using ChangeError = ContainerPasswordChangeError;
using KeyFiles = ChangeStoragePasswordModel::KeyFiles;

// Returns the path so that a call can stand directly inside change() or add(). An existing file is
// overwritten, and a failed open or write is not reported here.
std::string writeStorageFile(const std::string& path, const std::string& bytes = std::string(8192, 'c')) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anyone reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Lists descriptor numbers, not what they point to. The directory iterator's own descriptor is in
// the list too; two snapshots still compare equal when nothing leaked, because the kernel hands
// out the lowest free number each time.
std::vector<std::string> openDescriptors() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to make two snapshots comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// The default operations over a manager of fakes, a recording engine and
// keychain items in memory.
class StoragePasswordOperationsTest : public ::testing::Test {
protected:
    // Works only because items_ is declared before keychain_: members are initialised in
    // declaration order, whatever the order written here.
    StoragePasswordOperationsTest() : keychain_(items_) {}

    // Builds new hooks on each call, but always over the same manager and engine, so calls
    // recorded by one operation are still there for the next.
    std::shared_ptr<ChangeStoragePasswordModel::Hooks> hooks() {
        return std::make_shared<LiveStoragePasswordHooks>(*manager_.manager, engine_.engine());
    }
    VolumeManager& manager() { return *manager_.manager; }
    std::string file(const std::string& name) { return manager_.folder.path() + "/" + name; }

    // Runs one hook to its end; answers its error, none on success.
    std::exception_ptr change(const std::string& path, std::string current = "old-pass",
                              std::string added = "new-pass") {
        return outcome(hooks()->changePassword(StorageURL::fileURL(path), current, added));
    }
    // Uses a longer new password than change() and a fresh token that is never cancelled.
    std::exception_ptr add(const std::string& path) {
        return outcome(
            hooks()->addPassword(StorageURL::fileURL(path), "old-pass", "new-password", {}, {},
                                 std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt)));
    }
    // Checks the cleanup after success and failure alike. A test that holds a mounting entry of
    // its own must call testing::failureOf directly, since the first expectation here would fail.
    std::exception_ptr outcome(QCoro::Task<> task) {
        const std::exception_ptr failure = testing::failureOf(std::move(task));
        EXPECT_TRUE(manager().mounting().empty());
        EXPECT_EQ(StorageOperationScope::activeStorageOperations, 0);
        return failure;
    }
    // Success gives an empty string, so comparing with a message also fails when an expected error
    // did not occur. Something thrown that is not a std::exception would escape from here.
    static std::string text(const std::exception_ptr& failure) {
        if (!failure) return "";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            return userFacingErrorText(error);
        }
    }
    void mountAt(const std::string& containerPath) {
        manager().appendVolume(testing::mountedVolume("Storage", containerPath, "/media/test/Storage"));
    }
    // Reads the file anew on each call. The old identifier must therefore be taken before an
    // operation rewrites the file.
    Uuid fingerprint(const std::string& path) { return StorageFileFingerprint(path).identifier(); }

    std::shared_ptr<MemoryKeychainItems> items_ = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue keychain_;
    testing::FakeManager manager_;
    RecordingPasswordEngine engine_;
};

TEST_F(StoragePasswordOperationsTest, AMountedStorageIsRefusedBeforeAnyOtherCheck) {
    const std::string archive = writeStorageFile(file("mounted.tva"));
    const std::string linked = file("linked.tvc");
    const std::string original = writeStorageFile(file("original.tvc"));
    // A hard link gives one file two names, so comparing paths alone could not connect
    // original.tvc with the mounted linked.tvc.
    ASSERT_EQ(::link(original.c_str(), linked.c_str()), 0);
    mountAt(archive);
    mountAt(linked);
    const std::string mountedText = "Close the storage before changing its password.";
    // The add to an archive would fail its extension check: the mount comes first.
    EXPECT_EQ(text(add(archive)), mountedText);
    EXPECT_EQ(text(change(archive)), mountedText);
    // The same file through a hard link, and through a path with a detour.
    EXPECT_EQ(text(change(original)), mountedText);
    // This test creates no folder named sub, so the system could not resolve this path as written;
    // the match needs the path to be normalised first.
    EXPECT_EQ(text(add(manager_.folder.path() + "/./sub/../original.tvc")), mountedText);
    EXPECT_TRUE(engine_.calls.empty());
}

TEST_F(StoragePasswordOperationsTest, ALiveSourceClaimOfTheSameFileRefusesAndAReservationIsRespected) {
    const std::string original = writeStorageFile(file("claimed.tvc"));
    const std::string other = file("other-name.tvc");
    ASSERT_EQ(::link(original.c_str(), other.c_str()), 0);
    struct stat status {};
    ASSERT_EQ(::stat(original.c_str(), &status), 0);
    manager().beginMounting(other, "other-name.tvc");
    // The claim is filed under the other name but carries the device and inode of the shared file.
    // Only these can link it to the original path.
    manager().setLocalSourceClaim(other, {uint64_t(status.st_dev), uint64_t(status.st_ino), 0, 0});
    // Bypasses outcome(), because the entry from beginMounting is still in place and would trip
    // its check for an empty mounting list.
    const std::exception_ptr failure =
        testing::failureOf(hooks()->changePassword(StorageURL::fileURL(original), "old-pass", "new-pass"));
    EXPECT_EQ(text(failure), "Close the storage before changing its password.");
    // The claim has to go before the next part; otherwise the same file would still be refused
    // with the mounted-storage text instead of reaching the reservation check.
    manager().finishMountAttempt(other);

    // Another operation holds the path itself.
    manager().beginMounting(original, "claimed.tvc");
    const std::exception_ptr reserved =
        testing::failureOf(hooks()->changePassword(StorageURL::fileURL(original), "old-pass", "new-pass"));
    ASSERT_TRUE(reserved);
    try {
        std::rethrow_exception(reserved);
    } catch (const MountError& error) {
        // A reservation of the same path gives a different error from a live claim: the operation
        // in progress is reported, not a storage to close.
        EXPECT_EQ(error.kind(), MountError::Kind::mountInProgress);
    }
    manager().endMounting(original);
    EXPECT_TRUE(engine_.calls.empty());
    // With both entries released the same file is accepted, which shows that the refusals came
    // from the entries and left nothing behind.
    EXPECT_FALSE(change(original));
}

TEST_F(StoragePasswordOperationsTest, OnlyAddsRequireTheContainerExtension) {
    // The extension check ignores case, so .TVC passes.
    EXPECT_FALSE(add(writeStorageFile(file("upper.TVC"))));
    EXPECT_TRUE(engine_.sawWritableDescriptor);
    const std::exception_ptr refused = add(writeStorageFile(file("archive.tva")));
    EXPECT_EQ(text(refused), "Select a Tessarine .tvc container or .tva archive.");
    EXPECT_FALSE(change(writeStorageFile(file("archive2.tva"))));
    // The refused add left no entry, so it ended before the engine. A change first asks for the
    // in-use mark with the file's path and only then changes the password; the add makes no such
    // query.
    EXPECT_EQ(engine_.calls,
              (std::vector<std::string>{"addPassword", "busiedName " + file("archive2.tva"), "changePassword"}));
}

TEST_F(StoragePasswordOperationsTest, AnInUseMarkRefusesAChangeWithItsHolder) {
    engine_.mark = "Office-PC";
    const std::exception_ptr failure = change(writeStorageFile(file("marked.tvc")));
    EXPECT_EQ(text(failure),
              "The storage is marked as in use by Office-PC. Close the storage in the application or on the computer "
              "that is using it, then try again.");
    // The single call is the query for the mark. The password change itself is never reached.
    EXPECT_EQ(engine_.calls.size(), 1u);
}

TEST_F(StoragePasswordOperationsTest, AWrongPasswordLeavesTheSavedPasswordAlone) {
    const std::string path = writeStorageFile(file("wrong.tvc"));
    SavedPasswordStore::save("saved-pass", fingerprint(path), "wrong.tvc", path);
    // The engine can report a wrong password in two forms, a StorageError or a sector failure.
    // Both must end in the same text for the user.
    for (const std::exception_ptr& answer : {std::make_exception_ptr(StorageError::invalidPassword()),
                                             std::make_exception_ptr(TVCSectorFailure(TVMTVCResult{2, 14}))}) {
        engine_.failure = answer;
        EXPECT_EQ(text(change(path)), "The current password is incorrect.");
    }
    const std::optional<SecretText> kept = SavedPasswordStore::password(fingerprint(path));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->view(), "saved-pass");
    // Together with the unchanged value, a count of one shows that no second record was written
    // under another fingerprint.
    EXPECT_EQ(items_->count(SavedPasswordStore::service), 1);
}

TEST_F(StoragePasswordOperationsTest, TheSavedPasswordMovesToTheNewFingerprint) {
    struct Case {
        bool adding;
        std::string expected;
    };
    // A change stores the new password in the record, while an add carries the previously saved
    // one over unchanged.
    for (const Case& c : {Case{false, "new-pass"}, Case{true, "saved-pass"}}) {
        // Clears the record of the previous round, so that the exact comparison of accounts below
        // sees this round's only.
        items_->storage.clear();
        const std::string path = writeStorageFile(file(c.adding ? "added.tvc" : "changed.tvc"));
        const Uuid before = fingerprint(path);
        SavedPasswordStore::save("saved-pass", before, "x", path);
        const std::exception_ptr failure = c.adding ? add(path) : change(path);
        ASSERT_FALSE(failure) << text(failure);
        const Uuid after = fingerprint(path);
        // The recording engine has to alter the file for this test to mean anything: with equal
        // fingerprints a moved record and an untouched one would look the same.
        ASSERT_FALSE(after == before);
        // Comparing the whole list proves both halves of the move: the new account exists and the
        // old one is gone.
        ASSERT_EQ(items_->accounts(SavedPasswordStore::service), std::vector<std::string>{after.text()});
        const std::optional<SecretText> moved = SavedPasswordStore::password(after);
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->view(), c.expected);
        const std::vector<SavedPasswordEntry> listed = SavedPasswordStore::loadAll();
        ASSERT_EQ(listed.size(), 1u);
        // The record was saved under the name "x", so the move takes the display name from the
        // file instead of copying the old one.
        EXPECT_EQ(listed[0].displayName, c.adding ? "added.tvc" : "changed.tvc");
        EXPECT_EQ(listed[0].sourceDescription, path);
    }
    // Without a saved password nothing is written.
    items_->storage.clear();
    ASSERT_FALSE(change(writeStorageFile(file("unsaved.tvc"))));
    EXPECT_EQ(items_->count(SavedPasswordStore::service), 0);
}

TEST_F(StoragePasswordOperationsTest, AFailedMoveForgetsTheOldRecordAndSaysSo) {
    const std::string path = writeStorageFile(file("unwritable.tvc"));
    SavedPasswordStore::save("saved-pass", fingerprint(path), "x", path);
    // Set only after the record was stored, since the setup needs a working write. Removal still
    // works with this flag, as the zero count below shows.
    items_->failWrites = true;
    const std::exception_ptr changed = change(path);
    EXPECT_EQ(text(changed),
              "The password was changed, but the saved password could not be updated. Open the storage with the new "
              "password and save it again if desired.");
    EXPECT_EQ(items_->count(SavedPasswordStore::service), 0);
    // The engine had already changed the password when the keychain write failed, so the error
    // reports a finished change and not a failed one.
    EXPECT_EQ(engine_.calls.back(), "changePassword");

    items_->failWrites = false;
    // The first operation rewrote the file, so the fingerprint is taken again; a record under the
    // earlier one would not be found by the add.
    SavedPasswordStore::save("saved-pass", fingerprint(path), "x", path);
    items_->failWrites = true;
    const std::exception_ptr added = add(path);
    ASSERT_TRUE(added);
    try {
        std::rethrow_exception(added);
    } catch (const ChangeError& error) {
        // An add has its own error kind, separate from the one for a change, because the old
        // password has not been replaced.
        EXPECT_EQ(error.kind(), ChangeError::Kind::passwordAddedButSavedPasswordNotUpdated);
    }
    EXPECT_EQ(items_->count(SavedPasswordStore::service), 0);
}

TEST_F(StoragePasswordOperationsTest, HiddenAddsLayTheCredentialsOutInOrderAndCloseEveryKeyFile) {
    const std::string path = writeStorageFile(file("hidden.tvc"));
    const std::string keyPath = writeStorageFile(file("key.bin"), "key file bytes");
    std::optional<TVCKeyFileCapability> made;
    // The capability is made on a worker thread. The join guarantees that `made` is written before
    // it is read below.
    std::thread([&] { made = StorageKeyFileSelection::make(keyPath).capability; }).join();
    ASSERT_TRUE(made);
    const TVCKeyFileCapability key = *made;
    std::vector<StorageHiddenCredential> protecting;
    for (int i = 0; i < 256; ++i) {
        // Every 64th credential carries the key file: 0, 64, 128 and 192, four of the 256. The
        // others have none, so a shifted index would show in the counts.
        protecting.push_back({"protected-" + std::to_string(i), i % 64 == 0 ? KeyFiles{key} : KeyFiles{}, {}});
    }
    // The same key file is given twice on purpose: the engine must see two entries, with no
    // merging of duplicates.
    const StorageHiddenCredential hidden{"hidden-pass", {key, key}, {}};
    // Taken after the capability exists, so that anything it keeps open appears in both snapshots
    // and only descriptors left by the operation make a difference.
    const std::vector<std::string> descriptorsBefore = openDescriptors();
    const auto token = std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt);
    ASSERT_FALSE(outcome(hooks()->addHiddenPassword(StorageURL::fileURL(path), "main-pass", "new-password", {key}, {},
                                                    hidden, protecting, token)));
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    // 256 protected credentials plus the current, hidden and new ones make 259. The protected ones
    // therefore start at index 3.
    ASSERT_EQ(engine_.credentialPasswords.size(), 259u);
    EXPECT_EQ(engine_.credentialPasswords[0], "main-pass");
    EXPECT_EQ(engine_.credentialPasswords[1], "hidden-pass");
    EXPECT_EQ(engine_.credentialPasswords[2], "new-password");
    for (int i = 0; i < 256; ++i) EXPECT_EQ(engine_.credentialPasswords[3 + i], "protected-" + std::to_string(i));
    EXPECT_EQ(engine_.keyFileCounts[0], 1u);
    EXPECT_EQ(engine_.keyFileCounts[1], 2u);
    EXPECT_EQ(engine_.keyFileCounts[2], 0u);
    // Index 3 is protected-0, which has the key file, and index 4 is protected-1, which has none.
    EXPECT_EQ(engine_.keyFileCounts[3], 1u);
    EXPECT_EQ(engine_.keyFileCounts[4], 0u);

    // The protected credentials are passed in reverse, so the comparison below proves that the
    // caller's order is kept. There is no hidden credential here, and the new password moves up to
    // index 1.
    ASSERT_FALSE(outcome(hooks()->addProtectedMainPassword(StorageURL::fileURL(path), "main-pass", "new-password", {},
                                                           {key}, {protecting[1], protecting[0]}, token)));
    // The engine keeps the layout of the latest call only, so four entries are expected and not
    // 263.
    EXPECT_EQ(engine_.credentialPasswords,
              (std::vector<std::string>{"main-pass", "new-password", "protected-1", "protected-0"}));
    EXPECT_EQ(engine_.calls, (std::vector<std::string>{"addHiddenPassword", "addMainPassword"}));
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(StoragePasswordOperationsTest, ACancelledTokenEndsTheAddWithTheCancellationError) {
    const std::string path = writeStorageFile(file("cancelled.tvc"));
    const auto token = std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt);
    // Cancelled before the hook starts, so the result does not depend on timing.
    token->cancel();
    const std::exception_ptr failure =
        outcome(hooks()->addPassword(StorageURL::fileURL(path), "old-pass", "new-password", {}, {}, token));
    ASSERT_TRUE(failure);
    // The original exception type must survive, so that callers can tell a cancellation from a
    // failure.
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
}

TEST_F(StoragePasswordOperationsTest, NoPasswordOperationRunsWhileTheSMBSettingChanges) {
    const std::string path = writeStorageFile(file("smb-wait.tvc"));
    StorageOperationScope::smbSettingChangeInProgress = true;
    const std::exception_ptr failure = change(path);
    // The flag is static and outlives the fixture. It is cleared before the checks, as otherwise
    // later operations in this process would be refused too.
    StorageOperationScope::smbSettingChangeInProgress = false;
    EXPECT_EQ(text(failure), "Wait for the current storage operation to finish, then change the SMB setting again.");
    EXPECT_TRUE(engine_.calls.empty());
}

TEST(StoragePasswordNotifier, PostsToTheNotificationCentreAndReturnsAtOnce) {
    // Declared before the center, as is the timer: the hooks hold references to both, and locals
    // are destroyed in reverse order.
    std::vector<ImportantNotificationMessage> delivered;
    QTimer permission;
    permission.setSingleShot(true);
    testing::ScriptedNotificationHooks centerHooks;
    centerHooks.isApplicationActive = [] { return false; };
    centerHooks.authorizationGranted = [&permission]() -> QCoro::Task<bool> {
        // A zero timeout fires only once the event loop runs, so starting the timer before the
        // co_await cannot lose the signal. It also forces the permission step to suspend.
        permission.start(0);
        co_await qCoro(&permission, &QTimer::timeout);
        co_return true;
    };
    centerHooks.deliver = [&delivered](ImportantNotificationMessage message) -> QCoro::Task<> {
        delivered.push_back(message);
        co_return;
    };
    // Any log line counts as a failure, so a problem swallowed by the center would still show.
    centerHooks.appendLog = [](const std::string& line) { ADD_FAILURE() << line; };
    ImportantNotificationCenter center(centerHooks.hooks());
    ImportantNotificationEvent event;
    event.kind = ImportantNotificationEvent::Kind::longOperationFinished;
    event.title = "Storage password changed";
    event.body = "The encrypted storage now uses the new password.";
    postImportantEvent(center)(event);
    // Nothing can have been delivered yet, because the permission step waits for an event loop
    // that has not run since the post.
    EXPECT_TRUE(delivered.empty());
    // Bounded to 100 rounds, so a lost notification fails the next check instead of hanging the
    // test.
    for (int i = 0; i < 100 && delivered.empty(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].title, event.title);
    EXPECT_EQ(delivered[0].body, event.body);
}

TEST(SavedStorageItemForLocalFile, RefusesCloudFoldersMissingFilesAndFolders) {
    ScopedKeychainValue keychain(std::make_shared<MemoryKeychainItems>());
    testing::VolumeTestFolder folder;
    const std::string cloud = folder.path() + "/home/Cloud Drive";
    const std::string elsewhere = folder.path() + "/other/Cloud Drive";
    std::filesystem::create_directories(cloud);
    std::filesystem::create_directories(elsewhere);
    const CloudSyncFolderTest inCloud = [&](const std::string& path) {
        // The added slash keeps a sibling such as "Cloud Drive 2" from matching by prefix. The
        // folder itself needs the separate equality.
        return path == cloud || path.starts_with(cloud + "/");
    };
    const std::string synced = writeStorageFile(cloud + "/a.tvc");
    const std::string local = writeStorageFile(elsewhere + "/a.tvc");
    const auto expectRefusal = [&](const std::string& path, const std::string& message) {
        try {
            savedStorageItem(StorageURL::fileURL(path), StorageCreationType::container, inCloud);
            ADD_FAILURE() << path << " was taken";
        } catch (const LocalizedError& error) {
            EXPECT_EQ(error.description(), message) << path;
        }
    };
    expectRefusal(synced, "Select a local storage file or a file on an SMB share to change its password.");
    // The cloud folder is also a folder, yet it gets the cloud text: that check comes before the
    // one on the kind of file.
    expectRefusal(cloud, "Select a local storage file or a file on an SMB share to change its password.");
    expectRefusal(folder.path() + "/missing.tvc", "The selected storage file could not be found.");
    expectRefusal(elsewhere, "Select a Tessarine .tvc container or .tva archive.");

    SavedPasswordStore::save("pw", StorageFileFingerprint(local).identifier(), "a.tvc", local);
    const std::string detour = folder.path() + "/other/../other/Cloud Drive/a.tvc";
    // The type is the caller's choice: archive is kept although the file ends in .tvc.
    const SavedStorageItem item = savedStorageItem(StorageURL::fileURL(detour), StorageCreationType::archive, inCloud);
    EXPECT_EQ(item.id, StorageFileFingerprint(local).identifier());
    // The URL stays as the caller gave it, detour included, while the last known path is the
    // resolved one.
    EXPECT_EQ(item.url, StorageURL::fileURL(detour));
    EXPECT_EQ(item.lastKnownPath, local);
    EXPECT_EQ(item.storageType, StorageCreationType::archive);
    EXPECT_TRUE(item.hasSavedPassword);
}

}  // namespace
}  // namespace tessarine
