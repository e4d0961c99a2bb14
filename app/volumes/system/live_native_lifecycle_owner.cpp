/*
 * Runs the two native session commands over a volume manager. Each coroutine builds its operations
 * object as a local, starts the matching routine with it and awaits the result.
 */
#include "app/volumes/system/live_native_lifecycle_owner.h"

#include <memory>
#include <utility>

#include "app/volumes/native/route/native_lifecycle_owner_steps.h"
#include "app/volumes/system/live_native_lifecycle_inventory.h"
#include "app/volumes/system/live_native_mount_retirement.h"
#include "app/volumes/system/live_native_session_operations.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

QCoro::Task<void> runNativeLifecycleOwnerOf(VolumeManager& manager, Uuid request, SectorProbeWorkerIdentity parent) {
    // `steps` lives in this coroutine's frame. Awaiting the owner here, instead of returning its
    // task, keeps `steps` alive until the owner has finished.
    LiveNativeLifecycleOwnerSteps steps(manager, std::make_shared<LiveNativeSessionOperations>(),
                                        std::make_unique<LiveNativeLifecycleInventory>(manager.system().native));
    QCoro::Task<void> owning = runNativeLifecycleOwner(steps, request, parent);
    co_await std::move(owning);
}

QCoro::Task<bool> retireNativeMountByPathOf(VolumeManager& manager, std::string path) {
    // The same holds here: the operations must stay in this frame until the awaited eject ends.
    LiveNativeMountRetirement operations(manager);
    QCoro::Task<bool> retiring = retireNativeMountByPath(*manager.system().host, operations, std::move(path));
    co_return co_await std::move(retiring);
}

}  // namespace tessarine
