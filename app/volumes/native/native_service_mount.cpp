/*
 * Mounts the raw service volume by one of two routes, block device or container path, which then
 * join in a common proof. A first look-up finds the mount, and a second one must confirm its path
 * and source before a lease is activated. A failed step throws and skips the rest; nothing here
 * unmounts what is already mounted. Blocking calls go to the pool, and the session and
 * registration are held by value across the suspensions.
 */
#include "app/volumes/native/native_service_mount.h"

#include <cerrno>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "app/volumes/native/native_transport_image.h"
#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

// Being noreturn, it lets the guards below dereference right after their test, since control does
// not come back from a failure.
[[noreturn]] void failServiceMount(int code) { throw PlatformError::posix(code); }

// The result type is deduced from the work, so one helper serves both the store without a result
// and the look-ups.
template <class Work>
auto serviceMountBlocking(Work work) {
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

// Two kinds of emptiness are refused: no cell at all, and a cell without an image. The reference
// points into the shared cell, so it must not be kept beyond the cell's content.
const NativeTVCTransportImage& heldTransportImage(const NativeServiceMountSession& session) {
    if (!session.transportImage || !*session.transportImage) failServiceMount(ESTALE);
    return **session.transportImage;
}

// Block route: the binding the host reads to serve the device, then the
// device's mount.
QCoro::Task<void> mountTransportService(NativeServiceMountOperations& operations,
                                        const NativeServiceMountSession& session,
                                        const SectorProbeRegistration& registration) {
    // Copied because the cell is shared and this coroutine suspends below: the binding and the
    // mount must speak of the same device.
    const NativeTVCTransportImage transport = heldTransportImage(session);
    const SectorProbeBlockIdentity identity = transportBlockIdentity(transport);
    auto store = [&operations, binding = SectorProbeBlockBinding{1, identity, registration}] {
        operations.storeBlockBinding(binding);
    };
    QCoro::Task<void> storing = serviceMountBlocking(std::move(store));
    // The mount may start only once the binding is stored; a failed store throws here and nothing
    // is mounted.
    co_await std::move(storing);
    QCoro::Task<void> mounting =
        operations.mountBlockResource(transport.device, identity.registryEntryID, session.readOnly);
    co_await std::move(mounting);
}

// Path route: the container itself, through the access that lasts only as
// long as the mount call.
QCoro::Task<StorageURL> mountContainerService(NativeServiceMountOperations& operations,
                                              const NativeServiceMountSession& session) {
    QCoro::Task<NativeScopedAccess> accessing = operations.securityScopedAccess(session.containerURL, session.readOnly);
    NativeScopedAccess access = co_await std::move(accessing);
    // The mount call takes "writable" where the session holds "read-only", hence the negation: a
    // read-only session passes false together with "ro,nobrowse".
    QCoro::Task<StorageURL> mounting =
        operations.mountPathResource(access.url, !session.readOnly, nativeServiceMountOptions(session.readOnly));
    StorageURL mounted = co_await std::move(mounting);
    // Gives up this hold as soon as the mount has returned; if the mount throws, unwinding
    // releases it instead.
    access.holder.reset();
    co_return mounted;
}

}  // namespace

std::vector<std::string> nativeServiceMountOptions(bool readOnly) {
    // The flag and its value are separate elements, as in an argument list.
    return {"-o", readOnly ? "ro,nobrowse" : "rw,nobrowse"};
}

NativeTVCServiceIdentity resolveServiceIdentity(NativeServiceMountOperations& operations, const StorageURL& serviceURL,
                                                const SectorProbeRegistration& registration,
                                                const std::string& expectedSource) {
    RawServiceMountQuery query;
    query.serviceURL = serviceURL;
    query.requestID = registration.requestID;
    query.readOnly = registration.readOnly;
    query.expectedSource = expectedSource;
    const std::optional<NativeTVCServiceMount> found = operations.findServiceMount(query);
    // The answer is compared again although the query already named both values, so a mount with
    // another path or source is refused whatever the look-up returned.
    if (!found || found->url.path() != serviceURL.path() || found->identity.source != expectedSource)
        failServiceMount(ESTALE);
    return found->identity;
}

// Session and registration are taken by value because a coroutine's reference parameters could
// dangle after a suspension; only the operations rely on the caller to keep them alive.
QCoro::Task<NativeTVCServiceMount> mountNativeService(NativeServiceMountOperations& operations,
                                                      NativeServiceMountSession session,
                                                      SectorProbeRegistration registration) {
    QCoro::Task<void> preparing = operations.prepareFileSystemExtension();
    co_await std::move(preparing);

    // Stays empty on the block route, whose mount call reports no path; the look-up then has to go
    // by the request ID and the other query fields.
    std::optional<StorageURL> expectedURL;
    if (session.blockTransport) {
        QCoro::Task<void> mounting = mountTransportService(operations, session, registration);
        co_await std::move(mounting);
    } else {
        QCoro::Task<StorageURL> mounting = mountContainerService(operations, session);
        expectedURL = co_await std::move(mounting);
    }

    RawServiceMountQuery query;
    query.serviceURL = expectedURL;
    query.requestID = registration.requestID;
    query.readOnly = registration.readOnly;
    query.privateMountPoint = true;
    auto find = [&operations, query] { return operations.findServiceMount(query); };
    QCoro::Task<std::optional<NativeTVCServiceMount>> finding = serviceMountBlocking(std::move(find));
    const std::optional<NativeTVCServiceMount> found = co_await std::move(finding);
    if (!found) failServiceMount(ESTALE);
    const StorageURL serviceURL = found->url;

    // The block route expects the device as the source, the path route the container's path. The
    // cell is read anew, so one emptied since the mount ends in ESTALE.
    const std::string expectedSource =
        session.blockTransport ? heldTransportImage(session).device : session.containerURL.path();
    auto resolve = [&operations, serviceURL, registration, expectedSource] {
        return resolveServiceIdentity(operations, serviceURL, registration, expectedSource);
    };
    QCoro::Task<NativeTVCServiceIdentity> resolving = serviceMountBlocking(std::move(resolve));
    const NativeTVCServiceIdentity identity = co_await std::move(resolving);

    // Comes after the identity is resolved, so a lease is not activated for an unproven mount. It
    // uses the path that was found, which exists on both routes.
    if (session.leaseRequired) {
        if (!operations.hasLeaseActivation()) failServiceMount(ESTALE);
        QCoro::Task<void> activating = operations.activateLease(serviceURL.path());
        co_await std::move(activating);
    }
    // The last step that can fail: an error here reaches the caller although the volume is mounted
    // and any required lease is active.
    QCoro::Task<void> checkpoint = operations.checkpoint("service-mounted", registration.requestID);
    co_await std::move(checkpoint);
    co_return NativeTVCServiceMount{serviceURL, identity};
}

}  // namespace tessarine
