// The restore's test mount through a volume manager over a FakeSystem: the
// live port's mount and eject, the volume's checks and the listing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/ui/storagekeys/key_block_restore_operations.h"
#include "app/ui/storagekeys/live_storage_header_restore_hooks.h"
#include "engine/interface/errors/storage_error.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/local_mount_test_support.h"

namespace tessarine {
namespace {

// A manager whose file route cannot serve the container's inner file system,
// so the mount goes to a native route that answers the volume the test made;
// the native close removes it or fails as scripted.
struct PreviewManager {
    // The lambdas below capture this object, so it has to stay where it was built and must not be
    // copied or moved. They read the scripted fields when they are called, which lets a test set
    // those after construction.
    PreviewManager() {
        testing::FakeSystem& fake = base.fake;
        container = base.folder.path() + "/Work.tvc";
        inner = base.folder.path() + "/inner";
        std::filesystem::create_directory(inner);
        std::ofstream(inner + "/notes.txt") << "kept";
        fake.sourceAccess.setDefault([](StorageURL url, bool readOnly) { return testing::fakeSource(url, readOnly); });
        fake.probe.setDefaultValue(StorageSession::ProbeResult{0});
        fake.isSMBSource.setDefaultValue(false);
        fake.allowSMBWrites.setDefaultValue(false);
        fake.identifier.setDefaultValue(randomUuid());
        fake.busiedName.setDefaultValue(std::optional<std::string>());
        fake.normalizeBusyMark.setDefault([](std::string, std::string mark) { return mark; });
        fake.mountPathResource.setDefaultValue(StorageURL::fileURL("/media/test/Work"));
        fake.removeEmptyDirectory.setDefaultValue(true);
        // The native route owns its source through a lease.
        fake.guardReserve.setDefault([](std::string) { return std::optional(testing::testLease()); });
        // The inner file system is the kernel's (and only the native route
        // takes a key-block backup at all).
        fake.verifyPassword.setDefault(
            [](std::string, std::string, bool) { throw StorageError::fileSystemOpenFailed(4506); });

        VolumeManager::Environment environment;
        environment.clock = &fake.clock;
        fake.nativeSessions.openNativeSession =
            [this](VolumeManager& manager, LocalMountAttempt& attempt) -> QCoro::Task<std::optional<MountedVolume>> {
            // Recorded before the scripted failure, so a mount that fails still shows the request
            // it was given.
            requests.push_back(attempt.request);
            if (mountFailure) throw PlatformError::posix(EIO);
            MountedVolume volume =
                testing::mountedVolume(attempt.displayName, attempt.containerPath, "/media/test/Work");
            volume.readOnly = readOnly;
            // Decides how the volume is ejected later: with a session ID the eject goes to
            // performNativeClose, without one to the system's unmountAndEject. The last checks of
            // the test count both.
            if (native) volume.nativeSessionID = volume.id;
            // Each folder stands for one inner volume mounted there. An empty list gives a volume
            // with nothing inside, and a path that does not exist gives one that cannot be listed.
            for (const std::string& path : innerFolders) {
                NativeTVCVolume inside;
                inside.device = "/dev/loop9";
                inside.filesystem = "ext4";
                inside.mountURL = StorageURL::fileURL(path);
                volume.nativeVolumes.push_back(inside);
            }
            // The manager must list the volume before the mount returns, since the eject
            // afterwards and the check of what stays listed both work on that list.
            manager.appendVolume(volume);
            co_return volume;
        };
        fake.nativeSessions.performNativeClose = [this](VolumeManager& manager, bool force, MountedVolume volume,
                                                        Uuid) -> QCoro::Task<> {
            // The force flag is noted before a scripted EBUSY. As the throw comes before
            // removeVolume, a failed close leaves the volume listed, which the rows with
            // staysListed expect.
            closes.push_back(force);
            if (closeFailure) throw PlatformError::posix(EBUSY);
            manager.removeVolume(volume);
            co_return;
        };
        environment.neighbours = fake.neighbours();
        // The settings file lies in the test's own folder, so each manager starts without stored
        // settings and leaves none behind.
        environment.defaults.emplace(std::filesystem::path(base.folder.path()) / "defaults.json");
        base.manager = std::make_unique<VolumeManager>(
            fake.system(), [](const ImportantNotificationEvent&) {}, std::move(environment));
    }
    // Writes the backup and the key file first, because a capability can only be made for a file
    // that exists. Returns null when mounting, checking and ejecting all went through.
    std::exception_ptr preview() {
        std::ofstream(backupPath()) << std::string(1536, 'b');
        std::ofstream(base.folder.path() + "/a.key") << "key";
        StorageHeaderRestoreModel::KeyFiles keyFiles = {capability(base.folder.path() + "/a.key")};
        return testing::failureOf(LiveStorageHeaderRestoreHooks().previewAndClose(
            *base.manager, StorageURL::fileURL(container), "backup-pass", std::move(keyFiles),
            capability(backupPath())));
    }
    std::string backupPath() const { return base.folder.path() + "/Work.kbb"; }
    static TVCKeyFileCapability capability(const std::string& path) {
        std::optional<TVCKeyFileCapability> made;
        std::thread([&] { made = StorageKeyFileSelection::make(path).capability; }).join();
        return *made;
    }

