#pragma once

// The registration steps of a native session's close: retirement once the
// service volume and the images are gone (the hand-over to the file-system
// extension must be closed, a write failure the extension recorded is
// announced, then the registration is re-armed in the registry), the
// finalisation after the session reached `closed`, and the recovery of a
// registration from its intent record for a session rebuilt without one.
// The registry refuses the main thread: its work runs on the pool.

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <string>

#include "engine/interface/policy/storage_url.h"
#include "registry/hand_over_records.h"

namespace tessarine {

struct NativeRegistrationOperations {
    // Main actor: announces a write failure recorded for the registration
    // once, under the storage's name (the volume manager's
    // reportNativeWriteFailure). Must be given for retirement.
    std::function<QCoro::Task<void>(SectorProbeRegistration, std::string storageName)> reportWriteFailure;
    std::optional<std::function<QCoro::Task<void>(std::string stage, Uuid requestID)>> checkpoint;

    // Blocking members (called on the pool).
    // Whether the hand-over is closed now (a provably gone claimant's is closed here).
    std::function<bool(SectorProbeRegistration)> retireExitedClaimant;
    std::function<void(SectorProbeRegistration)> rearm;
    std::function<void(SectorProbeRegistration)> close;
    std::function<std::optional<SectorProbeRegistration>(Uuid)> loadIntent;

    // Fills every blocking member left empty with the live registry's.
    void fillDefaults();
};

// The name a write-failure notice gives a container: its file name without
// the extension ("Work.tvc" is "Work").
std::string nativeStorageName(const StorageURL& containerURL);

// EBUSY while a claimant may still be alive (nothing else done); otherwise
// the notice, the re-arm and the checkpoint "registration-retired", each
// error passed on with the steps before it kept.
QCoro::Task<void> retireNativeRegistration(NativeRegistrationOperations operations, StorageURL containerURL,
                                           SectorProbeRegistration registration);
// Closes the registration (EBUSY while its credential or transport receipt
// remains), then the checkpoint "registration-finalized".
QCoro::Task<void> finalizeNativeRegistration(NativeRegistrationOperations operations,
                                             SectorProbeRegistration registration);
// The registration the intent record of the request holds, or none without
// one; ESTALE for a record of another request.
QCoro::Task<std::optional<SectorProbeRegistration>> recoverNativeRegistration(NativeRegistrationOperations operations,
                                                                              Uuid requestID);

}  // namespace tessarine
