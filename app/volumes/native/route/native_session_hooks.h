#pragma once

// The operations the application lends a native session. An operation is
// given the manager, the values the session was opened with and the
// session's own cells; the session's bound hooks hand on what the session
// passes. The live operations and the tests' recording fakes implement the
// same interface, so the open and the recovery run unchanged against either.

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/native_session_store.h"
#include "app/volumes/native/native_tvc_session.h"
#include "app/volumes/volume_types.h"
#include "engine/interface/sources/storage_source_access.h"
#include "guard/protocol/control_records.h"

namespace tessarine {

class VolumeManager;

// What one session is opened with; fixed for its life.
struct NativeSessionBinding {
    StorageURL url = StorageURL::fileURL("");        // the container
    StorageURL recordURL = StorageURL::fileURL("");  // the session record
    bool readOnly = true;
    // The container is attached as a transport image before the service mount.
    bool blockTransport = false;
    std::optional<StorageSourceAccess> source;  // none for a session retired from its record
    // The record a retired session was rebuilt from; none for a session this
    // process opens, which alone gets a lifecycle owner.
    std::optional<NativeSessionSnapshot> initialSnapshot;
    std::optional<std::string> ownedBusyMark;
    std::vector<TVCKeyFileCapability> keyFiles;
    std::vector<TVCKeyFileCapability> privateKeys;
    std::optional<TVCKeyFileCapability> headerBackup;
    std::optional<std::string> baseName;  // of the inner volumes' mount points
    std::optional<StorageGuardMountLease> lease;
    // Whether the service mount activates the lease (the mounting open only).
    bool activateLease = false;
    // Whether the session returns the lease as it releases its source. A
    // mount's lease goes back with its volume's close instead; only a session
    // that no volume outlives (a diagnostic's) returns its own.
    bool releaseLease = false;
    // Whether each inner volume is read back after its mount and the result
    // logged (the sector diagnostic's).
    bool auditVolumes = false;
};

// What several operations of one session share and change.
struct NativeSessionCells {
    std::optional<NativeTVCTransportImage> transportImage;
    // Left by the registration, checked against the served image before it
    // is attached.
    std::optional<std::vector<uint8_t>> imageCheck;
    // The last record written.
    std::optional<NativeSessionSnapshot> lastWritten;
    // The volume the protection service mounted with the image it attached
    // for a process without root: the session's one inner volume.
    std::optional<NativeTVCVolume> serviceVolume;
};

// What every operation of one session is given besides the hook's own
// arguments.
struct NativeSessionContext {
    VolumeManager* manager = nullptr;
    std::shared_ptr<const NativeSessionBinding> binding;
    std::shared_ptr<NativeSessionCells> cells;
};

class NativeSessionOperations {
public:
    using Registration = SectorProbeRegistration;
    using Context = NativeSessionContext;
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~NativeSessionOperations() = default;

    // Publishes the opened source's registration (password, request).
    virtual Task<Registration> registerSource(Context context, std::string password, Uuid requestID) = 0;
    virtual Task<NativeTVCServiceMount> mountService(Context context, Registration registration) = 0;
    virtual Task<NativeTVCImage> attachImage(Context context, StorageURL serviceURL, Registration registration) = 0;
    virtual Task<std::vector<NativeTVCVolume>> mountNativeVolumes(Context context, NativeTVCImage image,
                                                                  Registration registration) = 0;
    virtual Task<void> detachImage(Context context, std::optional<StorageURL> serviceURL,
                                   std::optional<NativeTVCImage> image, Registration registration,
                                   std::optional<NativeTVCServiceIdentity> identity) = 0;
    virtual Task<void> unmountService(Context context, std::optional<StorageURL> serviceURL, Registration registration,
                                      std::optional<NativeTVCServiceIdentity> identity) = 0;
    virtual Task<void> retireRegistration(Context context, Registration registration) = 0;
    virtual Task<void> releaseSource(Context context) = 0;
    virtual Task<void> persist(Context context, NativeSessionSnapshot snapshot) = 0;
    // Called only where the binding asks for block transport.
    virtual Task<NativeTVCTransportImage> attachTransport(Context context, Registration registration) = 0;
    virtual Task<void> detachTransport(Context context, std::optional<NativeTVCTransportImage> image,
                                       Registration registration) = 0;
    // Holds no manager: looks a registration up by request.
    virtual bool hasRecoverRegistration() const = 0;
    virtual Task<std::optional<Registration>> recoverRegistration(Uuid requestID) = 0;
    virtual bool hasFinalizeRegistration() const = 0;
    virtual Task<void> finalizeRegistration(Context context, Registration registration) = 0;
    // The forced forms of the image detach and the service unmount.
    virtual bool hasForcedTeardown() const = 0;
    virtual Task<void> forcedDetachImage(Context context, std::optional<StorageURL> serviceURL,
                                         std::optional<NativeTVCImage> image, Registration registration,
                                         std::optional<NativeTVCServiceIdentity> identity) = 0;
    virtual Task<void> forcedUnmountService(Context context, std::optional<StorageURL> serviceURL,
                                            Registration registration,
                                            std::optional<NativeTVCServiceIdentity> identity) = 0;
    // Not a hook: the image's volumes (image, read-only, mount, base name),
    // mounted, or only listed with their file systems.
    virtual bool hasImageVolumes() const = 0;
    virtual Task<std::vector<NativeTVCVolume>> mountImageVolumes(VolumeManager& manager, NativeTVCImage image,
                                                                 bool readOnly, bool mount,
                                                                 std::optional<std::string> baseName) = 0;
    // Blocking: the record of a request, its folder made when missing.
    virtual StorageURL recordURL(Uuid requestID) = 0;
};

// The `changed` hook of every session: "native TVC request=<UUID> stage=<phase>".
void logNativeSessionStage(VolumeManager& manager, const NativeSessionSnapshot& snapshot);

// Closes a session (not forced) and answers its failure instead of throwing
// it, for callers that go on either way and look at the phase it reached.
struct NativeCloseOutcome {
    std::exception_ptr failure;  // none: closed
};
QCoro::Task<NativeCloseOutcome> closeNativeSessionKeepingFailure(NativeTVCSession<SectorProbeRegistration>& session);

}  // namespace tessarine
