/*
 * Adds the two registration steps that need the volume manager, the write-failure notice and the
 * checkpoint, to a base class whose other steps are inherited unchanged.
 */
#include "app/volumes/system/live_native_registration.h"

#include <utility>

#include "app/volumes/system/native_checkpoint_report.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

LiveNativeRegistrationOperations::LiveNativeRegistrationOperations(VolumeManager& manager) : manager_(manager) {}

QCoro::Task<void> LiveNativeRegistrationOperations::reportWriteFailure(SectorProbeRegistration registration,
                                                                       std::string storageName) {
    return manager_.reportNativeWriteFailure(std::move(registration), std::move(storageName));
}

// Uses the same report function as the attach and inner volume operations, so a stage is reported
// alike from all three.
QCoro::Task<void> LiveNativeRegistrationOperations::checkpoint(std::string stage, Uuid requestID) {
    return reportNativeCheckpoint(manager_, std::move(stage), requestID);
}

}  // namespace tessarine
