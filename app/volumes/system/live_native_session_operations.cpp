/*
 * Implements the steps of a native session, from registering the source through mounting and
 * attaching to teardown. Each step builds a small operations object over the manager, calls the
 * matching free function and awaits it. State that must survive from one step to the next lives in
 * the context's shared cells: the first decrypted block, the transport image and the volume
 * mounted by the protection service. Image attach, volume mount and image detach each have a
 * second path for the protection service, and the attachment id in the image keeps the later steps
 * on the path the attach took.
 */
#include "app/volumes/system/live_native_session_operations.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "app/volumes/native/native_image_attach.h"
#include "app/volumes/native/native_image_detach.h"
#include "app/volumes/native/native_service_mount.h"
#include "app/volumes/native/native_service_unmount.h"
#include "app/volumes/native/native_session_store.h"
#include "app/volumes/native/native_source_registration.h"
#include "app/volumes/native/native_transport_image.h"
#include "app/volumes/native/route/native_snapshot_persist.h"
#include "app/volumes/system/live_native_image_attach_operations.h"
#include "app/volumes/system/live_native_image_volume_operations.h"
#include "app/volumes/system/live_native_registration.h"
#include "app/volumes/system/live_native_service_attach.h"
#include "app/volumes/system/live_native_service_mount.h"
#include "app/volumes/system/live_native_teardown.h"
#include "app/volumes/system/live_native_teardown_operations.h"
#include "app/volumes/system/live_native_transport_operations.h"
#include "app/volumes/system/native_checkpoint_report.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

using Registration = SectorProbeRegistration;
using Context = NativeSessionContext;

// The session's transport image, shared with the steps that take a cell of
// their own.
std::shared_ptr<std::optional<NativeTVCTransportImage>> transportCell(const Context& c) {
    // This shared pointer points at one member but owns the whole cells object, so the cell stays
    // valid even if the context that supplied it is gone.
    return {c.cells, &c.cells->transportImage};
}

// Teardown receives the live transport cell and not a copy of the image, so it sees what
// attachTransport stored and what detachTransport cleared.
NativeTeardownSession teardownSession(const Context& c) {
    NativeTeardownSession session;
    session.blockTransport = c.binding->blockTransport;
    session.containerURL = c.binding->url;
    session.transportImage = transportCell(c);
    return session;
}

}  // namespace

QCoro::Task<Registration> LiveNativeSessionOperations::registerSource(Context c, std::string password, Uuid requestID) {
    const NativeSessionBinding& binding = *c.binding;
    NativeSourceRegistration source;
    source.url = binding.url;
    source.source = binding.source;
    source.readOnly = binding.readOnly;
    source.ownedBusyMark = binding.ownedBusyMark;
    source.unlock.keyFiles = binding.keyFiles;
    source.unlock.privateKeys = binding.privateKeys;
    source.unlock.headerBackup = binding.headerBackup;
    source.baseName = binding.baseName;
    NativeRegistrationSession session;
    // Keeps the first block for attachImage, which hands the same cell on as the expected content.
    // The callback captures the cells by shared ownership, so it does not depend on the context's
    // lifetime.
    session.keepFirstBlock = [cells = c.cells](std::vector<uint8_t> block) { cells->imageCheck = std::move(block); };
    // With no checkpoint configured the session keeps its default member, and registration goes
    // ahead without one.
    if (auto checkpoint = checkpointOf(c.manager->system().native)) session.checkpoint = std::move(*checkpoint);
    QCoro::Task<Registration> registering =
        registerNativeSource(std::move(source), std::move(session), std::move(password), requestID);
    co_return co_await std::move(registering);
}

QCoro::Task<NativeTVCServiceMount> LiveNativeSessionOperations::mountService(Context c, Registration registration) {
    // Both the request and a lease are needed. With activateLease set but no lease, this is false,
    // the operations get nullopt and hasLeaseActivation() answers false, so the session's flag and
    // the operations agree.
    const bool leaseRequired = c.binding->activateLease && c.binding->lease.has_value();
    LiveNativeServiceMount operations(*c.manager, leaseRequired ? c.binding->lease : std::nullopt);
    NativeServiceMountSession session;
    session.blockTransport = c.binding->blockTransport;
    session.transportImage = transportCell(c);
    session.readOnly = c.binding->readOnly;
    session.containerURL = c.binding->url;
    session.leaseRequired = leaseRequired;
    QCoro::Task<NativeTVCServiceMount> mounting =
        mountNativeService(operations, std::move(session), std::move(registration));
    // Awaited here and not returned as a task, because the mount uses the local operations object,
    // which must live until the mount has finished.
    co_return co_await std::move(mounting);
}

