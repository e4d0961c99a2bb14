/*
 * Turns a served raw file into an identified disk and mounts the volumes in it. The attach runs in
 * a fixed order: prove the first block, attach, log, list the images, log the match count, look up
 * the identity, report the checkpoint. Each step is awaited before the next begins. Reads, log
 * writes and identity lookups go through runBlockingWork, while the host's queries and attachImage
 * are awaited directly.
 */
#include "app/volumes/native/native_image_attach.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "base/errors/platform_error.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

[[noreturn]] void failImageAttach(int code) { throw PlatformError::posix(code); }

template <class Work>
auto imageAttachBlocking(Work work) {
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

// The closure refers to the operations by reference, which holds because the write is awaited
// before this coroutine ends. An empty matching count means the images have not been listed yet.
QCoro::Task<void> logImageAttachment(NativeImageAttachOperations& operations, Uuid requestID, int32_t status,
                                     bool readOnly, std::optional<int64_t> matching) {
    auto write = [&operations, requestID, status, readOnly, matching] {
        operations.logAttachment(requestID, status, readOnly, matching);
    };
    QCoro::Task<void> writing = imageAttachBlocking(std::move(write));
    co_await std::move(writing);
}

}  // namespace

bool verifyDecryptedFirstBlock(const StorageURL& rawImage, const std::vector<uint8_t>& expected) {
    UniqueFd image(::open(rawImage.path().c_str(), O_RDONLY | O_CLOEXEC));
    if (image.get() < 0) throw PlatformError::posix(errno);
    std::vector<uint8_t> served(expected.size());
    size_t got = 0;
    // pread may return fewer bytes than asked for, so reading goes on at offset got until the
    // buffer is full or the file ends. With 4096 bytes expected and reads of 1000 and 3096, got
    // goes from 0 to 1000 to 4096. An interrupted read is repeated at the same offset.
    while (got < served.size()) {
        const ssize_t read = ::pread(image.get(), served.data() + got, served.size() - got, off_t(got));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) throw PlatformError::posix(errno);
        if (read == 0) break;
        got += size_t(read);
    }
    // Matters when expected is empty: two empty vectors compare equal, and without this line that
    // would count as a proof.
    if (got == 0) return false;
    // Cutting the buffer to the bytes read makes a short file fail on size: 512 bytes served
    // against 4096 expected gives false, even if the rest of the block were zeros.
    served.resize(got);
    return served == expected;
}

NativeTVCImage makeNativeImage(const std::string& device, const StorageURL& rawImage,
                               const std::function<SectorProbeBlockIdentity(std::string)>& blockIdentity) {
    // Cuts off five characters, the length of "/dev/", so "/dev/loop4" is looked up as "loop4". A
    // string of five characters or fewer becomes an empty name.
    const SectorProbeBlockIdentity identity = blockIdentity(device.size() > 5 ? device.substr(5) : std::string());
    return NativeTVCImage{device, rawImage, identity.registryEntryID, identity.bootSessionUUID, std::nullopt};
}

QCoro::Task<NativeTVCImage> attachNativeImage(NativeDiskQueries& host, NativeImageAttachOperations& operations,
                                              NativeFirstBlockCell firstBlock, bool readOnly, StorageURL serviceURL,
                                              SectorProbeRegistration registration) {
    const StorageURL rawImage = StorageURL::fileURL(serviceURL.path() + "/disk.raw");

    // The service must serve what the registration decrypted before the
    // kernel is given it.
    if (firstBlock && *firstBlock) {
        auto prove = [rawImage, expected = **firstBlock] { return verifyDecryptedFirstBlock(rawImage, expected); };
        QCoro::Task<bool> proving = imageAttachBlocking(std::move(prove));
        if (!co_await std::move(proving)) failImageAttach(EIO);
        // The cell is shared, so emptying it drops the block for every holder, and a later attach
        // with the same cell skips the proof. A failed proof leaves the block in place, to be
        // tested again.
        firstBlock->reset();
    }

    QCoro::Task<DiskImageAttachment> attaching =
        operations.attachImage({rawImage.path(), readOnly, false, std::chrono::nanoseconds(kNativeImageAttachTimeout)});
    const DiskImageAttachment attached = co_await std::move(attaching);
    // The status is not acted on until the images have been counted, so a failed attach also gets
    // both log lines, provided the listing succeeds.
    QCoro::Task<void> logging =
        logImageAttachment(operations, registration.requestID, attached.status, readOnly, std::nullopt);
    co_await std::move(logging);

    QCoro::Task<std::vector<AttachedImage>> listing = diskImageInfo([&host] { return host.listImages(); });
    std::vector<AttachedImage> images = co_await std::move(listing);
    // Listed paths were normalized by attachedImageOf, so the raw path must be in the same normal
    // form to match. An image without a backing file has no path and is dropped.
    std::erase_if(images, [&](const AttachedImage& image) { return image.path != rawImage.path(); });
    QCoro::Task<void> counting =
        logImageAttachment(operations, registration.requestID, attached.status, readOnly, int64_t(images.size()));
    co_await std::move(counting);
    // A zero status alone is not enough: with two images of the same file, nothing would tell
    // which device belongs to this attach.
    if (attached.status != 0 || images.size() != 1 || !images.front().device) failImageAttach(EIO);

    auto identify = [device = *images.front().device, rawImage, &operations] {
        return makeNativeImage(device, rawImage,
                               [&operations](std::string name) { return operations.blockIdentity(std::move(name)); });
    };
    QCoro::Task<NativeTVCImage> identifying = imageAttachBlocking(std::move(identify));
    NativeTVCImage image = co_await std::move(identifying);
    QCoro::Task<void> checkpoint = operations.checkpoint("image-attached", registration.requestID);
    co_await std::move(checkpoint);
    co_return image;
}

QCoro::Task<std::vector<NativeTVCVolume>> mountNativeVolumes(NativeDiskQueries& host,
                                                             NativeImageVolumeOperations& operations, bool audit,
                                                             bool readOnly, NativeTVCImage image,
                                                             SectorProbeRegistration registration) {
    QCoro::Task<std::vector<NativeTVCVolume>> mounting =
        mountImageVolumes(host, operations, std::move(image), audit, readOnly, true, registration.nativeMountBaseName);
    std::vector<NativeTVCVolume> volumes = co_await std::move(mounting);
    // Reached only once mounting has returned. An error from the checkpoint goes to the caller in
    // place of the volume list.
    QCoro::Task<void> checkpointing = operations.checkpoint("native-mounted", registration.requestID);
    co_await std::move(checkpointing);
    co_return volumes;
}

}  // namespace tessarine
