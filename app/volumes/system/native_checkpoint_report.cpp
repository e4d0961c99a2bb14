/*
 * Reports a stage to the checkpoint of the manager's native route and finishes at once when that
 * route has none.
 */
#include "app/volumes/system/native_checkpoint_report.h"

#include <utility>

#include "app/volumes/volume_manager.h"

namespace tessarine {

QCoro::Task<void> reportNativeCheckpoint(VolumeManager& manager, std::string stage, Uuid requestID) {
    NativeRoutePort& native = *manager.system().native;
    if (!native.hasNativeCheckpoint()) co_return;
    QCoro::Task<void> reporting = native.nativeCheckpoint(std::move(stage), requestID);
    co_await std::move(reporting);
}

}  // namespace tessarine
