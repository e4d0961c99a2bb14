#include "app/volumes/system/live_native_lifecycle_owner.h"

#include <chrono>
#include <memory>
#include <utility>

#include "app/volumes/native/native_mount_retirement.h"
#include "app/volumes/native/route/native_lifecycle_owner_steps.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/live_native_lifecycle_inventory.h"
#include "app/volumes/system/live_native_session_operations.h"
#include "app/volumes/system/live_native_teardown.h"
#include "app/volumes/system/native_dependent_storages.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

QCoro::Task<void> runNativeLifecycleOwnerOf(VolumeManager& manager, Uuid request, SectorProbeWorkerIdentity parent) {
    LiveNativeLifecycleOwnerSteps steps(
        manager, liveNativeSessionOperations(),
        std::make_unique<LiveNativeLifecycleInventory>(manager.system().host, manager.system().native));
    QCoro::Task<void> owning = runNativeLifecycleOwner(steps, request, parent);
    co_await std::move(owning);
}

QCoro::Task<bool> retireNativeMountByPathOf(VolumeManager& manager, std::string path) {
    NativeMountRetirementOperations operations;
    operations.listImages = listingOf(manager.system().host);
    operations.listDisks = diskListingOf(manager.system().host);
    operations.diskInfo = diskInfoOf(manager.system().host);
    operations.volumePresent = presenceOf(manager.system().native);
    operations.sleep = manager.system().sleep;
    operations.now = [] { return std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()); };
    operations.mountRoot = liveMountRoot();
    operations.findServiceMount = [](RawServiceMountQuery query) { return findRawServiceMount(query); };
    operations.ensureNoDependentStorages = [](NativeSessionSnapshot snapshot, StorageURL recordURL,
                                              StorageURL mountURL) {
        ensureNoDependentNativeStorages(snapshot, recordURL, mountURL);
    };
    operations.detachServiceAttachment = [protection = manager.system().protection](Uuid attachment) {
        return protection->guardDetachNativeImage(attachment);
    };
    operations.fillDefaults();
    QCoro::Task<bool> retiring = retireNativeMountByPath(std::move(operations), std::move(path));
    co_return co_await std::move(retiring);
}

}  // namespace tessarine