QCoro::Task<NativeTVCImage> LiveNativeSessionOperations::attachImage(Context c, StorageURL serviceURL,
                                                                     Registration registration) {
    if (c.manager->system().native->nativeAttachThroughService) {
        const NativeFirstBlockCell firstBlock(c.cells, &c.cells->imageCheck);
        // The first name present wins: the registration's mount name, then the binding's base
        // name, then the container's file name. With neither name set, a container at
        // "/home/u/photos.img" is attached as "photos.img". This must be worked out before the
        // registration is moved into the call below.
        const std::string name =
            registration.nativeMountBaseName.value_or(c.binding->baseName.value_or(c.binding->url.lastPathComponent()));
        QCoro::Task<NativeServiceAttachment> asking = attachNativeImageThroughService(
            *c.manager, firstBlock, std::move(serviceURL), name, std::move(registration));
        NativeServiceAttachment attached = co_await std::move(asking);
        // The service mounts the volume in the same request as the attach, but this step returns
        // only the image. The volume waits in the cells until mountNativeVolumes hands it out.
        c.cells->serviceVolume = std::move(attached.volume);
        co_return attached.image;
    }
    LiveNativeImageAttachOperations operations(*c.manager);
    const NativeFirstBlockCell firstBlock(c.cells, &c.cells->imageCheck);
    QCoro::Task<NativeTVCImage> attaching =
        attachNativeImage(*c.manager->system().host, operations, firstBlock, c.binding->readOnly, std::move(serviceURL),
                          std::move(registration));
    co_return co_await std::move(attaching);
}

QCoro::Task<std::vector<NativeTVCVolume>> LiveNativeSessionOperations::mountNativeVolumes(Context c,
                                                                                          NativeTVCImage image,
                                                                                          Registration registration) {
    // The service mounted the volume with its attach.
    if (image.serviceAttachment) {
        // The image claims a service attachment but these cells hold no volume for it, as when
        // attachImage did not run on this context. That fails with ESTALE and does not fall back
        // to mounting locally.
        if (!c.cells->serviceVolume) throw PlatformError::posix(ESTALE);
        QCoro::Task<void> reporting = reportNativeCheckpoint(*c.manager, "native-mounted", registration.requestID);
        co_await std::move(reporting);
        // The volume is copied out and the cell keeps its value, so asking again with the same
        // context gives the same volume.
        co_return std::vector<NativeTVCVolume>{*c.cells->serviceVolume};
    }
    LiveNativeImageVolumeOperations operations(*c.manager);
    QCoro::Task<std::vector<NativeTVCVolume>> mounting =
        tessarine::mountNativeVolumes(*c.manager->system().host, operations, c.binding->auditVolumes,
                                      c.binding->readOnly, std::move(image), std::move(registration));
    co_return co_await std::move(mounting);
}

// Works from a manager and an image alone, with no session context, so nothing is read from or
// written to any cells. The fifth argument is fixed to false here; callers choose only read-only,
// mounting and the base name.
QCoro::Task<std::vector<NativeTVCVolume>> LiveNativeSessionOperations::mountImageVolumes(
    VolumeManager& manager, NativeTVCImage image, bool readOnly, bool mount, std::optional<std::string> baseName) {
    LiveNativeImageVolumeOperations operations(manager);
    QCoro::Task<std::vector<NativeTVCVolume>> listing = tessarine::mountImageVolumes(
        *manager.system().host, operations, std::move(image), false, readOnly, mount, std::move(baseName));
    co_return co_await std::move(listing);
}

namespace {

// An image the service attached is the service's to detach, forced or not.
QCoro::Task<void> detachImageOf(bool forced, Context c, std::optional<StorageURL> serviceURL,
                                std::optional<NativeTVCImage> image, Registration registration,
                                std::optional<NativeTVCServiceIdentity> identity) {
    // On this path the service URL, the identity and the forced flag are not used, as the
    // attachment id is enough for the service. A missing image or one without an id goes on to the
    // device teardown below, which also accepts an empty image.
    if (image && image->serviceAttachment) {
        QCoro::Task<void> asking =
            detachNativeImageThroughService(*c.manager, std::move(*image), std::move(registration));
        co_await std::move(asking);
        co_return;
    }
    LiveNativeTeardownOperations operations(*c.manager);
    QCoro::Task<void> detaching =
        detachImageDevice(*c.manager->system().host, operations, teardownSession(c), std::move(serviceURL),
                          std::move(image), std::move(registration), std::move(identity), forced);
    co_await std::move(detaching);
}

// Shared body of the plain and forced unmount. The operations object lives in this coroutine's
// frame, so the unmount has to be awaited here before the frame ends.
QCoro::Task<void> unmountServiceOf(bool forced, Context c, std::optional<StorageURL> serviceURL,
                                   Registration registration, std::optional<NativeTVCServiceIdentity> identity) {
    LiveNativeTeardownOperations operations(*c.manager);
    QCoro::Task<void> unmounting = unmountServiceVolume(operations, teardownSession(c), std::move(serviceURL),
                                                        std::move(registration), std::move(identity), forced);
    co_await std::move(unmounting);
}

}  // namespace

QCoro::Task<void> LiveNativeSessionOperations::detachImage(Context c, std::optional<StorageURL> serviceURL,
                                                           std::optional<NativeTVCImage> image,
                                                           Registration registration,
                                                           std::optional<NativeTVCServiceIdentity> identity) {
    // The plain and forced variants differ only in this flag. Returning the task directly is fine
    // here because the arguments are moved into the helper's own frame and no local is lent out.
    return detachImageOf(false, std::move(c), std::move(serviceURL), std::move(image), std::move(registration),
                         std::move(identity));
}

