#pragma once

// The operations the application lends a native session, and their binding
// into the session's hooks. An operation is given the manager, the values the
// session was opened with and the session's own cells; the hooks hand on
// what the session passes. The live operations and the tests' recording
// fakes fill the same record, so the open and the recovery run unchanged
// against either.

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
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

struct NativeSessionOperations {
    using Registration = SectorProbeRegistration;
    using Context = NativeSessionContext;
    template <class T>
    using Task = QCoro::Task<T>;

    // Publishes the opened source's registration (password, request).
    std::function<Task<Registration>(Context, std::string, Uuid)> registerSource;
    std::function<Task<NativeTVCServiceMount>(Context, Registration)> mountService;
    std::function<Task<NativeTVCImage>(Context, StorageURL serviceURL, Registration)> attachImage;
    std::function<Task<std::vector<NativeTVCVolume>>(Context, NativeTVCImage, Registration)> mountNativeVolumes;
    std::function<Task<void>(Context, std::optional<StorageURL>, std::optional<NativeTVCImage>, Registration,
                             std::optional<NativeTVCServiceIdentity>)>
        detachImage;
    std::function<Task<void>(Context, std::optional<StorageURL>, Registration, std::optional<NativeTVCServiceIdentity>)>
        unmountService;
    std::function<Task<void>(Context, Registration)> retireRegistration;
    std::function<Task<void>(Context)> releaseSource;
    std::function<Task<void>(Context, NativeSessionSnapshot)> persist;
    // Given only where the binding asks for block transport.
    std::function<Task<NativeTVCTransportImage>(Context, Registration)> attachTransport;
    std::function<Task<void>(Context, std::optional<NativeTVCTransportImage>, Registration)> detachTransport;
    // Holds no manager: looks a registration up by request.
    std::function<Task<std::optional<Registration>>(Uuid)> recoverRegistration;
    std::function<Task<void>(Context, Registration)> finalizeRegistration;
    decltype(detachImage) forcedDetachImage;
    decltype(unmountService) forcedUnmountService;
    // Not a hook: the image's volumes (image, read-only, mount, base name),
    // mounted, or only listed with their file systems.
    std::function<Task<std::vector<NativeTVCVolume>>(VolumeManager&, NativeTVCImage, bool, bool,
                                                     std::optional<std::string>)>
        mountImageVolumes;
    // Blocking: the record of a request, its folder made when missing.
    std::function<StorageURL(Uuid)> recordURL = nativeSessionRecordURL;
};

// The `changed` hook of every session: "native TVC request=<UUID> stage=<phase>".
void logNativeSessionStage(VolumeManager& manager, const NativeSessionSnapshot& snapshot);

// The hooks of one session: each calls its operation with the context; the
// transport hooks only with block transport. Operations left empty stay
// empty hooks.
NativeTVCSession<SectorProbeRegistration>::Hooks bindNativeSessionHooks(const NativeSessionOperations& operations,
                                                                        NativeSessionContext context);

// Closes a session (not forced) and answers its failure instead of throwing
// it, for callers that go on either way and look at the phase it reached.
struct NativeCloseOutcome {
    std::exception_ptr failure;  // none: closed
};
QCoro::Task<NativeCloseOutcome> closeNativeSessionKeepingFailure(NativeTVCSession<SectorProbeRegistration>& session);

}  // namespace tessarine
