/*
 * Turns the partitions of an attached image into mounted volumes, or just lists their file
 * systems. The mounting coroutine gets candidates from the disk listing and takes them one at a
 * time: read the facts, prove image and candidate are still there, check the mount point, mount,
 * then compare fresh facts and the kernel's mount table with what was asked. That order matters
 * because device names can be reused and every await lets time pass. The two blocking checks at
 * the end are plain functions with the parameters of the operations' checkMountPoint and
 * verifyMount. Failures leave as POSIX errors, and nothing is unmounted here.
 */
#include "app/volumes/native/native_image_volumes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "base/errors/error.h"
#include "base/errors/platform_error.h"
#include "platform/disks/native_mount_names.h"
#include "platform/files/module_mounts.h"
#include "platform/files/volume_facts.h"

namespace tessarine {
namespace {

// Marked noreturn so that code after a failed check can rely on it, such as dereferencing an
// optional that was just tested.
[[noreturn]] void failInnerMount(int code) { throw PlatformError::posix(code); }

// The work is moved into the pool job, so callers capture what it needs by value, apart from the
// operations, which outlive the task.
template <class Work>
auto innerMountBlocking(Work work) {
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

// The cast to unsigned char is needed because tolower is undefined for negative char values.
// "NTFS" and "Ntfs" both become "ntfs".
std::string loweredType(std::string type) {
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return type;
}

// The image must still be attached from its "disk.raw" on its device, and
// the candidate still one of its volumes.
QCoro::Task<void> requireCandidateStillAttached(NativeDiskQueries& host, const NativeTVCImage& image,
                                                std::string candidate) {
    // Both listings are asked afresh on each call, since an answer from before an earlier mount
    // proves nothing about the present.
    QCoro::Task<std::vector<AttachedImage>> listing = diskImageInfo([&host] { return host.listImages(); });
    const std::vector<AttachedImage> images = co_await std::move(listing);
    // Path and device must match in the same entry. The same "disk.raw" on another loop device, or
    // the same device now backed by another file, counts as gone.
    const bool attached = std::any_of(images.begin(), images.end(), [&](const AttachedImage& attachedImage) {
        return attachedImage.path == image.rawURL.path() && attachedImage.device == image.device;
    });
    if (!attached) failInnerMount(ESTALE);
    // Same arguments as the look-up that produced the candidates, so a candidate is judged by the
    // same rule both times.
    QCoro::Task<std::vector<std::string>> volumes =
        imageVolumeCandidates([&host] { return host.listDisks(); }, image, false);
    const std::vector<std::string> candidates = co_await std::move(volumes);
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) failInnerMount(ESTALE);
}

}  // namespace

// For example "native TVC mounting type=ext4 node=/dev/loop3p1 readOnly=true". It is logged before
// the mount is tried, so a line by itself does not show that the mount succeeded.
std::string nativeVolumeMountingLine(const std::string& type, const std::string& node, bool readOnly) {
    return "native TVC mounting type=" + type + " node=" + node + " readOnly=" + (readOnly ? "true" : "false");
}

// The volumes vector is both the result and the counter that picks the next mount point name. An
// exception drops the vector, so the caller does not learn from it which volumes were already
// mounted.
QCoro::Task<std::vector<NativeTVCVolume>> mountImageVolumes(NativeDiskQueries& host,
                                                            NativeImageVolumeOperations& operations,
                                                            NativeTVCImage image, bool audit, bool readOnly, bool mount,
                                                            std::optional<std::string> baseName) {
    const auto describe = [&host](std::string node) { return host.diskInfo(std::move(node)); };
    QCoro::Task<std::vector<std::string>> listing =
        imageVolumeCandidates([&host] { return host.listDisks(); }, image, false);
    const std::vector<std::string> candidates = co_await std::move(listing);

    // NTFS is only ever served read-only: refuse before anything is mounted.
    if (mount && !readOnly) {
        // Calls itself in listing mode, which cannot recurse again because mount is false. All
        // candidates are examined before the first mount, so an NTFS volume in last place still
        // stops the ones before it. An image without any file system already ends here with
        // ENOTSUP.
        QCoro::Task<std::vector<NativeTVCVolume>> guard =
            mountImageVolumes(host, operations, image, false, true, false, std::nullopt);
        const std::vector<NativeTVCVolume> listed = co_await std::move(guard);
        for (const NativeTVCVolume& volume : listed)
            if (loweredType(volume.filesystem) == "ntfs") failInnerMount(EROFS);
    }

    // For a raw file "/a/b/disk.raw" this is "/a/b", the directory that holds the named mount
    // points.
    const StorageURL serviceDirectory = image.rawURL.deletingLastPathComponent();
    std::optional<std::vector<std::string>> names;
    std::vector<NativeTVCVolume> volumes;
    for (const std::string& candidate : candidates) {
        const std::string node = "/dev/" + candidate;
        QCoro::Task<DiskFacts> described = describeDisk(describe, node);
        const DiskFacts info = co_await std::move(described);
        const std::optional<TVCNativeDiskInventory::FileSystem> fileSystem =
            TVCNativeDiskInventory::fileSystem(info, node, false);
        // A candidate without a file system is skipped and uses up no mount point name.
        if (!fileSystem) continue;
        if (!mount) {
            volumes.push_back({node, fileSystem->uuid, fileSystem->type, StorageURL::fileURL(operations.mountRoot)});
            continue;
        }

        // Repeated for each candidate right before its mount, because the mounts and audits of
        // earlier candidates may have taken long enough for the image to be detached.
        QCoro::Task<void> proving = requireCandidateStillAttached(host, image, candidate);
        co_await std::move(proving);
        operations.log(nativeVolumeMountingLine(fileSystem->type, node, readOnly));

        std::optional<StorageURL> mountPoint;
        if (baseName) {
            // The names are made once, when the first volume needs one, and then shared by the
            // later ones.
            if (!names) names = TVCNativeMountNames::components(*baseName);
            // The index is the number of volumes mounted so far, not the candidate's position. If
            // the first candidate is skipped, the second gets name 0. With two names, a third
            // volume finds size 2 and fails here before the vector is read past its end.
            if (volumes.size() >= names->size()) failInnerMount(ENAMETOOLONG);
            mountPoint = StorageURL::fileURL(serviceDirectory.path() + "/" + (*names)[volumes.size()]);
            auto check = [&operations, point = *mountPoint, serviceDirectory] {
                operations.checkMountPoint(point, serviceDirectory);
            };
            QCoro::Task<void> checking = innerMountBlocking(std::move(check));
            co_await std::move(checking);
        }

        DiskVolumeMountRequest request{node, readOnly, std::nullopt};
        if (mountPoint) request.mountPoint = mountPoint->path();
        // The mount's own error is kept as text for the log, while the caller gets a plain EIO.
        std::optional<std::string> refusal;
        try {
            QCoro::Task<void> mounting = operations.mountVolume(std::move(request));
            co_await std::move(mounting);
        } catch (...) {
            refusal = describeError(std::current_exception());
        }
        if (refusal) {
            operations.log(kNativeVolumeMountFailedLine + *refusal);
            failInnerMount(EIO);
        }

        // The earlier facts date from before the mount, so they cannot tell where the volume ended
        // up.
        QCoro::Task<DiskFacts> redescribed = describeDisk(describe, node);
        DiskFacts after = co_await std::move(redescribed);
        auto verify = [&operations, after = std::move(after), node, before = *fileSystem, readOnly, mountPoint,
                       mountRoot = operations.mountRoot] {
            return operations.verifyMount(after, node, before, readOnly, mountPoint, mountRoot);
        };
        QCoro::Task<StorageURL> verifying = innerMountBlocking(std::move(verify));
        const StorageURL mountURL = co_await std::move(verifying);
        // Recorded only after the proof. A failed audit below still ends the call, with this
        // volume left mounted.
        volumes.push_back({node, fileSystem->uuid, fileSystem->type, mountURL});

        if (audit) {
            QCoro::Task<std::string> auditing = operations.audit(mountURL, node, readOnly);
            const std::string summary = co_await std::move(auditing);
            operations.log("sector P0 native " + fileSystem->type + " mounted and read: " + summary);
        }
    }
    // Applies to listing mode too, so a returned vector is never empty.
    if (volumes.empty()) failInnerMount(ENOTSUP);
    co_return volumes;
}

void checkNativeMountPoint(const StorageURL& mountPoint, const StorageURL& serviceDirectory) {
    const std::string& path = mountPoint.path();
    struct stat status {};
    // lstat does not follow a symbolic link, so a link to a suitable directory fails the directory
    // test. The mask 07777 includes the set-id and sticky bits: 0755 is refused, and so is 1700.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 07777) != 0700)
        failInnerMount(ESTALE);
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0) failInnerMount(ESTALE);
    const std::optional<MountEntry> holder = mountEntryHolding(path);
    // If another volume were already mounted on the directory, that mount would hold the path and
    // its mount point would differ from the service directory.
    if (!holder || !isModuleMount(*holder) || holder->mountPoint != serviceDirectory.path()) failInnerMount(EBUSY);
    DIR* folder = ::opendir(path.c_str());
    if (!folder) failInnerMount(errno);
    bool empty = true;
    int error = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end,
        // so errno must be zero before each call to tell them apart.
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (!entry) {
            // Saved at once because closedir may change errno.
            error = errno;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(folder);
    if (error != 0) failInnerMount(error);
    if (!empty) failInnerMount(EBUSY);
}

StorageURL verifyNativeVolumeMount(const DiskFacts& info, const std::string& node,
                                   const TVCNativeDiskInventory::FileSystem& before, bool readOnly,
                                   const std::optional<StorageURL>& requested, const std::string& mountRoot) {
    const std::optional<TVCNativeDiskInventory::FileSystem> after =
        TVCNativeDiskInventory::fileSystem(info, node, true);
    if (!after || after->uuid != before.uuid || after->type != before.type) failInnerMount(ESTALE);
    // The slash after the root stops sibling names: with root "/mnt/ab", "/mnt/abc/x" is refused.
    // "/mnt/ab/../x" passes the prefix test, which is why "/../" is looked for separately.
    if (!after->mountPoint || !after->mountPoint->starts_with(mountRoot + "/") ||
        after->mountPoint->find("/../") != std::string::npos)
        failInnerMount(ESTALE);
    const std::string& point = *after->mountPoint;
    struct statvfs volume {};
    if (::statvfs(point.c_str(), &volume) != 0) failInnerMount(EIO);
    // Compared in both directions: a volume that came up read-only after a read-write request
    // fails as well.
    if (((volume.f_flag & ST_RDONLY) != 0) != readOnly) failInnerMount(EIO);
    const std::optional<MountEntry> mounted = mountEntryHolding(point);
    // For a plain directory the entry found would be that of the mount above it, so equality with
    // the point proves that a mount begins exactly here.
    if (!mounted || mounted->source != node || mounted->mountPoint != point) failInnerMount(ESTALE);
    if (requested && requested->path() != point) failInnerMount(ESTALE);
    return StorageURL::fileURL(point);
}

}  // namespace tessarine