    testing::FakeManager base;
    std::string container;
    std::string inner;
    // The defaults describe the volume that passes: read-only, opened natively, with a close that
    // works. A row changes just what it needs to fail.
    bool readOnly = true;
    bool native = true;
    bool mountFailure = false;
    std::vector<std::string> innerFolders;
    bool closeFailure = false;
    std::vector<LocalMountRequest> requests;
    std::vector<bool> closes;
};

TEST(KeyBlockRestorePreview, TheTestVolumeIsMountedNativelyWithTheBackupAndEjected) {
    enum Change { none, writable, notNative, noInner, unlisted, closeFails, closeFailsOverEINVAL, mountFails };
    // Only the start of the label is compared, so the rows settle which kind of error wins but not
    // its code.
    const std::string ejectFailed = "TessarineMount.MountError#";
    const struct {
        const char* name;
        Change change;
        std::string error;
        bool staysListed;
    } rows[] = {
        {"a read-only volume with an inner volume", none, "none", false},
        {"a writable volume", writable, testing::posixLabel(EINVAL), false},
        {"no inner volume", noInner, testing::posixLabel(EINVAL), false},
        {"an inner volume that cannot be listed", unlisted, testing::posixLabel(ENOENT), false},
        {"a volume not opened natively", notNative, testing::posixLabel(EINVAL), false},
        {"the eject's failure over the listing's", closeFails, ejectFailed, true},
        {"the eject's failure over EINVAL", closeFailsOverEINVAL, ejectFailed, true},
        {"a failed mount leaves nothing to eject", mountFails, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PreviewManager preview;
        preview.innerFolders = {preview.inner};
        if (row.change == writable) preview.readOnly = false;
        if (row.change == noInner) preview.innerFolders.clear();
        // The missing folder comes after one that can be listed, so the listing has to go past the
        // first inner volume to meet ENOENT. With closeFails the eject fails as well, and its
        // error must replace that ENOENT.
        if (row.change == unlisted || row.change == closeFails)
            preview.innerFolders.push_back(preview.base.folder.path() + "/missing");
        if (row.change == notNative) preview.native = false;
        // A writable volume alone ends in EINVAL, as the second row shows. Here the close fails
        // too, so the eject's error has to win over a failed check just as it does over a failed
        // listing.
        if (row.change == closeFailsOverEINVAL) preview.readOnly = false;
        preview.closeFailure = row.change == closeFails || row.change == closeFailsOverEINVAL;
        preview.mountFailure = row.change == mountFails;

        const std::exception_ptr failure = preview.preview();
        const std::string label = failure ? testing::errorLabel(failure) : "none";
        if (row.error == ejectFailed) {
            EXPECT_EQ(label.rfind(ejectFailed, 0), 0u) << label;
        } else if (row.change == mountFails) {
            // The row's error text is empty because no label is compared here; it is enough that
            // the failure comes through.
            EXPECT_TRUE(failure);
        } else {
            EXPECT_EQ(label, row.error);
        }
        // The mount: read-only with the backup, never revealed, nothing else.
        ASSERT_EQ(preview.requests.size(), 1u);
        const LocalMountRequest& request = preview.requests.front();
        EXPECT_EQ(request.url, StorageURL::fileURL(preview.container));
        EXPECT_EQ(request.path, preview.container);
        EXPECT_TRUE(request.readOnly);
        EXPECT_FALSE(request.expectedSource);
        EXPECT_FALSE(request.nativeCancellationAvailabilityChanged);
        EXPECT_EQ(request.keyFiles.size(), 1u);
        EXPECT_TRUE(request.privateKeys.empty());
        ASSERT_TRUE(request.headerBackup);
        // The request's capability is compared by bookmark with a fresh one for the same file,
        // which shows that the chosen backup itself reached the mount.
        EXPECT_EQ(request.headerBackup->bookmark(), PreviewManager::capability(preview.backupPath()).bookmark());
        EXPECT_EQ(request.reveal, std::optional<bool>(false));
        // Ejected once, never forced: the native session closed, or the
        // volume unmounted.
        const bool mounted = row.change != mountFails;
        // A native volume gives one entry, false for an unforced close, even when that close
        // fails. A volume without a session leaves this list empty and is counted as one
        // unmountAndEject instead; a failed mount leaves both at nothing.
        EXPECT_EQ(preview.closes, (preview.native && mounted) ? std::vector<bool>{false} : std::vector<bool>{});
        EXPECT_EQ(preview.base.fake.count("unmountAndEject"), (!preview.native && mounted) ? 1u : 0u);
        EXPECT_EQ(preview.base.manager->volumes().size(), row.staysListed ? 1u : 0u);
        EXPECT_TRUE(preview.base.manager->mounting().empty());
    }
}

}  // namespace
}  // namespace tessarine
