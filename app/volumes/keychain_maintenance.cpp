/*
 * Supplies the volume manager's default neighbours and clears its keychain records, at the
 * hand-over purge and when saved passwords are forgotten. Both clearing routines move blocking
 * keychain work to a worker and log a failure instead of passing it on.
 */
#include <set>

#include "app/records/record_items.h"
#include "app/runtime/blocking_work.h"
#include "app/volumes/keychain_services.h"
#include "app/volumes/volume_manager.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "registry/hand_over_services.h"

namespace tessarine {
namespace {

// The comparison is exact, so an extension in other letter case does not match.
bool hasProxyExtension(const std::string& path) {
    StorageURL url = StorageURL::fileURL(path);
    return url.pathExtension() == "tvmproxy";
}

}  // namespace

// Fills just the empty places, so a neighbour supplied beforehand stays in use.
void VolumeManagerNeighbours::fillDefaults() {
    if (!managerSteps) managerSteps = std::make_shared<LiveManagerSteps>();
    if (!restoreRecords) restoreRecords = std::make_shared<KeychainRestoreRecords>();
    if (!keychainRecords) keychainRecords = std::make_shared<LiveKeychainRecords>();
    // The live system binds the cloud's own (LiveCloudFileNeighbour).
    if (!cloudFiles) cloudFiles = std::make_shared<UnboundCloudFiles>();
    if (!fileSystem) fileSystem = std::make_shared<UnlistedFileSystem>();
    if (!creationOwners) creationOwners = std::make_shared<NoCreationOwners>();
    if (!nativeSessions) nativeSessions = std::make_shared<NoNativeSessions>();
}

QCoro::Task<> VolumeManager::purgeStaleHandOverRecords() {
    try {
        // The listing comes before any removal: if it throws, nothing is purged, since a mount
        // still in use could not be told from a stale one.
        std::vector<AttachedImage> images = co_await system_.host->attachedImages();
        // Reads the mount ID out of the attached proxy files, which is file work and so belongs on
        // the worker too. Images without a path or of another kind are passed over.
        auto collect = [images] {
            std::set<Uuid, UuidLess> attached;
            for (const AttachedImage& image : images) {
                if (!image.path || !hasProxyExtension(*image.path)) continue;
                if (std::optional<Uuid> mountID = readCloudProxyFileMountID(*image.path)) attached.insert(*mountID);
            }
            return attached;
        };
        std::set<Uuid, UuidLess> attached = co_await runBlockingWork(WorkPriority::userInitiated, collect);
        // Holds its own reference to the keychain records and a copy of the IDs, so the worker
        // does not reach into the manager.
        auto purge = [keychain = neighbours_.keychainRecords, attached] {
            keychain->purgeContainerRegistrations();
            records::removeItems(handover::kMountTokenService, std::nullopt);
            records::removeItems(kCloudMountFailureService, std::nullopt);
            keychain->removeDetachedCloudMountDescriptors(attached);
        };
        co_await runBlockingWork(WorkPriority::userInitiated, purge);
    } catch (const std::exception& error) {
        // A record left behind goes with the next purge.
        qWarning("the purge of hand-over records stopped: %s", error.what());
    }
}

QCoro::Task<> VolumeManager::clearRestoreOnLaunchSnapshot() {
    try {
        auto forget = [keychain = neighbours_.keychainRecords] {
            keychain->forgetAllSavedPasswords();
            records::removeItems(kRestoreOnLaunchService, std::nullopt);
        };
        co_await runBlockingWork(WorkPriority::userInitiated, forget);
    } catch (const std::exception& error) {
        qWarning("the saved passwords could not all be forgotten: %s", error.what());
    }
    // Runs even when the keychain work above failed; the reload then brings the manager's list in
    // line with the cleared records.
    if (system_.records) system_.records->clearRecents();
    reloadRecentContainers();
}

}  // namespace tessarine
