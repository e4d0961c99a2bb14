/*
 * Runs the live volume manager system against real files, a keychain of the test's own and, where
 * the machine allows it, attached loop images. Each test takes options from a fixture, swaps in a
 * host or machine facts where it needs known answers, builds the system and awaits calls on its
 * ports. Results are checked through the port and often a second time behind it, in the keychain
 * items or on disk. Options are moved into the system, so what a test still needs from them is
 * copied out first. The last test covers the notifier for important events, which delivers through
 * the event loop.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/protection/storage_guard_client.h"
#include "app/records/record_items.h"
#include "app/volumes/system/cloud_mount_keychain.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/system/machine_facts.h"
#include "app/volumes/system/mount_discovery.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "base/errors/platform_error.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_services.h"
#include "tests/app/volumes/system/system_test_support.h"
#include "tests/support/attached_loop_images.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine {
namespace {

using testing::await;
using testing::VolumeTestFolder;

// Gives a test its own settings, recents file and keychain, so that neither the user's data nor
// another test's is touched. Tests write through items and read through the system, or the other
// way round, which works because both reach the same store. Members depend on the ones above them:
// items needs the store's path, and keychain needs items.
struct LiveSystemFixture {
    VolumeTestFolder folder;
    VolumeTestFolder store{"/dev/shm"};
    // The number is the offset of the last path component: the length of the store's path plus one
    // for the slash. For a store at /dev/shm/ab it is 12, where keychain begins.
    std::shared_ptr<HandOverKeychainItems> items =
        std::make_shared<HandOverKeychainItems>(store.path() + "/keychain", store.path().size() + 1);
    ScopedKeychainValue keychain{items};

    // Each call names the same paths below the test folder. The state directory is not made here,
    // so the system has to create it before it can write the recents file.
    LiveSystemOptions options() {
        LiveSystemOptions o;
        o.defaults.emplace(std::filesystem::path(folder.path()) / "defaults.json");
        o.recentContainersFile = std::filesystem::path(folder.path()) / "state" / "recent-containers.json";
        return o;
    }
};

// The unbound host with a mount table of its own.
class MountTableSeam final : public UnboundMountHost {
public:
    // Has a single mount point, so a test can tell an answer from this table apart from a constant
    // one by asking for /m and then for another path.
    Task<bool> isMountPoint(std::string path) override { co_return path == "/m"; }
    // One image whose only entry is the device itself, with no mount point.
    Task<std::vector<LoopImage>> listImages() override {
        co_return std::vector<LoopImage>{{"/dev/loop9", "/s/a.tvc", false, {{"/dev/loop9", std::nullopt}}}};
    }
};

// An unbound machine under a name of its own.
class WorkstationFacts final : public UnboundMachineFacts {
public:
    std::string computerName() override { return "Workstation"; }
};

// A host whose image listing fails.
class UnlistedImagesHost final : public UnboundMountHost {
public:
    Task<std::vector<LoopImage>> listImages() override {
        throw PlatformError::posix(EIO);
        // Never reached, but it makes the function a coroutine, so the error comes out of the
        // awaited task and not out of the call itself.
        co_return std::vector<LoopImage>{};
    }
};

std::vector<uint8_t> bytesOfText(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The defaults of a system built without native open hooks: the native route is off and its
// optional members are absent, while the scans and the NTFS inspection are there.
TEST(LiveVolumeManagerSystem, ConstantsAndOptionalMembersOfThisBuild) {
    LiveSystemFixture f;
    VolumeManagerSystem system = makeLiveVolumeManagerSystem(f.options());
    EXPECT_FALSE(system.host->usesBlockDevice);
    // The native open hooks are not bound: storages take the file route.
    EXPECT_FALSE(system.native->nativeTVCEnabled);
    EXPECT_FALSE(system.native->nativeLifecycleOwnerEnabled);
    EXPECT_FALSE(system.native->hasNativeCheckpoint());
    EXPECT_FALSE(system.native->hasNativeFilesystems());
    EXPECT_FALSE(system.native->hasNativeVolumePresence());
    EXPECT_TRUE(system.host->scansOtherMounts() && system.storageFile->hasBusyTVCClaims() &&
                system.native->hasNativeNTFSInspection());

    // Binding the hooks is not enough: the native route also depends on whether this process may
    // attach and mount. Comparing with that answer lets the test hold with and without the
    // privilege.
    LiveSystemOptions bound = f.options();
    bound.nativeOpenHooksBound = true;
    EXPECT_EQ(makeLiveVolumeManagerSystem(std::move(bound)).native->nativeTVCEnabled, processMayAttachAndMount());
}

// Nothing here binds the guard client, so all three lease calls must fail with the client's own
// error and not appear to succeed.
TEST(LiveVolumeManagerSystem, GuardMembersRefuseUntilTheClientIsBound) {
    LiveSystemFixture f;
    VolumeManagerSystem system = makeLiveVolumeManagerSystem(f.options());
    // Turns an outcome's error into a word that can be compared: the case name for a client
    // failure, none when the call went through and other for a foreign exception, so a wrong
    // outcome is readable in the test's output.
    auto failureOf = [](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (StorageGuardClientFailure failure) {
            return std::string(caseName(failure));
        } catch (...) {
            return std::string("other");
        }
        return std::string("none");
    };
    StorageGuardMountLease lease;
    EXPECT_EQ(failureOf(await(system.protection->guardReserve("/x.tvc")).error), "unavailable");
    EXPECT_EQ(failureOf(await(system.protection->guardActivate(lease, "/m")).error), "unavailable");
    EXPECT_EQ(failureOf(await(system.protection->guardRelease(lease)).error), "unavailable");
}

TEST(LiveVolumeManagerSystem, SMBWritesFollowTheSettingInTheFullEdition) {
    LiveSystemFixture f;
    LiveSystemOptions options = f.options();
    // Taken before the options are moved away. The copy shares its values with the system's, so
    // the change made through it below is seen without building the system again.
    UserDefaults defaults = *options.defaults;
    VolumeManagerSystem system = makeLiveVolumeManagerSystem(std::move(options));
    EXPECT_FALSE(system.user->allowSMBWrites());
    defaults.set(UserDefaults::kAllowSMBStorageWrites, true);
    EXPECT_TRUE(system.user->allowSMBWrites());
    // An outcome without a value falls back to true and fails the check, so a call that broke
    // cannot pass as a plain no.
    EXPECT_FALSE(await(system.storageFile->isSMBSource(f.folder.path())).value.value_or(true));
    EXPECT_EQ(testing::posixCodeOf(await(system.storageFile->isSMBSource(f.folder.path() + "/missing")).error), ENOENT);
    // The live table of this machine holds no writable module mount of a file on a share.
    testing::Outcome<bool> scanned = await(system.host->scanModuleMounts({}));
    EXPECT_FALSE(scanned.error) << testing::describeError(scanned.error);
    // Again a missing value counts as true, so the scan must really have answered.
    EXPECT_FALSE(scanned.value.value_or(true));
}

// A stored record is answered when it parses, has version 1 and names the mount it is filed under.
// The test spoils one of these at a time and expects null, not an error, before it writes a good
// record.
TEST(LiveVolumeManagerSystem, CloudFailureAnswersOnlyAVersionOneRecordOfThatMount) {
    LiveSystemFixture f;
    VolumeManagerSystem system = makeLiveVolumeManagerSystem(f.options());
    const Uuid mount = randomUuid(), other = randomUuid();
    const std::string service(kCloudMountFailureService);
    // Builds the stored text by hand, so the reader is tested against the format itself and not
    // against the project's own encoder.
    auto record = [](int version, const Uuid& id) {
        return "{\"code\":\"provider\",\"createdAt\":1.5,\"message\":\"m\",\"mountID\":\"" + id.text() +
               "\",\"version\":" + std::to_string(version) + "}";
    };

    // The outer value() throws if the call failed; the null inside it is the answer for no record.
    // The two are thus kept apart in all the checks below.
    EXPECT_EQ(await(system.records->cloudFailure(mount)).value.value(), nullptr);  // absent
    f.items->write(service, mount.text(), bytesOfText(record(2, mount)));
    EXPECT_EQ(await(system.records->cloudFailure(mount)).value.value(), nullptr);
    // Filed under the mount's account but naming another mount, so the identifier inside the
    // record has to be compared too.
    f.items->write(service, mount.text(), bytesOfText(record(1, other)));
    EXPECT_EQ(await(system.records->cloudFailure(mount)).value.value(), nullptr);
    f.items->write(service, mount.text(), bytesOfText("not json"));
    EXPECT_EQ(await(system.records->cloudFailure(mount)).value.value(), nullptr);
    f.items->write(service, mount.text(), bytesOfText(record(1, mount)));
    std::shared_ptr<const CloudMountFailureRecord> found = await(system.records->cloudFailure(mount)).value.value();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->code, CloudMountFailureCode::provider);
    EXPECT_EQ(found->message, "m");

    // Clearing must remove the item from the keychain, not merely hide it from later answers.
    EXPECT_TRUE(await(system.records->clearCloudFailure(mount)).done);
    EXPECT_FALSE(f.items->exists(service, mount.text()).value());
}

// Each write is looked up in the keychain under its service and account, and each removal is
// checked there as well, so a port that only kept values in memory would fail.
TEST(LiveVolumeManagerSystem, TokensAndCloudDescriptorsAreWrittenAndRemovedDirectly) {
    LiveSystemFixture f;
    VolumeManagerSystem system = makeLiveVolumeManagerSystem(f.options());
    const std::string tokens(handover::kMountTokenService);

    // Removing what is not there completes without an error.
    EXPECT_TRUE(await(system.records->discardToken("no-such-account")).done);
    EXPECT_TRUE(await(system.records->storeToken("t0ken", "acct")).done);
    // The token is stored as its plain bytes, with nothing wrapped around it.
    EXPECT_EQ(f.items->read(tokens, "acct").value(), bytesOfText("t0ken"));
    EXPECT_TRUE(await(system.records->discardToken("acct")).done);
    EXPECT_FALSE(f.items->exists(tokens, "acct").value());

    CloudMountDescriptor descriptor;
    descriptor.mountID = randomUuid();
    descriptor.locator = {CloudProviderKind::box, "a", "f", "n.tvc", 7};
    descriptor.createdAt = 10;
    EXPECT_TRUE(await(system.records->registerCloud(descriptor)).done);
    // The descriptor is filed under the text of its mount identifier, the same text its JSON
    // carries.
    const KeychainData stored = f.items->read(std::string(kCloudMountService), descriptor.mountID.text()).value();
    const nlohmann::json json = nlohmann::json::parse(stored.begin(), stored.end());
    EXPECT_EQ(json["mountID"], descriptor.mountID.text());
    EXPECT_EQ(json["locator"]["provider"], "box");
    // The test leaves the version alone, so the 1 comes from the code under test.
    EXPECT_EQ(json["version"], 1);
    // Keys are written sorted.
    EXPECT_EQ(std::string(stored.begin(), stored.end()).find("{\"createdAt\""), 0u);
    EXPECT_TRUE(await(system.records->removeCloudRegistration(descriptor.mountID)).done);
    EXPECT_FALSE(f.items->exists(std::string(kCloudMountService), descriptor.mountID.text()).value());
}

// Goes through the calls that touch the disk in one sitting. The recents steps build on each
// other, so their order matters: each expectation rests on the list the step before left.
TEST(LiveVolumeManagerSystem, FilesDirectoriesRecentsAndSleep) {
    LiveSystemFixture f;
    std::stop_source stop;
    LiveSystemOptions options = f.options();
    options.sleepStop = stop.get_token();
    // Read before the options are moved into the system.
    const std::filesystem::path recents = *options.recentContainersFile;
    VolumeManagerSystem system = makeLiveVolumeManagerSystem(std::move(options));

    EXPECT_TRUE(await(system.host->fileExists(f.folder.path())).value.value());
    EXPECT_FALSE(await(system.host->fileExists(f.folder.path() + "/none")).value.value());
    // None of a, b and c exists yet, so the missing parents have to be created as well.
    const std::string deep = f.folder.path() + "/a/b/c";
    EXPECT_TRUE(await(system.host->createDirectory(deep)).done);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    std::ofstream(f.folder.path() + "/file") << "x";
    // The parent is a regular file here, which must surface as an error and not be passed over.
    EXPECT_EQ(testing::posixCodeOf(await(system.host->createDirectory(f.folder.path() + "/file/sub")).error), ENOTDIR);

    EXPECT_TRUE(system.records->recentContainers().empty());
    // Twelve storages go into a list that keeps ten, newest first: 11 down to 2 stay, 0 and 1 drop
    // out. Noting 5 again moves it to the front instead of adding it twice, which gives 5, 11, 10,
    // 9, 8, 7, 6, 4, 3, 2. A duplicate would have pushed 2 out and left 3 last.
    for (int i = 0; i < 12; ++i) system.records->noteRecent(StorageURL::fileURL("/s/" + std::to_string(i) + ".tvc"));
    system.records->noteRecent(StorageURL::fileURL("/s/5.tvc"));
    std::vector<StorageURL> listed = system.records->recentContainers();
    ASSERT_EQ(listed.size(), 10u);
    EXPECT_EQ(listed[0].path(), "/s/5.tvc");
    EXPECT_EQ(listed[1].path(), "/s/11.tvc");
    EXPECT_EQ(listed[9].path(), "/s/2.tvc");
    EXPECT_TRUE(std::filesystem::exists(recents));
    // The storage that is first already leaves the file as it is; another is written.
    struct stat written {
    }, after{};
    // The inode tells whether the file was replaced. The same number after noting the first
    // storage again means no new file was put in place; a new number after noting 11 means one
    // was.
    ASSERT_EQ(::stat(recents.c_str(), &written), 0);
    system.records->noteRecent(StorageURL::fileURL("/s/5.tvc"));
    ASSERT_EQ(::stat(recents.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, written.st_ino);
    system.records->noteRecent(StorageURL::fileURL("/s/11.tvc"));
    ASSERT_EQ(::stat(recents.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, written.st_ino);
    // 11 has moved ahead of 5, so the rewritten file holds the new order.
    EXPECT_EQ(system.records->recentContainers()[0].path(), "/s/11.tvc");
    EXPECT_EQ(system.records->recentContainers()[1].path(), "/s/5.tvc");
    system.records->clearRecents();
    EXPECT_TRUE(system.records->recentContainers().empty());

    // A stopped sleep returns at once, without an error.
    stop.request_stop();
    // The hour asked for and the minute allowed lie far apart, so a slow machine does not upset
    // the check. The stop was requested before the sleep begins, so the sleep has to look at the
    // token on entry as well.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(await(system.wait->sleep(std::chrono::hours(1))).done);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::minutes(1));
}

// Answers that could only come from the swapped-in host and machine facts show that the system
// passes its calls on to them.
TEST(LiveVolumeManagerSystem, TheHostsSeamsAreUsed) {
    LiveSystemFixture f;
    LiveSystemOptions options = f.options();
    options.machine = std::make_shared<WorkstationFacts>();
    options.host = std::make_shared<MountTableSeam>();
    VolumeManagerSystem system = makeLiveVolumeManagerSystem(std::move(options));

    // The module mounts are read in process.
    EXPECT_TRUE(await(system.host->listModuleMounts()).value.has_value());
    // The host's loop image comes back as an attached image with the backing file as its path.
    std::vector<AttachedImage> images = await(system.host->attachedImages()).value.value();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].path, "/s/a.tvc");
    EXPECT_EQ(await(system.storageFile->computerName()).value, "Workstation");
    EXPECT_TRUE(await(system.host->isMountPoint("/m")).value.value());
    EXPECT_FALSE(await(system.host->isMountPoint("/n")).value.value());
    // Mounts not bound yet refuse instead of pretending.
    EXPECT_EQ(
        testing::posixCodeOf(await(system.host->mountPathResource(StorageURL::fileURL("/s/a.tvc"), false, {})).error),
        ENOTSUP);
}

// The first part runs on any machine. The second needs two images attached and mounted, and is
// skipped with a reason where that is not possible.
TEST(LiveVolumeManagerSystem, AttachedImagesAreTheLoopDevicesAndTheScanOfOpenSourcesReadsThem) {
    LiveSystemFixture f;
    // A listing that fails gives no images.
    LiveSystemOptions missing = f.options();
    // The host throws EIO, yet attachedImages() completes with an empty list: the failure is
    // swallowed here, unlike in the scans, which pass it on.
    missing.host = std::make_shared<UnlistedImagesHost>();
    EXPECT_TRUE(await(makeLiveVolumeManagerSystem(std::move(missing)).host->attachedImages()).value.value().empty());

    VolumeManagerSystem system = makeLiveVolumeManagerSystem(f.options());
    // Both listings refer to the system, so it has to live until the last scan has been awaited.
    // They ask it anew on each scan and so see the images attached further down.
    const ModuleMountListing mounts = [&system] { return system.host->listModuleMounts(); };
    const NativeImageListing listImages = [&system] { return system.host->listImages(); };
    EXPECT_TRUE(await(system.host->listImages()).value.has_value());
    // The scans that list every open source no longer stop at the image list.
    EXPECT_EQ(testing::posixCodeOf(await(readOnlyTVCSourcePaths(listImages, mounts)).error), 0);
    EXPECT_EQ(testing::posixCodeOf(await(existingTVCMounts(listImages, mounts, f.folder.path())).error), 0);

    // Ends the test at this point when it skips; the checks above have already counted.
    if (const std::string reason = testing::TwoAttachedImages::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::TwoAttachedImages attached;
    ASSERT_TRUE(attached.ready()) << "could not attach and mount the two images";
    const std::vector<AttachedImage> images = await(system.host->attachedImages()).value.value();
    // Gives an empty record for a device that is not listed, so the comparison below fails and
    // prints it instead of reading past the list.
    auto imageOf = [&](const std::string& device) {
        for (const AttachedImage& image : images)
            if (image.device == device) return image;
        return AttachedImage{};
    };
    // Looked up by device and not by position, as the machine may have other loop devices of its
    // own.
    EXPECT_EQ(imageOf(attached.plainDevice),
              (AttachedImage{attached.plainImage, attached.plainDevice, attached.plainPoint, false}));
    EXPECT_EQ(imageOf(attached.partedDevice),
              (AttachedImage{attached.partedImage, attached.partedDevice, attached.partPoint, true}));
    // Searched for one path, not compared as a whole, for the same reason.
    const std::vector<std::string> sources = await(readOnlyTVCSourcePaths(listImages, mounts)).value.value();
    EXPECT_NE(std::find(sources.begin(), sources.end(), attached.partedImage), sources.end());
}

}  // namespace
}  // namespace tessarine

namespace tessarine {
namespace {

// The sink must not run inside the notifying call: the event waits until the event loop is
// processed, so a caller is never re-entered by its own notice.
TEST(SharedVolumeManager, TheNotifierReturnsBeforeDeliveryOnTheMainActor) {
    std::vector<ImportantNotificationEvent> delivered;
    setImportantEventSink([&](const ImportantNotificationEvent& event) { delivered.push_back(event); });
    ImportantNotificationEvent event;
    event.kind = ImportantNotificationEvent::Kind::storageWriteFailed;
    event.storageName = "S";
    notifyImportantEvent(event);
    EXPECT_TRUE(delivered.empty());
    QCoreApplication::processEvents();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], event);
    // The sink refers to the local vector, so it is taken away before that vector goes.
    setImportantEventSink(nullptr);
}

}  // namespace
}  // namespace tessarine
