/*
 * Forwards the steps of a native image attach: the attach goes to the mount host in the manager's
 * system, the checkpoint to the shared report function, and the log line and block identity to
 * static calls.
 */
#include "app/volumes/system/live_native_image_attach_operations.h"

#include <utility>

#include "app/volumes/system/native_checkpoint_report.h"
#include "app/volumes/volume_manager.h"
#include "engine/interface/diagnostics/storage_open_diagnostics.h"

namespace tessarine {

// Not a coroutine: the host's task is returned as it is, and this method does not touch the
// manager again after the call.
QCoro::Task<DiskImageAttachment> LiveNativeImageAttachOperations::attachImage(DiskImageAttachRequest request) {
    return manager_.system().host->attachImage(std::move(request));
}

QCoro::Task<void> LiveNativeImageAttachOperations::checkpoint(std::string stage, Uuid requestID) {
    return reportNativeCheckpoint(manager_, std::move(stage), requestID);
}

void LiveNativeImageAttachOperations::logAttachment(Uuid requestID, int32_t status, bool readOnly,
                                                    std::optional<int64_t> matching) {
    StorageOpenDiagnostics::imageAttachment(requestID, status, readOnly, matching);
}

SectorProbeBlockIdentity LiveNativeImageAttachOperations::blockIdentity(std::string bsdName) {
    return SectorProbeBlockIdentity::forDevice(bsdName);
}

}  // namespace tessarine
