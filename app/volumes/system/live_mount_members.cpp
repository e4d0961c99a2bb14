#include "app/volumes/system/live_mount_members.h"

#include <unistd.h>

#include <cerrno>

#include "app/runtime/blocking_work.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/fskit_registration.h"
#include "app/volumes/system/kernel_mounts.h"
#include "app/volumes/system/mount_discovery.h"
#include "app/volumes/system/proxy_image_tool.h"
#include "app/volumes/system/system_adapters.h"
#include "base/errors/platform_error.h"
#include "platform/files/mount_root.h"

namespace tessarine {
namespace {

// The host's source text of a resource: a file URL's path, else the URL.
std::string sourceOf(const StorageURL& url) { return url.isFileURL() ? url.path() : url.absoluteString(); }

QCoro::Task<StorageURL> mountThroughHost(std::string source, bool readOnly, std::vector<std::string> options) {
    auto mount = [source, readOnly, options] { return FSClient::live().mount(source, readOnly, options); };
    co_return StorageURL::fileURL(co_await runBlockingWork(WorkPriority::userInitiated, mount));
}

// Unmounting a proxy attachment is its detach: the folder the attach made
// below the mount root goes with it, as after the disk-image tool's detach.
void unmountAndDetach(const std::string& mountPoint) {
    const ProxyImageContext proxies = ProxyImageContext::live();
    bool attachment = false;
    for (const LoopImage& image : attachedProxyImages(proxies))
        for (const LoopImageEntity& entity : image.entities) attachment |= entity.mountPoint == mountPoint;
    unmountAndEject(mountPoint);
    if (attachment && liesBelow(mountPoint, proxies.mountRoot)) ::rmdir(mountPoint.c_str());
}

}  // namespace

LiveMountOperations liveMountOperations() {
    LiveMountOperations operations;
    operations.mountPathResource = [](StorageURL url, bool writable,
                                      std::vector<std::string> options) -> QCoro::Task<StorageURL> {
        if (!url.isFileURL()) throw PlatformError::posix(EINVAL);
        co_return co_await mountThroughHost(url.path(), !writable, std::move(options));
    };
    operations.mountGenericResource = [](StorageURL url, std::vector<std::string> options) -> QCoro::Task<StorageURL> {
        co_return co_await mountThroughHost(sourceOf(url), false, std::move(options));
    };
    operations.computerName = [] { return computerName(); };
    operations.isMountPoint = [](const std::string& path) { return isMountPoint(path); };
    operations.unmountAndEject = [](const StorageURL& mountPoint) { unmountAndDetach(mountPoint.path()); };
    operations.removeEmptyDirectory = [](const std::string& path) { return removeEmptyMountDirectory(path); };
    operations.extensionFailures = [] { return extensionFailures(); };
    operations.fileSystemExtensionEnabled = [] { return fileSystemExtensionEnabled(fileSystemHostPath()); };
    operations.prepareFileSystemExtension = []() -> QCoro::Task<void> {
        // The result is remembered by the check; the setup step ignores it.
        co_await FSKitRegistrationMaintenance::shared().ensureCurrent();
    };
    operations.readOnlyTVCSourcePaths = [](LiveMountOperations::RunTool run) { return readOnlyTVCSourcePaths(run); };
    operations.existingTVCMounts = [](LiveMountOperations::RunTool run) -> QCoro::Task<std::vector<AttachedImage>> {
        auto root = [] { return liveMountRoot(); };
        std::string mountRoot = co_await runBlockingWork(WorkPriority::userInitiated, root);
        co_return co_await existingTVCMounts(run, mountRoot);
    };
    operations.mountedFilesystemDevice = [](const std::string& mountPoint,
                                            const std::optional<std::string>& source) -> std::optional<uint64_t> {
        try {
            return KernelMountTable::deviceIdentifier(mountPoint, source, KernelMountTable::scan());
        } catch (const Error&) {
            return std::nullopt;
        }
    };
    operations.nativeVolumePresent = [](const NativeTVCVolume& volume) {
        return KernelMountTable::volumePresent(volume, KernelMountTable::scan());
    };
    // The host opens a block device's container over host callbacks, which
    // this build's engine refuses: the block mount says it is not supported.
    operations.mountBlockResource = [](const std::string&, uint64_t, bool) { throw PlatformError::posix(ENOTSUP); };
    return operations;
}

}  // namespace tessarine
