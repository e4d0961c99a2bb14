#include <set>

#include "app/runtime/blocking_work.h"
#include "app/volumes/keychain_services.h"
#include "app/volumes/volume_manager.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "platform/keychain/keychain_backend.h"
#include "registry/hand_over_services.h"

namespace tessarine {
namespace {

void removeEveryItem(std::string_view service) {
    KeychainBackend::shared().perform([&](KeychainItems& items) { items.remove(service, std::nullopt); });
}

bool hasProxyExtension(const std::string& path) {
    StorageURL url = StorageURL::fileURL(path);
    return url.pathExtension() == "tvmproxy";
}

}  // namespace

void VolumeManagerNeighbours::fillDefaults() {
    if (!removeOrphanedVolumes)
        removeOrphanedVolumes = [](VolumeManager& manager) { return manager.removeOrphansOfEarlierProcesses(); };
    // First: the cloud-mount record reader both fill is the keychain's own.
    fillRestoreAndCloudDefaults();
    fillOrphanRemovalDefaults();
    if (!nativeSessions) nativeSessions = std::make_shared<NoNativeSessions>();
    // The live system binds the cloud's own (LiveCloudFileNeighbour).
    if (!cloudFiles) cloudFiles = std::make_shared<UnboundCloudFiles>();
    if (!purgeContainerRegistrations)
        purgeContainerRegistrations = [] {
            removeEveryItem(handover::kContainerService);
            removeEveryItem(handover::kFileCredentialService);
            removeEveryItem(handover::kReaderFileSourceService);
        };
    if (!removeDetachedCloudMountDescriptors)
        removeDetachedCloudMountDescriptors = [](std::set<Uuid, UuidLess> attached) {
            tessarine::removeCloudMountDescriptors(attached);
        };
    if (!forgetAllSavedPasswords) forgetAllSavedPasswords = [] { removeEveryItem(kSavedPasswordService); };
    if (!installedFileSystemModules)
        installedFileSystemModules = []() -> Task<std::vector<InstalledFileSystemModule>> { co_return {}; };
}

QCoro::Task<> VolumeManager::purgeStaleHandOverRecords() {
    try {
        std::vector<AttachedImage> images = co_await system_.host->attachedImages();
        auto collect = [images] {
            std::set<Uuid, UuidLess> attached;
            for (const AttachedImage& image : images) {
                if (!image.path || !hasProxyExtension(*image.path)) continue;
                if (std::optional<Uuid> mountID = readCloudProxyFileMountID(*image.path)) attached.insert(*mountID);
            }
            return attached;
        };
        std::set<Uuid, UuidLess> attached = co_await runBlockingWork(WorkPriority::userInitiated, collect);
        auto purge = [neighbours = neighbours_, attached] {
            neighbours.purgeContainerRegistrations();
            removeEveryItem(handover::kMountTokenService);
            removeEveryItem(kCloudMountFailureService);
            neighbours.removeDetachedCloudMountDescriptors(attached);
        };
        co_await runBlockingWork(WorkPriority::userInitiated, purge);
    } catch (const std::exception& error) {
        // A record left behind goes with the next purge.
        qWarning("the purge of hand-over records stopped: %s", error.what());
    }
}

QCoro::Task<> VolumeManager::clearRestoreOnLaunchSnapshot() {
    try {
        auto forget = [forgetAll = neighbours_.forgetAllSavedPasswords] {
            forgetAll();
            removeEveryItem(kRestoreOnLaunchService);
        };
        co_await runBlockingWork(WorkPriority::userInitiated, forget);
    } catch (const std::exception& error) {
        qWarning("the saved passwords could not all be forgotten: %s", error.what());
    }
    if (system_.records) system_.records->clearRecents();
    reloadRecentContainers();
}

}  // namespace tessarine
