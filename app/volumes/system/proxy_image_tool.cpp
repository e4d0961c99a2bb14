/*
 * Presents mounts of proxy files in the form of disk image attachments, with statuses and messages
 * worded like those of hdiutil. No list of attachments is kept here: attaching, detaching and
 * listing each read the mount table, and the name made from a mount's device number links them.
 * Attach mounts through FSClient and then looks up the new mount to name it; detach finds the
 * mount again by that name. Both take a mount down through the same helper.
 */
#include "app/volumes/system/proxy_image_tool.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/system_adapters.h"
#include "base/errors/platform_error.h"
#include "cloudcore/records/cloud_cache_folders.h"
#include "engine/interface/policy/storage_url.h"
#include "platform/disks/host_unmount.h"
#include "platform/files/mount_root.h"
#include "platform/files/path_names.h"
#include "platform/process/run_process.h"

namespace tessarine {
namespace {

constexpr std::string_view kDevicePrefix = "image:";

std::vector<KernelMountTable::Entry> scanOf(const ProxyImageContext& context) {
    return context.scan ? context.scan() : KernelMountTable::scan();
}

// Major and minor are written in decimal: major 0 and minor 52 give "image:0:52". Detach compares
// this text as a whole, so attach, detach and listing must all build it here.
std::string deviceName(uint64_t device) {
    return std::string(kDevicePrefix) + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// Compares device and inode after following links, so two spellings of one folder match. A path
// that cannot be examined matches nothing.
bool sameFile(const std::string& one, const std::string& other) {
    struct stat a {
    }, b{};
    return ::stat(one.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// A ".tvmproxy" path whose folder is the proxy folder itself, whatever
// spelling of it the path uses.
bool namesProxyFile(const std::string& path, const ProxyImageContext& context) {
    // The check for an empty folder name refuses every file when there is no proxy folder.
    return !context.proxyFolder.empty() && StorageURL::fileURL(path).pathExtension() == "tvmproxy" &&
           sameFile(parentDirectory(path), context.proxyFolder);
}

DiskImageAttachment attachFailure(const std::string& reason) { return {1, "hdiutil: attach failed - " + reason, {}}; }

// This user's module mounts of proxy files.
std::vector<KernelMountTable::Entry> proxyMounts(const ProxyImageContext& context) {
    // The owner check keeps other users' mounts out of both the listing and detach. The source is
    // tested with stat on its folder, so a mount drops out once that folder can no longer be
    // examined.
    std::vector<KernelMountTable::Entry> found;
    for (auto& entry : scanOf(context))
        if (entry.filesystem == "tessarine" && entry.owner == context.user && namesProxyFile(entry.source, context))
            found.push_back(std::move(entry));
    return found;
}

// Unmounts a proxy's mount ("lazily": at once, even while in use), waits for
// its host and removes its folder below the mount root, as the disk tool does
// for the folders it made for the volumes.
std::optional<HostUnmountFailure> removeProxyMount(const std::string& point, bool lazily,
                                                   const ProxyImageContext& context) {
    HostUnmountOptions options;
    options.served = true;
    options.lazy = lazily;
    options.hostWait = context.hostWait;
    std::optional<HostUnmountFailure> failed = unmountAndWaitForHost(point, options);
    // The folder goes only after a complete unmount and only below the mount root; a mount point
    // elsewhere is left in place. rmdir removes nothing but an empty folder, and its failure does
    // not change the answer.
    if (!failed && liesBelow(point, context.mountRoot)) ::rmdir(point.c_str());
    return failed;
}

}  // namespace

ProxyImageContext ProxyImageContext::live() {
    ProxyImageContext context;
    context.hostPath = fileSystemHostPath();
    context.mountRoot = liveMountRoot();
    UniqueFd folder;
    std::string path;
    // The path is taken over only on success; otherwise proxyFolder stays empty and namesProxyFile
    // refuses every file.
    if (openCloudCacheFolder(kCloudProxyFolderName, false, true, folder, path) == 0) context.proxyFolder = path;
    context.user = ::geteuid();
    return context;
}

bool isProxyImageDevice(const std::string& device) { return device.starts_with(kDevicePrefix); }

DiskImageAttachment attachProxyImage(const std::string& path, std::optional<std::chrono::nanoseconds> timeout,
                                     const ProxyImageContext& context) {
    // A proxy is always attached read-only.
    struct stat file {};
    // lstat does not follow a link, so a link to a proxy file is refused as not regular.
    if (::lstat(path.c_str(), &file) != 0) return attachFailure(std::strerror(errno));
    if (!S_ISREG(file.st_mode) || !namesProxyFile(path, context)) return attachFailure("image not recognized");
    // An answer without a value counts as not enabled. This must come before the configuration
    // below, which dereferences hostPath.
    if (!fileSystemExtensionEnabled(context.hostPath, context.fuseDevice.c_str()).value_or(false))
        return attachFailure("no mountable file systems");

    FSClient::Configuration configuration{*context.hostPath, context.mountRoot};
    // Rounded up, so that a short limit does not become zero: 0.4 ms gives 1 ms. Without a timeout
    // the configuration keeps its own bound.
    if (timeout) configuration.bound = std::chrono::ceil<std::chrono::milliseconds>(*timeout);
    std::string mountPoint;
    try {
        mountPoint = FSClient(configuration).mountImage(path);
    } catch (const PlatformError& error) {
        // Only a POSIX ETIMEDOUT becomes the time-out status; every other PlatformError is an
        // ordinary failure with status 1.
        if (error.errorDomain() == kPOSIXErrorDomain && error.errorCode() == ETIMEDOUT)
            return {ProcessResult::kTimedOut, "hdiutil timed out", {}};
        return attachFailure(error.description());
    }
    // The device number is known only once the mount exists, so the table is read again and
    // searched for the point FSClient returned.
    for (const auto& entry : scanOf(context)) {
        if (entry.point != mountPoint) continue;
        return {0, "", {{deviceName(entry.deviceIdentifier), mountPoint}}};
    }
    // An attachment that cannot be named is never reported, so it must not
    // stay mounted either.
    removeProxyMount(mountPoint, false, context);
    return attachFailure(std::strerror(ENXIO));
}

DiskToolAnswer detachProxyImage(const std::string& device, bool force, const ProxyImageContext& context) {
    std::optional<std::string> point;
    // Searches only this user's proxy mounts, so a loop device, another user's attachment or one
    // already detached ends with ENXIO.
    for (const auto& entry : proxyMounts(context))
        if (deviceName(entry.deviceIdentifier) == device) point = entry.point;
    if (!point) return {1, "hdiutil: detach failed - " + std::string(std::strerror(ENXIO))};

    const std::string busy = "hdiutil: couldn't unmount \"" + device + "\" - Resource busy";
    if (const auto failed = removeProxyMount(*point, force, context)) {
        // A busy volume can show itself as EBUSY from the unmount or as text in the tool's output;
        // both give the same message. When the host does not end in time, the answer is status 1
        // and the folder stays.
        switch (failed->step) {
            case HostUnmountFailure::Step::unmount:
                if (failed->error == EBUSY) return {1, busy};
                return {1, "hdiutil: detach failed - " + std::string(std::strerror(failed->error))};
            case HostUnmountFailure::Step::tool:
                if (failed->tool.output.find("busy") != std::string::npos) return {1, busy};
                return {1, "hdiutil: detach failed - " + failed->tool.output};
            case HostUnmountFailure::Step::host:
                return {1, "hdiutil: detach failed - the file-system host did not end"};
        }
    }
    return {0, "\"" + device + "\" ejected."};
}

std::vector<LoopImage> attachedProxyImages(const ProxyImageContext& context) {
    std::vector<LoopImage> images;
    for (const auto& entry : proxyMounts(context)) {
        const std::string device = deviceName(entry.deviceIdentifier);
        LoopImage image;
        image.device = device;
        image.backingFile = entry.source;
        // Taken from the kernel's flags for the mount, not assumed from the way attach mounts.
        image.readOnly = (entry.mountFlags & KernelMountTable::kReadOnly) != 0;
        // The one entity carries the attachment's own name, as there are no partitions to list, so
        // the name shown here is the one detach accepts.
        image.entities.push_back({device, entry.point});
        images.push_back(std::move(image));
    }
    return images;
}

std::vector<LoopImage> attachedImagesWithProxies(const DiskImageToolContext& disks, const ProxyImageContext& proxies) {
    std::vector<LoopImage> images = attachedLoopImages(disks);
    // The loop over the temporary list keeps it alive to the end, so its images can be moved out.
    for (LoopImage& image : attachedProxyImages(proxies)) images.push_back(std::move(image));
    return images;
}

}  // namespace tessarine
