/*
 * Forwards the attach and detach of a transport image to the volume manager's mount host and its
 * log lines to the activity log, returning the host's tasks unchanged, so their results and errors
 * reach the awaiting caller.
 */
#include "app/volumes/system/live_native_transport_operations.h"

#include <utility>

#include "app/volumes/volume_manager.h"

namespace tessarine {

QCoro::Task<DiskImageAttachment> LiveNativeTransportOperations::attachImage(DiskImageAttachRequest request) {
    return manager_.system().host->attachImage(std::move(request));
}

QCoro::Task<DiskToolAnswer> LiveNativeTransportOperations::detachImage(
    std::string device, bool force, std::optional<std::chrono::nanoseconds> timeout) {
    return manager_.system().host->detachImage(std::move(device), force, timeout);
}

void LiveNativeTransportOperations::log(std::string line) { manager_.appendLog(line); }

}  // namespace tessarine