QCoro::Task<void> LiveNativeSessionOperations::forcedDetachImage(Context c, std::optional<StorageURL> serviceURL,
                                                                 std::optional<NativeTVCImage> image,
                                                                 Registration registration,
                                                                 std::optional<NativeTVCServiceIdentity> identity) {
    return detachImageOf(true, std::move(c), std::move(serviceURL), std::move(image), std::move(registration),
                         std::move(identity));
}

QCoro::Task<void> LiveNativeSessionOperations::unmountService(Context c, std::optional<StorageURL> serviceURL,
                                                              Registration registration,
                                                              std::optional<NativeTVCServiceIdentity> identity) {
    return unmountServiceOf(false, std::move(c), std::move(serviceURL), std::move(registration), std::move(identity));
}

QCoro::Task<void> LiveNativeSessionOperations::forcedUnmountService(Context c, std::optional<StorageURL> serviceURL,
                                                                    Registration registration,
                                                                    std::optional<NativeTVCServiceIdentity> identity) {
    return unmountServiceOf(true, std::move(c), std::move(serviceURL), std::move(registration), std::move(identity));
}

// Retiring takes the container's URL besides the registration, while finalizing below works from
// the registration alone.
QCoro::Task<void> LiveNativeSessionOperations::retireRegistration(Context c, Registration registration) {
    LiveNativeRegistrationOperations operations(*c.manager);
    QCoro::Task<void> retiring = retireNativeRegistration(operations, c.binding->url, std::move(registration));
    co_await std::move(retiring);
}

QCoro::Task<void> LiveNativeSessionOperations::finalizeRegistration(Context c, Registration registration) {
    LiveNativeRegistrationOperations operations(*c.manager);
    QCoro::Task<void> finalizing = finalizeNativeRegistration(operations, std::move(registration));
    co_await std::move(finalizing);
}

QCoro::Task<std::optional<Registration>> LiveNativeSessionOperations::recoverRegistration(Uuid requestID) {
    // Only the blocking intent read is used: no manager is bound.
    RegistryNativeRegistration operations;
    QCoro::Task<std::optional<Registration>> recovering = recoverNativeRegistration(operations, requestID);
    co_return co_await std::move(recovering);
}

// The lease of a mount goes back with its volume's close; a session asked to
// return its own lease does so here, and a failed return fails the step.
QCoro::Task<void> LiveNativeSessionOperations::releaseSource(Context c) {
    // Both conditions must hold: a session that was not asked to return its lease, or that has
    // none, completes at once without contacting the service.
    if (!c.binding->releaseLease || !c.binding->lease) co_return;
    QCoro::Task<void> releasing = c.manager->system().protection->guardRelease(*c.binding->lease);
    co_await std::move(releasing);
}

QCoro::Task<NativeTVCTransportImage> LiveNativeSessionOperations::attachTransport(Context c,
                                                                                  Registration registration) {
    // The id is copied first because the registration is moved into the attach and must not be
    // read for the checkpoint afterwards.
    const Uuid requestID = registration.requestID;
    LiveNativeTransportOperations operations(*c.manager);
    QCoro::Task<NativeTVCTransportImage> attaching =
        attachTransportImage(*c.manager->system().host, operations, c.binding->url, std::move(registration));
    NativeTVCTransportImage image = co_await std::move(attaching);
    // Stored before the checkpoint is reported: if the report throws, the caller gets no image,
    // but detachTransport can still find it in the cell.
    c.cells->transportImage = image;
    QCoro::Task<void> reporting = reportNativeCheckpoint(*c.manager, "transport-attached", requestID);
    co_await std::move(reporting);
    co_return image;
}

QCoro::Task<void> LiveNativeSessionOperations::detachTransport(Context c, std::optional<NativeTVCTransportImage> image,
                                                               Registration registration) {
    const Uuid requestID = registration.requestID;
    // An image passed by the caller takes precedence over the stored one. If both are empty, the
    // empty value is passed on to the detach.
    if (!image) image = c.cells->transportImage;
    LiveNativeTransportOperations operations(*c.manager);
    QCoro::Task<void> detaching = detachTransportImage(*c.manager->system().host, operations, std::move(image),
                                                       c.binding->url, std::move(registration));
    co_await std::move(detaching);
    // Cleared only after the detach succeeded, so a failed detach leaves the image in the cell for
    // another attempt. It comes before the checkpoint, so a throwing report cannot leave a
    // detached image recorded.
    c.cells->transportImage.reset();
    QCoro::Task<void> reporting = reportNativeCheckpoint(*c.manager, "transport-detached", requestID);
    co_await std::move(reporting);
}

QCoro::Task<void> LiveNativeSessionOperations::persist(Context c, NativeSessionSnapshot snapshot) {
    return persistNativeSnapshot(std::move(c), std::move(snapshot));
}

// LiveNativeSessionNeighbour takes its record path from the same function, so both point at the
// same record for a given id.
StorageURL LiveNativeSessionOperations::recordURL(Uuid requestID) { return nativeSessionRecordURL(requestID); }

}  // namespace tessarine
