#pragma once

// The registration steps of a native session's close: retirement once the
// service volume and the images are gone (the hand-over to the file-system
// extension must be closed, a write failure the extension recorded is
// announced, then the registration is re-armed in the registry), the
// finalisation after the session reached `closed`, and the recovery of a
// registration from its intent record for a session rebuilt without one.
// The registry refuses the main thread: its work runs on the pool.

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

#include "engine/interface/policy/storage_url.h"
#include "registry/hand_over_records.h"

namespace tessarine {

class NativeRegistrationOperations {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~NativeRegistrationOperations() = default;

    // Main actor: announces a write failure recorded for the registration
    // once, under the storage's name (the volume manager's
    // reportNativeWriteFailure), and labels a stage of the request.
    virtual Task<void> reportWriteFailure(SectorProbeRegistration registration, std::string storageName) = 0;
    virtual Task<void> checkpoint(std::string stage, Uuid requestID) = 0;

    // Blocking members (called on the pool).
    // Whether the hand-over is closed now (a provably gone claimant's is closed here).
    virtual bool retireExitedClaimant(SectorProbeRegistration registration) = 0;
    virtual void rearm(SectorProbeRegistration registration) = 0;
    virtual void close(SectorProbeRegistration registration) = 0;
    virtual std::optional<SectorProbeRegistration> loadIntent(Uuid requestID) = 0;
};

// The live registry's blocking members, for a registration without a volume
// manager: it announces no write failure and labels no stage.
class RegistryNativeRegistration : public NativeRegistrationOperations {
public:
    Task<void> reportWriteFailure(SectorProbeRegistration registration, std::string storageName) override;
    Task<void> checkpoint(std::string stage, Uuid requestID) override;
    bool retireExitedClaimant(SectorProbeRegistration registration) override;
    void rearm(SectorProbeRegistration registration) override;
    void close(SectorProbeRegistration registration) override;
    std::optional<SectorProbeRegistration> loadIntent(Uuid requestID) override;
};

// The name a write-failure notice gives a container: its file name without
// the extension ("Work.tvc" is "Work").
std::string nativeStorageName(const StorageURL& containerURL);

// EBUSY while a claimant may still be alive (nothing else done); otherwise
// the notice, the re-arm and the checkpoint "registration-retired", each
// error passed on with the steps before it kept.
// The operations of each step must outlive its task.
QCoro::Task<void> retireNativeRegistration(NativeRegistrationOperations& operations, StorageURL containerURL,
                                           SectorProbeRegistration registration);
// Closes the registration (EBUSY while its credential or transport receipt
// remains), then the checkpoint "registration-finalized".
QCoro::Task<void> finalizeNativeRegistration(NativeRegistrationOperations& operations,
                                             SectorProbeRegistration registration);
// The registration the intent record of the request holds, or none without
// one; ESTALE for a record of another request.
QCoro::Task<std::optional<SectorProbeRegistration>> recoverNativeRegistration(NativeRegistrationOperations& operations,
                                                                              Uuid requestID);

}  // namespace tessarine
