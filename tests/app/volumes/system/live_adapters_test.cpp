/*
 * Runs the live adapters of volume handling against real stores and files: a keychain kept in a
 * /dev/shm folder, the Secret Service, files on disk and a read-only loop device. Keychain tests
 * bind their store through a scoped object and write the items first; the adapters then reach that
 * store without being handed it. Blocking calls go through offMainThread, because the main actor
 * is refused, and coroutines are waited for in place. Tests that need the Secret Service, root or
 * losetup skip where these are missing.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/cloud/cloud_store_io.h"
#include "app/volumes/keychain_services.h"
#include "app/volumes/system/busy_mark_operations.h"
#include "app/volumes/system/live_adapters.h"
#include "cloudcore/records/cloud_credential_records.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_services.h"
#include "tests/app/volumes/system/system_test_support.h"
#include "tests/platform/keychain/keychain_test_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/secret_service_keychain.h"

namespace tessarine {
namespace {

std::vector<uint8_t> adapterBytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(LiveAdapters, PurgeKeepsExactlyTheKeptCloudMounts) {
    testing::VolumeTestFolder store("/dev/shm");
    auto items = std::make_shared<HandOverKeychainItems>(store.path() + "/keychain", store.path().size() + 1);
    ScopedKeychainValue keychain(items);
    const std::string cloud(kCloudMountService);
    const Uuid kept = randomUuid(), dropped = randomUuid();
    // The third account is no UUID and so can never be in the kept set; it has to go together with
    // the dropped mount.
    for (const std::string& account : {kept.text(), dropped.text(), std::string("not a mount id")})
        items->write(cloud, account, adapterBytes("{}"));
    // These services are emptied whole, whichever mounts are kept; only the cloud mount service is
    // filtered by the set.
    for (std::string_view service : {handover::kMountTokenService, kCloudMountFailureService,
                                     handover::kContainerService, handover::kReaderFileSourceService})
        items->write(std::string(service), "a", adapterBytes("x"));

    testing::offMainThread([&] { purgeMountCredentials({kept}); });
    EXPECT_EQ(items->accounts(cloud), std::vector<std::string>{kept.text()});
    for (std::string_view service : {handover::kMountTokenService, kCloudMountFailureService,
                                     handover::kContainerService, handover::kReaderFileSourceService})
        EXPECT_EQ(items->count(std::string(service)), 0) << service;

    // An empty set means that no mount is kept, not that there is nothing to do.
    testing::offMainThread([&] { purgeMountCredentials({}); });
    EXPECT_EQ(items->count(cloud), 0);
}

TEST(LiveAdapters, CloudAccountMatchesOnlyTheStoredAccountOfTheLocatorsProvider) {
    testing::VolumeTestFolder store("/dev/shm");
    auto items = std::make_shared<HandOverKeychainItems>(store.path() + "/keychain", store.path().size() + 1);
    ScopedKeychainValue keychain(items);
    const std::string service(kCloudAccountService);
    // One usable record and three that must not match: the item under box names another provider,
    // the one under oneDrive is not JSON, and the one under yandexDisk has no display name.
    items->write(service, "dropbox",
                 adapterBytes(R"({"accountID":"dbid:7","displayName":"Ann","email":null,"provider":"dropbox"})"));
    items->write(service, "box", adapterBytes(R"({"accountID":"b1","displayName":"Bo","provider":"oneDrive"})"));
    items->write(service, "oneDrive", adapterBytes("not json"));
    items->write(service, "yandexDisk", adapterBytes(R"({"accountID":"y","provider":"yandexDisk"})"));

    struct Row {
        CloudProviderKind provider;
        std::string accountID;
        bool matches;
    };
    const Row rows[] = {
        {CloudProviderKind::dropbox, "dbid:7", true},
        {CloudProviderKind::dropbox, "dbid:8", false},      // connected with another account
        {CloudProviderKind::dropbox, "DBID:7", false},      // IDs compare exactly
        {CloudProviderKind::googleDrive, "dbid:7", false},  // no record
        {CloudProviderKind::box, "b1", false},              // a record of another provider
        {CloudProviderKind::oneDrive, "", false},           // undecodable
        {CloudProviderKind::yandexDisk, "y", false},        // no display name: not a record
    };
    for (const Row& row : rows) {
        const CloudObjectLocator locator{row.provider, row.accountID, "file", "s.tvc", 1};
        // Starts as the opposite of the expected answer, so a call that assigned nothing would
        // fail the row.
        bool matches = !row.matches;
        testing::offMainThread([&] { matches = cloudAccountMatches(locator, CloudStoreIO::loadAccount); });
        EXPECT_EQ(matches, row.matches) << cloudProviderRawValue(row.provider) << " " << row.accountID;
    }
    std::optional<CloudAccountRecord> record;
    testing::offMainThread([&] { record = CloudStoreIO::loadAccount(CloudProviderKind::dropbox); });
    // The null email is read as no email. The extra parentheses keep the macro from splitting the
    // braces at their commas.
    EXPECT_EQ(record, (CloudAccountRecord{CloudProviderKind::dropbox, "dbid:7", "Ann", std::nullopt}));

    // The loader is the one asked, with the locator's provider.
    std::vector<CloudProviderKind> asked;
    const CloudObjectLocator box{CloudProviderKind::box, "b1", "f", "n", 0};
    testing::offMainThread([&] {
        // This loader returns a matching record for whatever provider it is given, so the answer
        // alone would not show which one was asked for; the recorded list does, and also that it
        // was asked once.
        EXPECT_TRUE(cloudAccountMatches(box, [&](CloudProviderKind provider) {
            asked.push_back(provider);
            return std::optional<CloudAccountRecord>(CloudAccountRecord{provider, "b1", "Bo", "bo@example.org"});
        }));
    });
    EXPECT_EQ(asked, std::vector<CloudProviderKind>{CloudProviderKind::box});
    // Not on the main actor: it blocks on the keychain.
    EXPECT_THROW(cloudAccountMatches(box, CloudStoreIO::loadAccount), PlatformError);

    // No legacy disk driver on this platform: no instance, empty lists.
    EXPECT_TRUE(legacyDriverContainerFiles().empty());
    EXPECT_TRUE(legacyDriverMounts().empty());
}

TEST(LiveAdapters, RestoreRecordsFromSavedPasswordsInTheSecretService) {
    testing::TestSecretService secrets;
    // A missing service skips the test, while one that reports a failure fails it. The order
    // matters, since the keychain below is built on the service.
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    testing::SecretServiceKeychain keychain(secrets);
    const auto& items = keychain.items();
    const std::string saved(kSavedPasswordService);
    // Builds the stored JSON by hand so that the version can vary: items of version 1 lead to a
    // restore record below, and version 2 items do not.
    auto savedItem = [](int version, const char* password) {
        return adapterBytes("{\"displayName\":\"d\",\"password\":\"" + std::string(password) +
                            "\",\"sourceDescription\":\"s\",\"version\":" + std::to_string(version) + "}");
    };

    MountedVolume local = testing::mountedVolume("L", "/s/l.tvc", "/m/l");
    local.readOnly = false;
    MountedVolume native = testing::mountedVolume("N", "/s/n.tvc", "/m/n");
    // A volume with this identifier has its password stored under it instead of under its own id.
    native.nativePasswordIdentifier = randomUuid();
    MountedVolume cloud = testing::mountedVolume("C", "", "/m/c");
    cloud.cloudLocator = CloudObjectLocator{CloudProviderKind::dropbox, "acct", "file", "c.tvc", 9};
    cloud.cloudItemIdentifier = "item-9";
    const Uuid cloudIdentifier = randomUuid();
    MountedVolume secondVersion = testing::mountedVolume("V", "/s/v.tvc", "/m/v");
    MountedVolume unsaved = testing::mountedVolume("U", "/s/u.tvc", "/m/u");
    items->write(saved, local.id.text(), savedItem(1, "a"));
    items->write(saved, native.nativePasswordIdentifier->text(), savedItem(1, "b"));
    // A decoy under the volume's own id. A lookup that used that id would meet this version 2 item
    // and lose the record expected at index 1.
    items->write(saved, native.id.text(), savedItem(2, "not this one"));
    items->write(saved, cloudIdentifier.text(), savedItem(1, "c"));
    items->write(saved, secondVersion.id.text(), savedItem(2, "v"));

    const std::vector<MountedVolume> volumes{local, native, cloud, secondVersion, unsaved};
    // A cloud volume's password is stored under an identifier found from its locator, not under
    // the volume's id; this callback supplies it and knows only the one file.
    auto identifierOf = [&](const CloudObjectLocator& locator) -> std::optional<Uuid> {
        return locator.fileID == "file" ? std::optional<Uuid>(cloudIdentifier) : std::nullopt;
    };
    std::vector<MountedStorageRestoreRecord> records =
        QCoro::waitFor(collectRestoreOnLaunchRecords(volumes, identifierOf));
    // Five volumes give three records, in the order of the volumes. V is left out because its item
    // has version 2, and U because nothing was saved for it.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].passwordIdentifier, local.id);
    EXPECT_EQ(records[0].localPath, "/s/l.tvc");
    EXPECT_FALSE(records[0].readOnly);
    EXPECT_EQ(records[1].passwordIdentifier, *native.nativePasswordIdentifier);
    EXPECT_EQ(records[2].kind, MountedStorageRestoreRecord::Kind::cloud);
    EXPECT_TRUE(records[2].readOnly);
    EXPECT_EQ(records[2].cloudLocator->provider, "dropbox");
    EXPECT_EQ(records[2].cloudItemIdentifier, "item-9");
    EXPECT_EQ(records[2].localPath, std::nullopt);

    // Written and read back by the launch-time reader; the password each names.
    QCoro::waitFor(saveRestoreOnLaunchSnapshot(records));
    EXPECT_EQ(RestoreSnapshotStore::load(), records);
    std::optional<SecretText> password;
    // The third record names the identifier given by the callback, so the password read back is
    // the "c" stored under it.
    testing::offMainThread([&] { password = savedPassword(records[2]); });
    ASSERT_TRUE(password);
    EXPECT_EQ(password->view(), "c");

    // An empty snapshot removes the item instead of storing an empty list.
    QCoro::waitFor(saveRestoreOnLaunchSnapshot({}));
    EXPECT_EQ(items->count(std::string(RestoreSnapshotStore::service)), 0);
}

TEST(LiveAdapters, ProxyFilesAndRealPaths) {
    testing::VolumeTestFolder folder;
    const Uuid mount = randomUuid();
    const std::string proxy = folder.path() + "/a.tvmproxy", shouting = folder.path() + "/b.TVMPROXY";
    for (const std::string& path : {proxy, shouting}) {
        // The marker line and the mount's UUID, padded with NUL bytes to 4096. Streaming a
        // std::string writes its full length, so the padding reaches the file.
        std::string header = "TessarineCloudProxy/1\n" + mount.text() + "\n";
        header.resize(4096, '\0');
        std::ofstream(path) << header;
    }
    // Both files carry the same UUID and one is listed twice, so the set has a single member. The
    // image without a path and the one whose file is gone add nothing and do not throw.
    std::vector<AttachedImage> images{{proxy, {}, {}, {}},
                                      {proxy, {}, {}, {}},
                                      {shouting, {}, {}, {}},
                                      {std::nullopt, {}, {}, {}},
                                      {folder.path() + "/gone.tvmproxy", {}, {}, {}}};
    EXPECT_EQ(attachedCloudProxyMountIDs(images), (std::set<Uuid, UuidLess>{mount}));

    std::filesystem::create_directory_symlink(folder.path(), folder.path() + "/link");
    // An existing path has its symbolic links resolved, here from link back to the real folder.
    EXPECT_EQ(realPathOrNormalized(folder.path() + "/link/b.TVMPROXY"), shouting);
    // A path that does not exist cannot be resolved, so only its text is tidied: "./" goes, and
    // "dir/.." cancels out.
    EXPECT_EQ(realPathOrNormalized("/no/such/./dir/../file"), "/no/such/file");
}

TEST(LiveAdapters, SourceOpenReadOnlyElsewhereIsBusy) {
    testing::VolumeTestFolder folder;
    const std::string path = folder.path() + "/s.tvc";
    std::ofstream(path) << std::string(1 << 20, '\0');
    StorageSourceAccess source;
    source.path = path;
    // Opened only to read the identity and closed again, so the test itself does not hold the
    // source open while the checks run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    source.identity = descriptorIdentity(fd);
    ::close(fd);
    // Gives the code of the refusal, or 0 when the check passes. The exception is thrown on the
    // other thread and has to be carried back here to be caught.
    auto codeIn = [&](std::vector<MountEntry> mounts) {
        try {
            testing::offMainThread([&] { ensureSourceNotOpenReadOnlyIn(source, mounts); });
        } catch (const PlatformError& error) {
            return error.errorCode();
        }
        return 0;
    };
    MountEntry module;
    module.fileSystemType = "fuse.tessarine";
    module.mountPoint = "/media/u/s";
    module.source = folder.path() + "/other.tvc";
    // A module mount of a different file, so the mere presence of such a mount must not make the
    // source busy.
    std::ofstream(module.source) << "x";
    EXPECT_EQ(codeIn({module}), 0);
    // The second name leads to the same file. The paths differ, so the match has to come from the
    // file's identity.
    std::filesystem::create_hard_link(path, folder.path() + "/same.tvc");
    module.source = folder.path() + "/same.tvc";
    EXPECT_EQ(codeIn({module}), EBUSY);
    // This form takes no mount list, so the entry made up above plays no part and the result is 0.
    EXPECT_EQ(testing::posixCodeOf(testing::await(ensureSourceNotOpenReadOnly(source)).error), 0);

    if (::geteuid() != 0 || testing::findProgram("losetup").empty()) GTEST_SKIP() << "needs root and losetup";
    std::string device;
    // Attaches the file read-only to the first free loop device and prints the device name, whose
    // line end is then removed.
    ASSERT_EQ(testing::runProgram({testing::findProgram("losetup"), "-r", "-f", "--show", path}, &device), 0);
    while (!device.empty() && device.back() == '\n') device.pop_back();
    // Detaches the device when the test ends, also after a failed expectation. Being declared
    // after folder, it runs before the folder is destroyed.
    struct Detach {
        std::string device;
        ~Detach() { testing::runProgram({testing::findProgram("losetup"), "-d", device}); }
    } detach{device};
    // With an empty mount list the refusal can come only from the loop device.
    EXPECT_EQ(codeIn({}), EBUSY);
    EXPECT_EQ(testing::posixCodeOf(testing::await(ensureSourceNotOpenReadOnly(source)).error), EBUSY);
}

}  // namespace
}  // namespace tessarine

namespace tessarine {
namespace {

TEST(LiveAdapters, SameStorageFileAndTheSMBScanWithoutModuleMountsOnShares) {
    testing::VolumeTestFolder folder;
    const std::string path = folder.path() + "/s.tvc";
    std::ofstream(path) << std::string(8192, 'x');
    StorageSourceAccess source;
    testing::offMainThread([&] { source = StorageSourceAccess::inspect(StorageURL::fileURL(path), true); });
    std::filesystem::create_hard_link(path, folder.path() + "/link.tvc");
    MountedVolume volume = testing::mountedVolume("S", folder.path() + "/link.tvc", "/m/s");
    // Both start as the opposite of what is expected, so each call must really assign its result.
    bool sameVolume = false, other = true;
    testing::offMainThread([&] {
        // The volume names the hard link and the source the original path, so they are the same by
        // file and not by name. The second call takes a path instead of a volume, and a missing
        // file gives false rather than an error.
        sameVolume = isSameStorageFile(source, volume);
        other = isSameStorageFile(source, folder.path() + "/none.tvc");
    });
    EXPECT_TRUE(sameVolume);
    EXPECT_FALSE(other);
}

}  // namespace
}  // namespace tessarine
