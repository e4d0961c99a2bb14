// Restore on launch over a FakeSystem: the outcome of each kind of record
// (kept or dropped, counted or not, its log line), the snapshot written back
// and the one notification.

#include <gtest/gtest.h>

#include <thread>

#include "app/runtime/mount_texts.h"
#include "app/volumes/keychain_services.h"
#include "base/errors/platform_error.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "engine/session/storage_session.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/local_mount_route_fixture.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/platform/keychain/keychain_test_support.h"
#include "tests/support/secret_service_keychain.h"

namespace tessarine {
namespace {

using testing::FakeManager;
using testing::logLines;
using Record = MountedStorageRestoreRecord;

// The password identifier is random on each call, so records for the same path can still be told
// apart in the password lookups and in the list written back.
Record restoreLocal(const std::string& path, bool readOnly = false) {
    Record record;
    record.kind = Record::Kind::local;
    record.passwordIdentifier = randomUuid();
    record.readOnly = readOnly;
    record.localPath = path;
    return record;
}

// Without a locator the record is still of the cloud kind but names nothing to mount. With one,
// the account ID decides whether the fake's account check lets the record through.
Record restoreCloud(const std::string& accountID, bool withLocator = true) {
    Record record;
    record.kind = Record::Kind::cloud;
    record.passwordIdentifier = randomUuid();
    record.readOnly = false;
    if (withLocator) record.cloudLocator = RestoreCloudLocator{"dropbox", accountID, "file-1", "Cloud Vault", 4096, {}};
    record.cloudItemIdentifier = "item-7";
    return record;
}

// Gives the arguments of the first matching call, not the last. A member that was never called
// gives an empty list, so back() may be used on the result only where a call with arguments is
// certain.
std::vector<std::string> restoreArguments(const testing::FakeSystem& fake, const std::string& member) {
    for (const testing::FakeCall& call : fake.calls()) {
        if (call.member == member) return call.arguments;
    }
    return {};
}

// Returns when the restore coroutine has ended, so the written snapshot, the log and the events
// can be checked at once without pumping.
void runRestore(VolumeManager& manager) {
    QCoro::Task<> restoring = manager.restoreOnLaunch();
    QCoro::waitFor(std::move(restoring));
}

// Every row of the outcome table in one snapshot, in stored order.
TEST(RestoreOnLaunch, EachRecordMeetsItsOutcomeAndTheKeptOnesAreWrittenBackInOrder) {
    FakeManager fixture;
    testing::FakeSystem& fake = fixture.fake;
    VolumeManager& manager = *fixture.manager;

    // Already mounted by the user: the local mount refuses it.
    const MountedVolume userMounted = testing::mountedVolume("Mine", "/srv/restore/Mine.tvc", "/media/u/Mine");
    manager.appendVolume(userMounted);

    const Record orphaned = restoreLocal("/srv/restore/Orphan.tvc");
    const Record forgotten = restoreLocal("/srv/restore/Forgotten.tvc");
    Record pathless = restoreLocal("/srv/restore/none.tvc");
    pathless.localPath.reset();
    const Record locatorless = restoreCloud("acct", false);
    const Record loggedOut = restoreCloud("other-account");
    const Record cloudRestored = restoreCloud("acct");
    const Record cloudFailed = restoreCloud("acct");
    const Record alreadyMounted = restoreLocal("/srv/restore/Mine.tvc");
    // Of these eight records, forgotten, pathless, locatorless and cloudRestored are dropped. The
    // other four, orphaned, loggedOut, cloudFailed and alreadyMounted, stay for a later launch.
    const std::vector<Record> snapshot = {orphaned,  forgotten,     pathless,    locatorless,
                                          loggedOut, cloudRestored, cloudFailed, alreadyMounted};
    fake.loadRestoreSnapshot.pushValue(snapshot);

    // The earlier process left the first storage busy.
    manager.noteOrphanedStorageIdentity(orphaned.passwordIdentifier);

    // The orphaned record would get a password here too, so it is held back by the noted identity
    // and not by a missing password.
    fake.savedPassword.setDefault([&](Uuid identity) -> std::optional<std::string> {
        if (identity == forgotten.passwordIdentifier) return std::nullopt;
        return std::string("saved secret");
    });
    fake.cloudAccountMatches.setDefault([](CloudObjectLocator locator) { return locator.accountID == "acct"; });
    // The pushed answers are used in order: the first cloud mount returns a volume, the second
    // throws the timeout. This matches cloudRestored and cloudFailed only as long as they keep
    // that order in the snapshot.
    fake.mountCloudObject.pushValue(testing::mountedVolume("Cloud Vault", "Dropbox/Cloud Vault", "/media/u/Cloud"));
    fake.mountCloudObject.pushError(MountError::cloudMountTimedOut("Cloud Vault", 60));

    runRestore(manager);

    // The orphaned storage's password is never read.
    for (const testing::FakeCall& call : fake.calls()) {
        if (call.member == "savedPassword") {
            EXPECT_NE(call.arguments, std::vector<std::string>{orphaned.passwordIdentifier.text()});
        }
    }
    // Eight records less the orphaned one make seven lookups. The pathless and locatorless records
    // are among them: their password is read although they cannot be mounted.
    EXPECT_EQ(fake.count("savedPassword"), snapshot.size() - 1);
    // Only the two cloud records with a locator and a matching account reach the mount.
    EXPECT_EQ(fake.count("cloudAccountMatches"), 3u);
    // Three cloud records carry a locator, and the one for other-account stops at the account
    // check, which leaves two mounts.
    EXPECT_EQ(fake.count("mountCloudObject"), 2u);
    // These are the arguments of the first of the two mounts; the second has the same ones,
    // because the two records differ only in their password identifiers.
    EXPECT_EQ(restoreArguments(fake, "mountCloudObject"),
              (std::vector<std::string>{"dropbox/acct/file-1", "saved secret", "item-7", "false"}));

    // The fake writes the list down as identifiers joined by commas in brackets. The records at
    // places 1, 5, 7 and 8 of the snapshot come back in that order.
    EXPECT_EQ(restoreArguments(fake, "replaceRestoreSnapshot"),
              std::vector<std::string>{
                  "[" + orphaned.passwordIdentifier.text() + "," + loggedOut.passwordIdentifier.text() + "," +
                  cloudFailed.passwordIdentifier.text() + "," + alreadyMounted.passwordIdentifier.text() + "]"});
    // Four lines for eight records: the orphaned, pathless, locatorless and logged-out ones leave
    // nothing in the log.
    const std::vector<std::string> expectedLines = {
        "could not restore encrypted storage because its saved password is unavailable",
        "restored cloud encrypted storage after clean disconnect",
        "could not restore encrypted storage: " + MountError::cloudMountTimedOut("Cloud Vault", 60).description(),
        "could not restore encrypted storage: " + MountError::alreadyMounted(userMounted).description(),
    };
    EXPECT_EQ(logLines(manager.log().toStdString()), expectedLines);

    // orphaned, forgotten, logged out, cloud failed, already mounted.
    ASSERT_EQ(fixture.events_.size(), 1u);
    EXPECT_EQ(fixture.events_[0].kind, ImportantNotificationEvent::Kind::restorationFailed);
    // One more than the four records kept, because the forgotten one is dropped and still counted.
    // The pathless and locatorless ones are dropped without being counted.
    EXPECT_EQ(fixture.events_[0].count, 5);
    // The notification comes after the write.
    EXPECT_EQ(fake.memberNames().back(), "replaceRestoreSnapshot");
}

TEST(RestoreOnLaunch, NothingToRestoreOrEverythingRestoredPostsNothing) {
    // No snapshot: nothing is written, logged or posted.
    {
        FakeManager fixture;
        runRestore(*fixture.manager);
        // The whole call list is compared, so even writing back an empty snapshot would fail here.
        EXPECT_EQ(fixture.fake.memberNames(), std::vector<std::string>{"loadRestoreSnapshot"});
        EXPECT_TRUE(fixture.manager->log().isEmpty());
        EXPECT_TRUE(fixture.events_.empty());
    }
    // Every record restored (a record without a path is dropped silently):
    // the empty list goes back, which deletes the snapshot; no notification.
    {
        FakeManager fixture;
        Record pathless = restoreLocal("/x.tvc");
        pathless.localPath.reset();
        fixture.fake.loadRestoreSnapshot.pushValue(std::vector<Record>{restoreCloud("acct"), pathless});
        // The pathless record gets a password as well, so its silent drop comes from the missing
        // path alone; without a password it would be logged and counted.
        fixture.fake.savedPassword.setDefaultValue(std::optional<std::string>("pw"));
        fixture.fake.cloudAccountMatches.setDefaultValue(true);
        runRestore(*fixture.manager);
        EXPECT_EQ(restoreArguments(fixture.fake, "replaceRestoreSnapshot"), std::vector<std::string>{"[]"});
        EXPECT_TRUE(fixture.events_.empty());
    }
}

TEST(RestoreOnLaunch, AFailedSnapshotWriteIsLoggedAndTheNotificationStillComes) {
    FakeManager fixture;
    const Record forgotten = restoreLocal("/srv/restore/F.tvc");
    fixture.fake.loadRestoreSnapshot.pushValue(std::vector<Record>{forgotten});
    // The write comes after the records have been gone through, so its error is the second log
    // line, and the count of the notification is still that of the records.
    fixture.fake.replaceRestoreSnapshot.pushError(PlatformError::posix(EIO));
    runRestore(*fixture.manager);
    const std::vector<std::string> expectedLines = {
        "could not restore encrypted storage because its saved password is unavailable",
        "could not update the restore-on-launch snapshot: " + describeError(PlatformError::posix(EIO)),
    };
    EXPECT_EQ(logLines(fixture.manager->log().toStdString()), expectedLines);
    ASSERT_EQ(fixture.events_.size(), 1u);
    EXPECT_EQ(fixture.events_[0].count, 1);
}

// The local route gets the record's path and read-only flag, the saved
// password and reveal off, although the setting (absent: true) asks for it.
TEST(RestoreOnLaunch, ALocalRecordMountsWithItsFlagAndIsNeverRevealed) {
    // The container is created in /dev/shm, which Linux keeps in memory, so its 20 MiB need not go
    // to a disk.
    testing::VolumeTestFolder folder("/dev/shm");
    const std::string path = folder.path() + "/Restored.tvc";
    std::string failure;
    // The exception is caught inside the thread, since one that left the thread function would end
    // the whole process. Its text is handed over in `failure`, which needs no lock because it is
    // read after the join.
    std::thread([&] {
        try {
            StorageSession::create(path, "saved secret", 20u << 20, nullptr, false, nullptr)->close();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }).join();
    ASSERT_TRUE(failure.empty()) << failure;

    FakeManager fixture;
    testing::FakeSystem& fake = fixture.fake;
    fake.bindEngine();
    fake.isSMBSource.setDefaultValue(false);
    fake.securityScopedAccess.setDefault(
        [](StorageURL url, bool) { return std::make_shared<SecurityScopedURLAccess>(SecurityScopedURLAccess{url}); });
    fake.mountPathResource.setDefaultValue(StorageURL::fileURL("/media/u/Restored"));
    // Read-only is set here against the default of restoreLocal, so the flag found on the mounted
    // volume must come from the record.
    fake.loadRestoreSnapshot.pushValue(std::vector<Record>{restoreLocal(path, true)});
    fake.savedPassword.setDefaultValue(std::optional<std::string>("saved secret"));

    runRestore(*fixture.manager);

    // Only the last line is compared, which leaves room for lines that the mount itself may log
    // before it.
    EXPECT_EQ(logLines(fixture.manager->log().toStdString()).back(),
              "restored local encrypted storage after clean disconnect");
    ASSERT_EQ(fixture.manager->volumes().size(), 1u);
    EXPECT_TRUE(fixture.manager->volumes()[0].readOnly);
    EXPECT_EQ(fixture.manager->volumes()[0].containerPath, path);
    EXPECT_EQ(fake.count("reveal"), 0u);
    EXPECT_EQ(restoreArguments(fake, "verifyPassword").back(), "true");
    EXPECT_EQ(restoreArguments(fake, "replaceRestoreSnapshot"), std::vector<std::string>{"[]"});
    EXPECT_TRUE(fixture.events_.empty());
}

// The live keychain members over a Secret Service of the test's own: a
// record whose password is not saved is dropped and counted, and the empty
// list that is left deletes the snapshot.
TEST(RestoreOnLaunch, WithTheSecretServiceAnUnsavedPasswordEmptiesAndDeletesTheSnapshot) {
    testing::TestSecretService secrets;
    // A skip reason leaves the test out, while a failure text makes it fail, so the skip has to be
    // looked at first.
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    testing::SecretServiceKeychain keychain(secrets);
    const auto& items = keychain.items();

    const Record unsaved = restoreLocal("/srv/restore/Unsaved.tvc");
    std::thread([&] {
        RestoreSnapshotStore::replace({unsaved});
        // A password under another random identifier keeps the store from being empty: the
        // record's lookup has to miss by its identifier, and this item must survive the deletion
        // of the snapshot.
        SavedPasswordStore::save("another storage's", randomUuid(), "Other", "/srv/other.tvc");
    }).join();
    // Shows that the snapshot item exists beforehand, so that the 0 further down means a deletion
    // and not a snapshot that was never written.
    ASSERT_EQ(items->count(kRestoreOnLaunchService), 1);

    // The manager's own members, not the fake's.
    testing::FakeSystem fake;
    // The neighbours are left as they are by default, unlike in FakeManager, so the snapshot and
    // the passwords go through the real stores.
    VolumeManager::Environment managerEnvironment;
    managerEnvironment.clock = &fake.clock;
    testing::VolumeTestFolder folder;
    managerEnvironment.defaults.emplace(std::filesystem::path(folder.path()) / "defaults.json");
    std::vector<ImportantNotificationEvent> events;
    // `events` is declared before the manager, because the callback holds a reference to it and
    // must not outlive it.
    VolumeManager manager(
        fake.system(), [&](const ImportantNotificationEvent& event) { events.push_back(event); },
        std::move(managerEnvironment));
    runRestore(manager);

    EXPECT_EQ(
        logLines(manager.log().toStdString()),
        std::vector<std::string>{"could not restore encrypted storage because its saved password is unavailable"});
    // The missing password ends the attempt before access to the container file is asked for.
    EXPECT_EQ(fake.count("sourceAccess"), 0u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].count, 1);
    EXPECT_EQ(items->count(kRestoreOnLaunchService), 0);
    EXPECT_EQ(items->count(kSavedPasswordService), 1);
    const std::string tool = testing::findProgram("secret-tool");
    // A second look at the service from outside this process, made only where the tool is
    // installed. Empty output means that the search found no snapshot item.
    if (!tool.empty()) {
        std::string found;
        testing::runWithEnvironment({tool, "search", "--all", "service", std::string(kRestoreOnLaunchService)},
                                    secrets.environment(), "", &found);
        EXPECT_EQ(found, "");
    }
}

}  // namespace
}  // namespace tessarine
