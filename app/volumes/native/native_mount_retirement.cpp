#include "app/volumes/native/native_mount_retirement.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "base/errors/platform_error.h"
#include "platform/files/loop_devices.h"
#include "platform/files/mount_table.h"
#include "platform/files/volume_facts.h"

namespace tessarine {
namespace {

constexpr std::string_view kRawNamespacePrefix = "Tessarine RAW ";
constexpr std::string_view kLoopDevicePrefix = "/dev/loop";
constexpr std::string_view kRawImageName = "/disk.raw";

[[noreturn]] void failRetirement(int code) { throw PlatformError::posix(code); }

// "." and ".." taken out lexically, no trailing separator.
std::string standardizedPath(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

std::string parentPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

template <class Operation>
auto retirementWork(Operation operation) {
    return runBlockingWork(WorkPriority::userInitiated, std::move(operation));
}

QCoro::Task<NativeSessionSnapshot> readRetiringRecord(NativeMountRetirementOperations& operations, StorageURL url,
                                                      Uuid requestID) {
    QCoro::Task<NativeSessionSnapshot> reading =
        retirementWork([&operations, url, requestID] { return operations.readRecord(url, requestID); });
    co_return co_await std::move(reading);
}

QCoro::Task<std::optional<TVCNativeDiskInventory::FileSystem>> describeRetiringDevice(NativeDiskQueries& host,
                                                                                      std::string device) {
    QCoro::Task<DiskFacts> describing =
        describeDisk([&host](std::string node) { return host.diskInfo(std::move(node)); }, device);
    const DiskFacts described = co_await std::move(describing);
    co_return nativeDeviceFileSystem(device)(described);
}

QCoro::Task<void> verifyRetiringImage(NativeMountRetirementOperations& operations, NativeTVCImage image) {
    QCoro::Task<void> checking = retirementWork([&operations, image] { operations.checkImageIdentity(image); });
    co_await std::move(checking);
}

QCoro::Task<bool> retiringImageListsVolume(NativeDiskQueries& host, NativeTVCImage image, std::string device) {
    QCoro::Task<std::vector<std::string>> listing =
        imageVolumeCandidates([&host] { return host.listDisks(); }, std::move(image), true);
    const std::vector<std::string> names = co_await std::move(listing);
    const std::string name =
        device.size() > kNativeDevicePrefix.size() ? device.substr(kNativeDevicePrefix.size()) : "";
    co_return std::find(names.begin(), names.end(), name) != names.end();
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Whether the record is the closed one the owner leaves behind.
bool isClosedRecordOf(const NativeSessionSnapshot& record) {
    return record.phase == NativeTVCSessionPhase::closed && !record.retiredRegistration;
}

bool isEmptiedRecordOf(const NativeSessionSnapshot& record, const NativeSessionSnapshot& first) {
    return record.sourceURL == first.sourceURL && !record.registration && !record.serviceURL &&
           !record.serviceIdentity && !record.image && !record.transport && record.volumes.empty();
}

// The owner closes the session once its volumes are gone.
QCoro::Task<void> awaitClosedRecord(NativeMountRetirementOperations& operations, StorageURL recordURL,
                                    NativeSessionSnapshot first) {
    const std::chrono::nanoseconds deadline = operations.now() + kNativeRetirementWait;
    for (;;) {
        QCoro::Task<NativeSessionSnapshot> polling = readRetiringRecord(operations, recordURL, first.requestID);
        const NativeSessionSnapshot record = co_await std::move(polling);
        if (isClosedRecordOf(record)) {
            if (!isEmptiedRecordOf(record, first)) failRetirement(ESTALE);
            co_return;
        }
        QCoro::Task<void> waiting = operations.sleep(kNativeRetirementPoll);
        co_await std::move(waiting);
        if (operations.now() >= deadline) failRetirement(ETIMEDOUT);
    }
}

// An image the protection service attached: the service unmounts its volume
// with the detach of the attachment the record names, which it holds for
// this user alone and finds by its own ids.
QCoro::Task<void> retireServiceAttachment(NativeMountRetirementOperations& operations, StorageURL recordURL,
                                          NativeSessionSnapshot first, StorageURL mountURL) {
    QCoro::Task<void> guarding = retirementWork([&operations, first, recordURL, mountURL] {
        operations.ensureNoDependentStorages(first, recordURL, mountURL);
    });
    co_await std::move(guarding);
    QCoro::Task<NativeSessionSnapshot> rereading = readRetiringRecord(operations, recordURL, first.requestID);
    if (!(co_await std::move(rereading) == first)) failRetirement(ESTALE);
    QCoro::Task<void> detaching = operations.detachServiceAttachment(*first.image->serviceAttachment);
    co_await std::move(detaching);
    QCoro::Task<void> awaiting = awaitClosedRecord(operations, recordURL, first);
    co_await std::move(awaiting);
}

}  // namespace

std::optional<NativeInnerVolumePath> recognizeNativeServiceVolumePath(const std::string& path,
                                                                      const std::string& mountRoot) {
    if (mountRoot.empty() || !path.starts_with(mountRoot + "/")) return std::nullopt;
    NativeInnerVolumePath recognized;
    recognized.rawPath = standardizedPath(path);
    if (parentPath(recognized.rawPath) != mountRoot) return std::nullopt;
    const std::string name = recognized.rawPath.substr(recognized.rawPath.rfind('/') + 1);
    if (!name.starts_with(kRawNamespacePrefix)) return std::nullopt;
    const std::optional<Uuid> request = Uuid::parse(std::string_view(name).substr(kRawNamespacePrefix.size()));
    if (!request) return std::nullopt;
    recognized.requestID = *request;
    return recognized;
}

std::optional<NativeInnerVolumePath> recognizeNativeInnerVolumePath(const std::string& path,
                                                                    const std::string& mountRoot) {
    if (mountRoot.empty() || !path.starts_with(mountRoot + "/")) return std::nullopt;
    const std::string mountPath = standardizedPath(path);
    std::optional<NativeInnerVolumePath> recognized =
        recognizeNativeServiceVolumePath(parentPath(mountPath), mountRoot);
    if (recognized) recognized->mountPath = mountPath;
    return recognized;
}

std::optional<NativeInnerVolumePath> findNativeServiceAttachedVolume(const std::string& path,
                                                                     const std::string& mountRoot) {
    if (mountRoot.empty() || !path.starts_with(mountRoot + "/")) return std::nullopt;
    const std::string mountPath = standardizedPath(path);
    if (parentPath(mountPath) != mountRoot) return std::nullopt;
    const MountTableText table = currentMountTable();
    if (!table.text) return std::nullopt;
    // The last mount at the point is the one the path reaches.
    std::optional<MountEntry> mounted;
    forEachMountInfoLine(*table.text, [&](std::optional<MountEntry> entry) {
        if (entry && entry->mountPoint == mountPath) mounted = std::move(entry);
    });
    if (!mounted || !mounted->source.starts_with(kLoopDevicePrefix)) return std::nullopt;
    const std::string name = mounted->source.substr(kNativeDevicePrefix.size());
    if (name.find('/') != std::string::npos) return std::nullopt;
    const std::optional<std::string> backing = loopBackingFile(name);
    if (!backing || !backing->ends_with(kRawImageName)) return std::nullopt;
    std::optional<NativeInnerVolumePath> recognized =
        recognizeNativeServiceVolumePath(backing->substr(0, backing->size() - kRawImageName.size()), mountRoot);
    if (!recognized) return std::nullopt;
    recognized->mountPath = mountPath;
    recognized->mountedDevice = mounted->source;
    return recognized;
}

QCoro::Task<bool> retireNativeMountByPath(NativeDiskQueries& host, NativeMountRetirementOperations& operations,
                                          std::string path) {
    const std::string mountRoot = operations.mountRoot();
    std::optional<NativeInnerVolumePath> recognized = recognizeNativeInnerVolumePath(path, mountRoot);
    if (!recognized) recognized = recognizeNativeServiceVolumePath(path, mountRoot);
    if (!recognized) {
        QCoro::Task<std::optional<NativeInnerVolumePath>> finding =
            retirementWork([&operations, path] { return operations.findServiceAttachedVolume(path); });
        recognized = co_await std::move(finding);
    }
    if (!recognized) co_return false;
    const Uuid requestID = recognized->requestID;
    const std::string rawImagePath = recognized->rawPath + "/disk.raw";

    QCoro::Task<StorageURL> locating =
        retirementWork([&operations, requestID] { return operations.recordURL(requestID); });
    const StorageURL recordURL = co_await std::move(locating);
    QCoro::Task<NativeSessionSnapshot> reading = readRetiringRecord(operations, recordURL, requestID);
    const NativeSessionSnapshot first = co_await std::move(reading);

    if (first.phase != NativeTVCSessionPhase::mounted || !first.registration) failRetirement(ESTALE);
    // The service volume's path stands for the whole session: its first
    // inner volume is the one proven below.
    if (recognized->mountPath.empty() && first.volumes.empty()) failRetirement(ESTALE);
    const StorageURL mountURL =
        recognized->mountPath.empty() ? first.volumes.front().mountURL : StorageURL::fileURL(recognized->mountPath);
    if (!first.serviceURL || first.serviceURL->path() != recognized->rawPath) failRetirement(ESTALE);
    if (!first.image || first.image->rawURL.path() != rawImagePath) failRetirement(ESTALE);
    const NativeTVCImage image = *first.image;
    if (!image.registryEntryID || !image.bootSessionUUID) failRetirement(ESTALE);
    const auto selected = std::find_if(first.volumes.begin(), first.volumes.end(),
                                       [&](const NativeTVCVolume& v) { return v.mountURL.path() == mountURL.path(); });
    if (selected == first.volumes.end()) failRetirement(ESTALE);
    const NativeTVCVolume volume = *selected;
    // Found by the device mounted there: only the service's mount of the
    // record's own image and volume.
    if (recognized->mountedDevice && (!image.serviceAttachment || image.device != *recognized->mountedDevice ||
                                      volume.device != *recognized->mountedDevice))
        failRetirement(ESTALE);
    const SectorProbeRegistration registration = *first.registration;
    QCoro::Task<void> validating =
        retirementWork([&operations, registration] { operations.checkRegistration(registration); });
    co_await std::move(validating);

    RawServiceMountQuery query{StorageURL::fileURL(recognized->rawPath),
                               requestID,
                               registration.readOnly,
                               first.serviceIdentity,
                               std::nullopt,
                               false};
    QCoro::Task<std::optional<NativeTVCServiceMount>> finding =
        retirementWork([&operations, query] { return operations.findServiceMount(query); });
    if (!co_await std::move(finding)) failRetirement(ESTALE);
    if (image.serviceAttachment) {
        QCoro::Task<void> retiring = retireServiceAttachment(operations, recordURL, first, mountURL);
        co_await std::move(retiring);
        co_return true;
    }

    QCoro::Task<std::vector<AttachedImage>> listing = diskImageInfo([&host] { return host.listImages(); });
    std::vector<AttachedImage> matching;
    for (AttachedImage& attached : co_await std::move(listing))
        if (attached.path == std::optional<std::string>(image.rawURL.path()) ||
            attached.device == std::optional<std::string>(image.device))
            matching.push_back(std::move(attached));
    if (matching.size() != 1 || matching.front().path != image.rawURL.path() || matching.front().device != image.device)
        failRetirement(ESTALE);
    QCoro::Task<bool> listed = retiringImageListsVolume(host, image, volume.device);
    if (!co_await std::move(listed)) failRetirement(ESTALE);

    QCoro::Task<std::optional<TVCNativeDiskInventory::FileSystem>> describing =
        describeRetiringDevice(host, volume.device);
    const std::optional<TVCNativeDiskInventory::FileSystem> fileSystem = co_await std::move(describing);
    if (!fileSystem || (fileSystem->mountPoint && *fileSystem->mountPoint != mountURL.path()) ||
        !sameOptionalText(fileSystem->uuid, volume.uuid) || fileSystem->type != volume.filesystem)
        failRetirement(ESTALE);

    QCoro::Task<void> guarding = retirementWork([&operations, first, recordURL, mountURL] {
        operations.ensureNoDependentStorages(first, recordURL, mountURL);
    });
    co_await std::move(guarding);
    QCoro::Task<void> proving = verifyRetiringImage(operations, image);
    co_await std::move(proving);
    QCoro::Task<NativeSessionSnapshot> rereading = readRetiringRecord(operations, recordURL, requestID);
    if (!(co_await std::move(rereading) == first)) failRetirement(ESTALE);

    for (const NativeTVCVolume& each : first.volumes) {
        QCoro::Task<bool> present = operations.volumePresent(each);
        if (!co_await std::move(present)) continue;
        QCoro::Task<std::optional<TVCNativeDiskInventory::FileSystem>> looking =
            describeRetiringDevice(host, each.device);
        const std::optional<TVCNativeDiskInventory::FileSystem> found = co_await std::move(looking);
        if (!found || !sameOptionalText(found->uuid, each.uuid) || found->type != each.filesystem)
            failRetirement(ESTALE);
        if (!found->mountPoint) continue;
        if (*found->mountPoint != each.mountURL.path()) failRetirement(ESTALE);
        QCoro::Task<uint64_t> numbering =
            retirementWork([&operations, device = each.device] { return operations.registryEntryID(device); });
        const uint64_t entry = co_await std::move(numbering);
        QCoro::Task<void> reproving = verifyRetiringImage(operations, image);
        co_await std::move(reproving);
        QCoro::Task<bool> stillPresent = operations.volumePresent(each);
        if (!co_await std::move(stillPresent)) continue;
        QCoro::Task<bool> relisted = retiringImageListsVolume(host, image, each.device);
        if (!co_await std::move(relisted)) failRetirement(ESTALE);

        std::exception_ptr unmountFailure;
        try {
            QCoro::Task<void> unmounting = retirementWork([&operations, device = each.device, entry] {
                operations.unmount(device, entry, kNativeVolumeUnmountSeconds);
            });
            co_await std::move(unmounting);
        } catch (...) {
            unmountFailure = std::current_exception();
        }
        if (unmountFailure) {
            // A volume that went anyway is not a failure; the question's own
            // failure replaces the unmount's.
            QCoro::Task<bool> asking = operations.volumePresent(each);
            if (co_await std::move(asking)) std::rethrow_exception(unmountFailure);
        }
    }

    QCoro::Task<void> awaiting = awaitClosedRecord(operations, recordURL, first);
    co_await std::move(awaiting);
    co_return true;
}

}  // namespace tessarine
