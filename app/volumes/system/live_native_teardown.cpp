/*
 * Matches a raw service mount to its kernel table row in two passes over one snapshot: the look-up
 * proves the mount point, then the scan reads that row's ID and source. Sharing the snapshot keeps
 * both passes on the same state of the table.
 */
#include "app/volumes/system/live_native_teardown.h"

#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/raw_service_mount_lookup.h"

namespace tessarine {

std::optional<NativeTVCServiceMount> findRawServiceMountIn(const RawServiceMountQuery& query,
                                                           const std::vector<KernelMountTable::Entry>& snapshot,
                                                           const std::string& mountRoot) {
    const std::optional<StorageURL> point = lookupRawServiceMountIn(query, snapshot, mountRoot);
    if (!point) return std::nullopt;
    // The filesystem type is compared as well as the point, so another filesystem's row at the
    // same path does not lend its ID.
    for (const KernelMountTable::Entry& entry : snapshot)
        if (entry.filesystem == "tessarine" && entry.point == point->path())
            return NativeTVCServiceMount{*point, NativeTVCServiceIdentity{entry.fileSystemID, entry.source}};
    return std::nullopt;
}

std::optional<NativeTVCServiceMount> findRawServiceMount(const RawServiceMountQuery& query) {
    return findRawServiceMountIn(query, KernelMountTable::scan(), liveMountRoot());
}

}  // namespace tessarine
