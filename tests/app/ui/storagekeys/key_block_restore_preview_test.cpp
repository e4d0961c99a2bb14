// The restore's test mount through a volume manager over a FakeSystem: the
// live port's mount and eject, the volume's checks and the listing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/ui/storagekeys/key_block_restore_operations.h"
#include "engine/interface/errors/storage_error.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/local_mount_test_support.h"

namespace tessarine {
namespace {

// A manager whose file route cannot serve the container's inner file system,
// so the mount goes to a native route that answers the volume the test made;
// the native close removes it or fails as scripted.
struct PreviewManager {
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
        environment.neighbours = fake.neighbours();
        environment.neighbours.openNativeSession =
            [this](VolumeManager& manager, LocalMountAttempt& attempt) -> QCoro::Task<std::optional<MountedVolume>> {
            requests.push_back(attempt.request);
            MountedVolume volume =
                testing::mountedVolume(attempt.displayName, attempt.containerPath, "/media/test/Work");
            volume.readOnly = readOnly;
            volume.nativeSessionID = volume.id;
            for (const std::string& path : innerFolders) {
                NativeTVCVolume inside;
                inside.device = "/dev/loop9";
                inside.filesystem = "ext4";
                inside.mountURL = StorageURL::fileURL(path);
                volume.nativeVolumes.push_back(inside);
            }
            manager.appendVolume(volume);
            co_return volume;
        };
        environment.neighbours.performNativeClose = [this](VolumeManager& manager, bool force, MountedVolume volume,
                                                           Uuid) -> QCoro::Task<> {
            closes.push_back(force);
            if (closeFailure) throw PlatformError::posix(EBUSY);
            manager.removeVolume(volume);
            co_return;
        };
        environment.defaults.emplace(std::filesystem::path(base.folder.path()) / "defaults.json");
        base.manager = std::make_unique<VolumeManager>(
            fake.system(), [](const ImportantNotificationEvent&) {}, std::move(environment));
    }
    std::exception_ptr preview() {
        std::optional<TVCKeyFileCapability> backup;
        const std::string backupPath = base.folder.path() + "/Work.kbb";
        std::ofstream(backupPath) << std::string(1536, 'b');
        std::thread([&] { backup = StorageKeyFileSelection::make(backupPath).capability; }).join();
        return testing::failureOf(defaultStorageHeaderRestoreHooks().previewAndClose(
            *base.manager, StorageURL::fileURL(container), "backup-pass", {}, *backup));
    }

    testing::FakeManager base;
    std::string container;
    std::string inner;
    bool readOnly = true;
    std::vector<std::string> innerFolders;
    bool closeFailure = false;
    std::vector<LocalMountRequest> requests;
    std::vector<bool> closes;
};

TEST(KeyBlockRestorePreview, TheTestVolumeIsMountedNativelyWithTheBackupAndEjected) {
    enum Change { none, writable, noInner, unlisted, closeFails };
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
        {"the eject's failure over the listing's", closeFails, ejectFailed, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PreviewManager preview;
        preview.innerFolders = {preview.inner};
        if (row.change == writable) preview.readOnly = false;
        if (row.change == noInner) preview.innerFolders.clear();
        if (row.change == unlisted || row.change == closeFails)
            preview.innerFolders.push_back(preview.base.folder.path() + "/missing");
        preview.closeFailure = row.change == closeFails;

        const std::exception_ptr failure = preview.preview();
        const std::string label = failure ? testing::errorLabel(failure) : "none";
        if (row.change == closeFails) {
            EXPECT_EQ(label.rfind(ejectFailed, 0), 0u) << label;
        } else {
            EXPECT_EQ(label, row.error);
        }
        ASSERT_EQ(preview.requests.size(), 1u);
        const LocalMountRequest& request = preview.requests.front();
        EXPECT_TRUE(request.readOnly);
        EXPECT_TRUE(request.headerBackup);
        EXPECT_EQ(request.reveal, std::optional<bool>(false));
        // Ejected once, never forced.
        EXPECT_EQ(preview.closes, std::vector<bool>{false});
        EXPECT_EQ(preview.base.manager->volumes().size(), row.staysListed ? 1u : 0u);
        EXPECT_TRUE(preview.base.manager->mounting().empty());
    }
}

}  // namespace
}  // namespace tessarine
