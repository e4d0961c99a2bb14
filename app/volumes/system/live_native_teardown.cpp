#include "app/volumes/system/live_native_teardown.h"

#include <utility>

#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/raw_service_mount_lookup.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

std::optional<NativeTVCServiceMount> findRawServiceMountIn(const RawServiceMountQuery& query,
                                                           const std::vector<KernelMountTable::Entry>& snapshot,
                                                           const std::string& mountRoot) {
    const std::optional<StorageURL> point = lookupRawServiceMountIn(query, snapshot, mountRoot);
    if (!point) return std::nullopt;
    for (const KernelMountTable::Entry& entry : snapshot)
        if (entry.filesystem == "tessarine" && entry.point == point->path())
            return NativeTVCServiceMount{*point, NativeTVCServiceIdentity{entry.fileSystemID, entry.source}};
    return std::nullopt;
}

std::optional<NativeTVCServiceMount> findRawServiceMount(const RawServiceMountQuery& query) {
    return findRawServiceMountIn(query, KernelMountTable::scan(), liveMountRoot());
}

NativeTeardownOperations liveNativeTeardownOperations(VolumeManager& manager) {
    NativeTeardownOperations operations;
    operations.listImages = listingOf(manager.system().host);
    operations.unmountVolume = unmountingOf(manager.system().host);
    operations.unmountVolumeAndFolder = folderUnmountingOf(manager.system().host);
    operations.detachImage = detachingOf(manager.system().host);
    operations.sleep = manager.system().sleep;
    operations.log = [&manager](std::string line) { manager.appendLog(line); };
    operations.checkpoint = checkpointOf(manager.system().native);
    operations.findServiceMount = findRawServiceMount;
    operations.fillDefaults();
    return operations;
}

}  // namespace tessarine
