/*
 * Attaches a decrypted image through the protection service and detaches it again, for a route
 * that does not mount by itself. The attach runs in a fixed order: check the first decrypted
 * block, open "disk.raw", pass its descriptor to the service, then turn the reply into an image
 * and a volume. File work goes through the blocking pool, while service calls, log lines and
 * checkpoints stay in the coroutine. The attachment id stored in the image is what the detach
 * later needs.
 */
#include "app/volumes/system/live_native_service_attach.h"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "app/volumes/native/native_route_texts.h"
#include "app/volumes/system/native_checkpoint_report.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

// A word not listed here falls through to EIO, so an unfamiliar refusal still fails the attach
// with a code.
int refusalCode(const std::string& refusal) {
    if (refusal == "storageUnreadable") return EACCES;
    if (refusal == "notAuthorized") return EPERM;
    if (refusal == "tooMany") return EAGAIN;
    if (refusal == "noVolume") return ENOTSUP;
    return EIO;
}

template <class Work>
auto serviceAttachBlocking(Work work) {
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

}  // namespace

QCoro::Task<NativeServiceAttachment> attachNativeImageThroughService(VolumeManager& manager,
                                                                     NativeFirstBlockCell firstBlock,
                                                                     StorageURL serviceURL, std::string name,
                                                                     SectorProbeRegistration registration) {
    const StorageURL rawImage = StorageURL::fileURL(serviceURL.path() + "/disk.raw");
    // A null cell or an empty one skips the proof. The expected block is copied into the work, and
    // the cell is emptied only after a match; a mismatch throws EIO before the service is asked
    // anything.
    if (firstBlock && *firstBlock) {
        auto prove = [rawImage, expected = **firstBlock] { return verifyDecryptedFirstBlock(rawImage, expected); };
        QCoro::Task<bool> proving = serviceAttachBlocking(std::move(prove));
        if (!co_await std::move(proving)) throw PlatformError::posix(EIO);
        firstBlock->reset();
    }
    auto open = [rawImage] {
        auto image = std::make_shared<UniqueFd>(::open(rawImage.path().c_str(), O_RDONLY | O_CLOEXEC));
        // errno belongs to the thread, so it is read here in the same work that called open.
        if (!image->valid()) throw PlatformError::posix(errno);
        return image;
    };
    QCoro::Task<std::shared_ptr<UniqueFd>> opening = serviceAttachBlocking(std::move(open));
    // The descriptor stays owned by this frame while the service call is awaited, since get() only
    // lends its number.
    const std::shared_ptr<UniqueFd> image = co_await std::move(opening);

    QCoro::Task<StorageGuardNativeAttachReply> asking =
        manager.system().protection->guardAttachNativeImage(image->get(), std::move(name));
    const StorageGuardNativeAttachReply reply = co_await std::move(asking);
    // Device, file system and mount point are read from the reply only once a refusal is ruled
    // out.
    if (reply.refusal) {
        manager.appendLog("native image attach refused by the protection service: " + *reply.refusal);
        throw NativeFailureInWords(refusalCode(*reply.refusal), nativeServiceRefusalReason(*reply.refusal));
    }
    manager.appendLog("native image attached by the protection service: " + *reply.device + " (" + *reply.fileSystem +
                      ") at " + *reply.mountPoint);

    // From here the service holds an attachment: undone when it cannot be recorded.
    std::exception_ptr failure;
    // A failing checkpoint also lands in the catch, so it undoes the attachment too. The exception
    // is stored because co_await is not allowed inside a handler; the undo therefore runs after
    // it.
    try {
        auto identify = [device = *reply.device, rawImage] { return makeNativeImage(device, rawImage); };
        QCoro::Task<NativeTVCImage> identifying = serviceAttachBlocking(std::move(identify));
        NativeTVCImage attached = co_await std::move(identifying);
        attached.serviceAttachment = reply.id;
        QCoro::Task<void> reporting = reportNativeCheckpoint(manager, "image-attached", registration.requestID);
        co_await std::move(reporting);
        NativeTVCVolume volume{*reply.device, std::nullopt, *reply.fileSystem, StorageURL::fileURL(*reply.mountPoint)};
        co_return NativeServiceAttachment{std::move(attached), std::move(volume)};
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        QCoro::Task<void> undoing = manager.system().protection->guardDetachNativeImage(*reply.id);
        co_await std::move(undoing);
    } catch (...) {
        // A failed undo is only logged, so the caller still receives the first failure.
        manager.appendLog("native image attachment of the protection service left after a failed attach");
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> detachNativeImageThroughService(VolumeManager& manager, NativeTVCImage image,
                                                  SectorProbeRegistration registration) {
    // Without an attachment id there is nothing to name to the service, so this fails with ESTALE
    // before any request.
    if (!image.serviceAttachment) throw PlatformError::posix(ESTALE);
    QCoro::Task<void> detaching = manager.system().protection->guardDetachNativeImage(*image.serviceAttachment);
    co_await std::move(detaching);
    manager.appendLog("native image detached by the protection service: " + image.device);
    QCoro::Task<void> reporting = reportNativeCheckpoint(manager, "image-detached", registration.requestID);
    co_await std::move(reporting);
}

}  // namespace tessarine
