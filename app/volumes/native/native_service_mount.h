#pragma once

// The raw service volume of a native session: the host mounts the registered
// container (path route) or the attached transport device (block route) at
// "<mount root>/Tessarine RAW <UUID>", serving the decrypted image
// "disk.raw"; the mount is then proved from the kernel's table to be exactly
// that one, of the module's type, not for browsing, of the registration's
// read-only state and from the expected source, before the protection lease
// is activated for it. A mount made before a later failure is left for the
// session's clean-up, which finds it by the request alone.

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/raw_service_mount_query.h"
#include "engine/interface/policy/storage_url.h"
#include "registry/hand_over_records.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// The access to the container a path mount is made through: the URL to
// mount, held until the holder is released.
struct NativeScopedAccess {
    StorageURL url;
    std::shared_ptr<void> holder;
};

// The transport image the transport hook attached; shared with it.
using NativeTransportImageCell = std::shared_ptr<std::optional<NativeTVCTransportImage>>;

// What the service mount reaches the world through: the volume manager's
// operations (the lease's activation exists exactly when the session holds a
// lease; a route without a checkpoint labels nothing) and the look-up of the
// raw service mount in the kernel's table.
class NativeServiceMountOperations {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~NativeServiceMountOperations() = default;

    virtual Task<void> prepareFileSystemExtension() = 0;
    virtual Task<void> mountBlockResource(std::string device, uint64_t registryEntryID, bool readOnly) = 0;
    virtual Task<NativeScopedAccess> securityScopedAccess(StorageURL url, bool readOnly) = 0;
    virtual Task<StorageURL> mountPathResource(StorageURL url, bool writable, std::vector<std::string> options) = 0;
    virtual bool hasLeaseActivation() const = 0;
    virtual Task<void> activateLease(std::string mountPath) = 0;
    virtual Task<void> checkpoint(std::string stage, Uuid requestID) = 0;

    // Blocking members (called on the pool, never on the main thread).
    virtual void storeBlockBinding(SectorProbeBlockBinding binding) = 0;
    // The raw service mount the query finds, proven as the query asks: its
    // point and what the table shows of it; none when there is no such mount.
    virtual std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) = 0;
};

// What one session's service mount is bound with.
struct NativeServiceMountSession {
    // The block route: the host serves the attached transport device.
    bool blockTransport = false;
    NativeTransportImageCell transportImage = std::make_shared<std::optional<NativeTVCTransportImage>>();
    bool readOnly = true;
    StorageURL containerURL;
    // The mounting open activates the protection lease for the service volume.
    bool leaseRequired = false;
};

// The `mountService` hook. ESTALE for an empty transport cell (before any
// mount), a transport image without block identity, no provable raw service
// mount, a required lease that is missing; the errors of the binding's
// store, the system operations, the look-up, the activation and the
// checkpoint ("service-mounted"). The operations must outlive the task.
QCoro::Task<NativeTVCServiceMount> mountNativeService(NativeServiceMountOperations& operations,
                                                      NativeServiceMountSession session,
                                                      SectorProbeRegistration registration);

// Blocking: the identity of the raw service mount at `serviceURL` that the
// table shows of the module's type, not for browsing, of the registration's
// read-only state and from `expectedSource`; ESTALE when there is no such
// one mount (the look-up's errors passed on).
NativeTVCServiceIdentity resolveServiceIdentity(NativeServiceMountOperations& operations, const StorageURL& serviceURL,
                                                const SectorProbeRegistration& registration,
                                                const std::string& expectedSource);

// The options of the path route's mount.
std::vector<std::string> nativeServiceMountOptions(bool readOnly);

}  // namespace tessarine
