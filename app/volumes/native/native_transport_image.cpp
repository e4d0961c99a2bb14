/*
 * Attaches an encrypted container as a raw disk image, records which device that gave, and later
 * detaches the device once the records, the boot session and its present identity agree. An attach
 * goes from the image list through the source check, the tool's attach and the verification to the
 * receipt, and then to the block binding. A detach starts from the caller's image or the receipt,
 * requires a closed hand-over, and removes both records as its last step. Refusals are thrown as
 * POSIX errors, so a refused detach leaves the records for another try.
 */
#include "app/volumes/native/native_transport_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/volumes/native/native_image_checks.h"
#include "base/errors/platform_error.h"
#include "engine/interface/sources/storage_source_access.h"
#include "platform/disks/native_disk_inventory.h"
#include "registry/sector_probe_registry.h"
#include "registry/storage_identity.h"

namespace tessarine {
namespace {

[[noreturn]] void failTransport(int code) { throw PlatformError::posix(code); }

// Callers capture records by value and the operations by reference, so the operations must stay
// alive until the returned task ends.
template <class Work>
auto blocking(Work work) {
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

// Attach stores this value as receipt and as block binding, and detach rebuilds it from its target
// to name the records it removes. Both sides must build it here, or the removal would ask for
// something other than what was stored.
SectorProbeBlockBinding bindingOf(const SectorProbeBlockIdentity& identity,
                                  const SectorProbeRegistration& registration) {
    return SectorProbeBlockBinding{1, identity, registration};
}

// The name alone proves little, since the kernel can give disk4 to another medium after a detach.
// The entry ID tells the two apart, and the boot session says which run of the kernel that ID
// belongs to.
bool sameIdentity(const SectorProbeBlockIdentity& a, const SectorProbeBlockIdentity& b) {
    return a.bsdName == b.bsdName && a.registryEntryID == b.registryEntryID && a.bootSessionUUID == b.bootSessionUUID;
}

// Attach asks by container because no device is known yet; listsDevice serves the detach, which
// already has one.
bool listsContainer(const std::vector<AttachedImage>& images, const StorageURL& url) {
    return std::any_of(images.begin(), images.end(),
                       [&](const AttachedImage& image) { return image.path == url.path(); });
}

bool listsDevice(const std::vector<AttachedImage>& images, const std::string& device) {
    return std::any_of(images.begin(), images.end(),
                       [&](const AttachedImage& image) { return image.device == device; });
}

// The identity of a kernel name now, or none when the device is gone (ENOENT).
QCoro::Task<std::optional<SectorProbeBlockIdentity>> identityIfPresent(NativeTransportOperations& operations,
                                                                       std::string bsdName) {
    auto lookup = [&operations, bsdName]() -> std::optional<SectorProbeBlockIdentity> {
        try {
            return operations.blockIdentity(bsdName);
        } catch (const PlatformError& error) {
            // Only ENOENT becomes an answer. Any other error is passed on, because it does not
            // prove that the device is gone.
            if (error.errorDomain() == kPOSIXErrorDomain && error.errorCode() == ENOENT) return std::nullopt;
            throw;
        }
    };
    QCoro::Task<std::optional<SectorProbeBlockIdentity>> looking = blocking(std::move(lookup));
    co_return co_await std::move(looking);
}

QCoro::Task<void> requireClosedHandOver(NativeTransportOperations& operations,
                                        const SectorProbeRegistration& registration) {
    auto check = [&operations, registration] { return operations.retireExitedClaimant(registration); };
    QCoro::Task<bool> checking = blocking(std::move(check));
    // A false answer counts as a hand-over that is still open, and the caller stops before it
    // touches a device or a record.
    if (!co_await std::move(checking)) failTransport(EBUSY);
}

QCoro::Task<std::vector<AttachedImage>> attachedImages(NativeDiskQueries& host) {
    QCoro::Task<std::vector<AttachedImage>> listing = diskImageInfo([&host] { return host.listImages(); });
    co_return co_await std::move(listing);
}

// The mend of an attach that failed after its command: detaches the device
// the command attached when it still carries the identity read right after
// the attach. Best effort; the attach's own error is what the caller sees.
QCoro::Task<void> undoAttach(NativeTransportOperations& operations, std::string device,
                             std::optional<SectorProbeBlockIdentity> attached) {
    // Without an identity read right after the attach nothing proves whose device this is, so it
    // stays attached.
    if (!attached) co_return;
    try {
        QCoro::Task<std::optional<SectorProbeBlockIdentity>> reading =
            identityIfPresent(operations, device.substr(kNativeDevicePrefix.size()));
        const std::optional<SectorProbeBlockIdentity> current = co_await std::move(reading);
        // The medium may have changed while the later steps ran. If disk4 had entry ID 700 at the
        // attach and has 812 now, it is another medium and is not detached.
        if (!current || !sameIdentity(*current, *attached)) co_return;
        QCoro::Task<DiskToolAnswer> detaching = operations.detachImage(device, false, kTransportDetachTimeout);
        const DiskToolAnswer ignored = co_await std::move(detaching);
        (void)ignored;
    } catch (...) {
    }
}

}  // namespace

SectorProbeBlockIdentity transportBlockIdentity(const NativeTVCTransportImage& image) {
    // Tested before the cut below: substr throws std::out_of_range for a text shorter than the
    // prefix, and an empty boot session must not be dereferenced. With both present, "/dev/disk4"
    // and entry ID 700 become the name disk4 with that ID and session.
    if (!std::string_view(image.device).starts_with(kNativeDevicePrefix) || !image.bootSessionUUID)
        failTransport(ESTALE);
    SectorProbeBlockIdentity identity{image.device.substr(kNativeDevicePrefix.size()), image.registryEntryID,
                                      *image.bootSessionUUID};
    if (!SectorProbeRegistry::isValidBSDName(identity.bsdName) || identity.registryEntryID == 0) failTransport(ESTALE);
    return identity;
}

void verifyTransportSource(const StorageURL& url, const SectorProbeRegistration& registration) {
    StorageSourceAccess::inspect(url, registration.readOnly);
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The identity
    // is then read from the descriptor, so what is compared is the file that was opened, even if
    // the path changes meanwhile.
    const int fd = ::open(url.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) failTransport(errno);
    // Reading or comparing the identity can throw, so the descriptor is closed on that path as
    // well as on the normal one.
    try {
        registration.verifySource(SectorProbeSourceIdentity::fromDescriptor(fd));
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

NativeTVCTransportImage transportImageFromDiskInfo(NativeTransportOperations& operations, const DiskFacts& info,
                                                   const std::string& device, const StorageURL& url,
                                                   const SectorProbeRegistration& registration,
                                                   const std::optional<NativeTVCTransportImage>& expected) {
    // The last argument asks for a writable image exactly when the registration is not read-only.
    // The facts must pass before the device's identity is read.
    TVCNativeDiskInventory::validateSourceImage(info, device, registration.sourceLength, !registration.readOnly);
    if (!std::string_view(device).starts_with(kNativeDevicePrefix)) failTransport(ESTALE);
    const SectorProbeBlockIdentity identity = operations.blockIdentity(device.substr(kNativeDevicePrefix.size()));
    NativeTVCTransportImage image{device, url, identity.registryEntryID, identity.bootSessionUUID};
    // Attach passes no expectation, as its image is new. Detach passes its target, so a device
    // that now has another entry ID or boot session ends in ESTALE.
    if (expected && !(*expected == image)) failTransport(ESTALE);
    return image;
}

QCoro::Task<NativeTVCTransportImage> verifyAttachedTransportImage(NativeDiskQueries& host,
                                                                  NativeTransportOperations& operations, StorageURL url,
                                                                  std::string device,
                                                                  SectorProbeRegistration registration,
                                                                  std::optional<NativeTVCTransportImage> expected) {
    QCoro::Task<std::vector<AttachedImage>> listing = attachedImages(host);
    const std::vector<AttachedImage> images = co_await std::move(listing);
    // Images are gathered by container, not by device: if the container is attached on both disk4
    // and disk6, the check fails even when one of them is the device asked for.
    std::vector<AttachedImage> ofContainer;
    for (const AttachedImage& image : images)
        if (image.path == url.path()) ofContainer.push_back(image);
    if (ofContainer.size() != 1 || ofContainer.front().device != device) failTransport(ESTALE);

    QCoro::Task<DiskFacts> querying =
        describeDisk([&host](std::string node) { return host.diskInfo(std::move(node)); }, device);
    DiskFacts info = co_await std::move(querying);
    auto build = [&operations, info = std::move(info), device, url, registration, expected] {
        return transportImageFromDiskInfo(operations, info, device, url, registration, expected);
    };
    QCoro::Task<NativeTVCTransportImage> building = blocking(std::move(build));
    co_return co_await std::move(building);
}

QCoro::Task<NativeTVCTransportImage> attachTransportImage(NativeDiskQueries& host,
                                                          NativeTransportOperations& operations, StorageURL url,
                                                          SectorProbeRegistration registration) {
    QCoro::Task<std::vector<AttachedImage>> listing = attachedImages(host);
    const std::vector<AttachedImage> before = co_await std::move(listing);
    // Refused before anything is attached, because the verification below accepts exactly one
    // image of the container and an earlier attachment is not this call's to undo.
    if (listsContainer(before, url)) failTransport(EBUSY);

    // The check comes before the tool is called, so a container file that was replaced ends the
    // step with nothing attached.
    auto check = [&operations, url, registration] { operations.verifySource(url, registration); };
    QCoro::Task<void> checking = blocking(std::move(check));
    co_await std::move(checking);

    QCoro::Task<DiskImageAttachment> attaching =
        operations.attachImage({url.path(), registration.readOnly, false, kTransportAttachTimeout});
    const DiskImageAttachment attached = co_await std::move(attaching);
    // Status 0 without entities fails too, since the search below dereferences its result and
    // needs at least one element.
    if (attached.status != 0 || attached.entities.empty()) failTransport(EIO);
    // The device first in text order.
    const std::string device =
        std::min_element(attached.entities.begin(), attached.entities.end(), [](const auto& a, const auto& b) {
            // Text order puts a whole disk before its slices: "/dev/disk4" comes before
            // "/dev/disk4s1".
            return a.device < b.device;
        })->device;

    // What the attach made, for the mend below.
    std::optional<SectorProbeBlockIdentity> attachedIdentity;
    if (std::string_view(device).starts_with(kNativeDevicePrefix)) {
        // This identity serves only the undo, so an error here does not fail the attach. It leaves
        // the identity empty, and undoAttach then touches nothing.
        try {
            QCoro::Task<std::optional<SectorProbeBlockIdentity>> reading =
                identityIfPresent(operations, device.substr(kNativeDevicePrefix.size()));
            attachedIdentity = co_await std::move(reading);
        } catch (...) {
        }
    }

    // A catch handler cannot contain co_await, so the error is kept here and the undo is awaited
    // after the block. The image and the binding are declared outside because the steps after the
    // block use them.
    std::exception_ptr failure;
    NativeTVCTransportImage image;
    SectorProbeBlockBinding binding;
    try {
        QCoro::Task<NativeTVCTransportImage> verifying =
            verifyAttachedTransportImage(host, operations, url, device, registration, std::nullopt);
        image = co_await std::move(verifying);
        binding = bindingOf(transportBlockIdentity(image), registration);
        // The receipt is the last step the undo covers. Once it is stored, a later detach can find
        // the device through it.
        auto storeReceipt = [&operations, binding] { operations.storeTransportReceipt(binding); };
        QCoro::Task<void> storing = blocking(std::move(storeReceipt));
        co_await std::move(storing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QCoro::Task<void> undoing = undoAttach(operations, device, attachedIdentity);
        co_await std::move(undoing);
        std::rethrow_exception(failure);
    }

    // Written after the receipt and outside the undo: if this throws, the device stays attached,
    // and detachTransportImage can still recall it from the receipt.
    auto storeBinding = [&operations, binding] { operations.storeBlockBinding(binding); };
    QCoro::Task<void> bindingStore = blocking(std::move(storeBinding));
    co_await std::move(bindingStore);
    operations.log("attached owned encrypted transport " + image.device + "; no plaintext native filesystem mounted");
    co_return image;
}

QCoro::Task<std::optional<NativeTVCTransportImage>> recordedTransportImage(NativeTransportOperations& operations,
                                                                           StorageURL url,
                                                                           SectorProbeRegistration registration) {
    auto load = [&operations, registration] { return operations.loadTransportReceipt(registration); };
    QCoro::Task<std::optional<SectorProbeBlockBinding>> loading = blocking(std::move(load));
    const std::optional<SectorProbeBlockBinding> receipt = co_await std::move(loading);
    if (!receipt) co_return std::nullopt;
    // Reverses transportBlockIdentity, so disk4 becomes "/dev/disk4" again. The URL is the
    // caller's; the rest comes from the receipt.
    co_return NativeTVCTransportImage{std::string(kNativeDevicePrefix) + receipt->identity.bsdName, url,
                                      receipt->identity.registryEntryID, receipt->identity.bootSessionUUID};
}

QCoro::Task<void> detachTransportImage(NativeDiskQueries& host, NativeTransportOperations& operations,
                                       std::optional<NativeTVCTransportImage> image, StorageURL url,
                                       SectorProbeRegistration registration) {
    QCoro::Task<std::optional<NativeTVCTransportImage>> recalling =
        recordedTransportImage(operations, url, registration);
    const std::optional<NativeTVCTransportImage> recorded = co_await std::move(recalling);
    // When the caller's image and the receipt disagree, neither can be trusted to name the device.
    // An image without a receipt is accepted as the target and must pass the checks below.
    if (image && recorded && !(*image == *recorded)) failTransport(ESTALE);
    const std::optional<NativeTVCTransportImage> target = image ? image : recorded;

    // With no target there is nothing to detach, yet the call succeeds only if the hand-over is
    // closed and the container is not listed as attached.
    if (!target) {
        QCoro::Task<void> closing = requireClosedHandOver(operations, registration);
        co_await std::move(closing);
        QCoro::Task<std::vector<AttachedImage>> listing = attachedImages(host);
        const std::vector<AttachedImage> images = co_await std::move(listing);
        // An attachment without a receipt is never detached.
        if (listsContainer(images, url)) failTransport(ESTALE);
        co_return;
    }

    // A malformed target throws ESTALE here, before the hand-over is looked at.
    const SectorProbeBlockIdentity identity = transportBlockIdentity(*target);
    const SectorProbeBlockBinding binding = bindingOf(identity, registration);
    auto boot = [&operations] { return operations.currentBootSession(); };
    QCoro::Task<Uuid> booting = blocking(std::move(boot));
    const Uuid currentBoot = co_await std::move(booting);

    // Must precede both the previous-boot branch and the detach, since each of them retires
    // records that an open hand-over may still need.
    QCoro::Task<void> closing = requireClosedHandOver(operations, registration);
    co_await std::move(closing);

    // After a restart the recorded name may belong to an unrelated disk: a receipt for disk4 says
    // nothing about today's disk4. Only the records are retired, and neither the image list nor
    // the device is consulted.
    if (identity.bootSessionUUID != currentBoot) {
        auto retire = [&operations, binding, currentBoot] {
            operations.retirePreviousBootBinding(binding, currentBoot);
        };
        QCoro::Task<void> retiring = blocking(std::move(retire));
        co_await std::move(retiring);
        operations.log(kTransportPreviousBootLine);
        co_return;
    }

    QCoro::Task<std::vector<AttachedImage>> listing = attachedImages(host);
    const std::vector<AttachedImage> images = co_await std::move(listing);
    const bool listed = listsDevice(images, target->device);
    if (listed) {
        auto read = [&operations, name = identity.bsdName] { return operations.blockIdentity(name); };
        QCoro::Task<SectorProbeBlockIdentity> reading = blocking(std::move(read));
        const SectorProbeBlockIdentity current = co_await std::move(reading);
        // If the listed device has another identity, its name was reused. Nothing is detached, and
        // control goes on to retire the stale records.
        if (sameIdentity(current, identity)) {
            // A matching identity does not show which file backs the device, so container, length
            // and writability are verified again, with the target as the expected image.
            QCoro::Task<NativeTVCTransportImage> verifying =
                verifyAttachedTransportImage(host, operations, url, target->device, registration, target);
            const NativeTVCTransportImage verified = co_await std::move(verifying);
            (void)verified;
            QCoro::Task<DiskToolAnswer> detaching =
                operations.detachImage(target->device, false, kTransportDetachTimeout);
            const DiskToolAnswer detached = co_await std::move(detaching);
            // The detach is not forced, so a device in use can make it fail. Throwing here keeps
            // both records, and a later call can start from the same target.
            if (detached.status != 0) failTransport(EBUSY);
            // A status of 0 is not taken as proof; the list is read again before the records are
            // given up.
            QCoro::Task<std::vector<AttachedImage>> relisting = attachedImages(host);
            const std::vector<AttachedImage> after = co_await std::move(relisting);
            if (listsDevice(after, target->device)) {
                // A device still listed under another identity is another medium now.
                auto reread = [&operations, name = identity.bsdName] { return operations.blockIdentity(name); };
                QCoro::Task<SectorProbeBlockIdentity> rereading = blocking(std::move(reread));
                const SectorProbeBlockIdentity survivor = co_await std::move(rereading);
                if (sameIdentity(survivor, identity)) failTransport(EBUSY);
            }
        }
    } else {
        // An unlisted device may simply be gone, so ENOENT is an answer here rather than an error.
        // A missing device or one with another identity leads on to retiring the records.
        QCoro::Task<std::optional<SectorProbeBlockIdentity>> reading = identityIfPresent(operations, identity.bsdName);
        const std::optional<SectorProbeBlockIdentity> current = co_await std::move(reading);
        // A medium with exactly the recorded identity that the tool does not list: not ours to judge.
        if (current && sameIdentity(*current, identity)) failTransport(ESTALE);
    }

    auto retire = [&operations, binding] {
        // The binding goes first, the reverse of the attach. If its removal throws, the receipt is
        // still there and a later call can recall the target from it.
        operations.removeBlockBinding(binding);
        operations.removeTransportReceipt(binding);
    };
    QCoro::Task<void> retiring = blocking(std::move(retire));
    co_await std::move(retiring);
    operations.log(kTransportRetiredLine);
}

}  // namespace tessarine
