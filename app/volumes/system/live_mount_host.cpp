/*
 * Carries out mounts, unmounts, image attachments and mount queries by packing each request into
 * work for the blocking pool and returning its task. Failures leave in one of several forms:
 * tool-like operations turn exceptions into an answer with a reason, disk and image listings turn
 * them into EIO, and others let the error through. The scans for existing containers call back
 * into the host's own virtual listings, so overrides take part in them. A second host inherits the
 * image and disk work but refuses mounts or answers that nothing is known.
 */
#include "app/volumes/system/live_mount_host.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/runtime/blocking_work.h"
#include "app/volumes/native/native_disk_queries.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/fskit_registration.h"
#include "app/volumes/system/kernel_mounts.h"
#include "app/volumes/system/machine_facts.h"
#include "app/volumes/system/mount_discovery.h"
#include "app/volumes/system/mount_tools.h"
#include "app/volumes/system/proxy_image_tool.h"
#include "app/volumes/system/system_adapters.h"
#include "base/errors/platform_error.h"
#include "platform/files/mount_root.h"

namespace tessarine {
namespace {

template <class T>
using Task = QCoro::Task<T>;

constexpr auto kUser = WorkPriority::userInitiated;

PlatformError unsupported() { return PlatformError::posix(ENOTSUP); }

// The host's source text of a resource: a file URL's path, else the URL.
std::string sourceOf(const StorageURL& url) { return url.isFileURL() ? url.path() : url.absoluteString(); }

Task<StorageURL> mountThroughHost(std::string source, bool readOnly, std::vector<std::string> options) {
    // The work copies the arguments, since it runs on another thread. The mount point text it
    // returns is wrapped as a file URL once the coroutine resumes.
    auto mount = [source, readOnly, options] { return FSClient::live().mount(source, readOnly, options); };
    co_return StorageURL::fileURL(co_await runBlockingWork(kUser, mount));
}

// Unmounting a proxy attachment is its detach: the folder the attach made
// below the mount root goes with it, as after the disk-image tool's detach.
void unmountAndDetach(const std::string& mountPoint) {
    const ProxyImageContext proxies = ProxyImageContext::live();
    bool attachment = false;
    // Whether the point belongs to a proxy attachment is settled before the unmount, while the
    // mount can still be listed.
    for (const LoopImage& image : attachedProxyImages(proxies))
        for (const LoopImageEntity& entity : image.entities) attachment |= entity.mountPoint == mountPoint;
    unmountAndEject(mountPoint);
    // rmdir removes an empty folder and nothing else, and its result is ignored, so a folder that
    // still has content stays. A mount point outside the mount root keeps its folder as well.
    if (attachment && liesBelow(mountPoint, proxies.mountRoot)) ::rmdir(mountPoint.c_str());
}

// The answer of work that may throw: what it throws becomes `failed(why)`,
// so that the caller always gets a reason, as from the tools.
template <class Work, class Failed>
auto answeredAsTool(Work work, Failed failed) -> decltype(work()) {
    // The return type is that of `work`, so whatever `failed` returns must convert to it. The last
    // handler covers thrown values that carry no text.
    try {
        return work();
    } catch (const std::exception& error) {
        return failed(error.what());
    } catch (...) {
        return failed("the tool failed");
    }
}

// A listing's failure, whatever it was, is EIO.
template <class Work>
auto listedOrEIO(Work work) {
    // This returns a wrapped callable and runs nothing yet; the listing and the translation of its
    // error both happen later on the pool thread.
    return [work = std::move(work)] {
        try {
            return work();
        } catch (const std::exception&) {
            throw PlatformError::posix(EIO);
        }
    };
}

// One of the live unmounts on the pool.
Task<std::optional<UnmountFailure>> unmountOnPool(std::optional<UnmountFailure> (*unmount)(const std::string&, bool,
                                                                                           const MountToolContext&),
                                                  std::string mountPoint, bool force) {
    // The tool context is built inside the guarded call, so an exception from building it also
    // becomes an UnmountFailure. An empty optional means that no failure was reported.
    auto work = [unmount, mountPoint = std::move(mountPoint), force] {
        return answeredAsTool(
            [&]() -> std::optional<UnmountFailure> { return unmount(mountPoint, force, MountToolContext::live()); },
            [](std::string why) -> std::optional<UnmountFailure> { return UnmountFailure{std::move(why)}; });
    };
    // This function is not a coroutine and returns while the work may still be pending. The work
    // must therefore own what it uses; a reference to a parameter would dangle.
    return runBlockingWork(kUser, std::move(work));
}

// The loop devices' context: a detach takes the emptied folders below the
// live mount root away.
DiskImageToolContext imageToolContext() {
    DiskImageToolContext context;
    context.mountRoot = liveMountRoot();
    return context;
}

// An attach or a detach that threw answers status 1 with the error's text,
// as the disk-image tool reports a failure.
template <class Answer>
Answer toolFailure(std::string why) {
    // The braces fill the answer by position, so an answer type used here must begin with the
    // status and then the text.
    return Answer{1, std::move(why)};
}

// The host's own listings, for the scans that take them as functions: a
// subclass's listings answer for the scans too.
NativeImageListing ownListing(LiveMountHost* host) {
    // The listing keeps a plain pointer, so the host must outlive each scan that holds it. The
    // call goes through the virtual method, which is how an override is reached.
    return [host] { return host->listImages(); };
}
ModuleMountListing ownModuleMounts(LiveMountHost* host) {
    return [host] { return host->listModuleMounts(); };
}

}  // namespace

Task<StorageURL> LiveMountHost::mountPathResource(StorageURL url, bool writable, std::vector<std::string> options) {
    if (!url.isFileURL()) throw PlatformError::posix(EINVAL);
    // The flag changes sense here: `writable` true is passed on as read-only false.
    co_return co_await mountThroughHost(url.path(), !writable, std::move(options));
}

Task<StorageURL> LiveMountHost::mountGenericResource(StorageURL url, std::vector<std::string> options) {
    // A generic resource has no access flag of its own and is passed on as not read-only. Its
    // source may be a URL as well as a path.
    co_return co_await mountThroughHost(sourceOf(url), false, std::move(options));
}

// The host opens a block device's container over host callbacks, which this
// build's engine refuses: the block mount says it is not supported.
Task<void> LiveMountHost::mountBlockResource(std::string, uint64_t, bool) {
    return runBlockingWork(kUser, [] { throw unsupported(); });
}

Task<void> LiveMountHost::unmountAndEject(StorageURL mountPoint) {
    return runBlockingWork(kUser, [mountPoint] { unmountAndDetach(mountPoint.path()); });
}

Task<std::optional<UnmountFailure>> LiveMountHost::unmountVolume(std::string mountPoint, bool force) {
    // The namespace qualifier is needed: inside the class the plain name finds this method, not
    // the free function that does the unmount.
    return unmountOnPool(tessarine::unmountVolume, std::move(mountPoint), force);
}

Task<std::optional<UnmountFailure>> LiveMountHost::unmountVolumeAndFolder(std::string mountPoint, bool force) {
    return unmountOnPool(tessarine::unmountVolumeAndFolder, std::move(mountPoint), force);
}

// A mounted attach is a cloud proxy file's, made through the file-system
// host within the time-out; any other is a loop device's, which waits on no
// device. A detach keeps its own bound (the proxy host's wait), as the
// tool's did.
Task<DiskImageAttachment> LiveMountHost::attachImage(DiskImageAttachRequest request) {
    auto work = [request = std::move(request)] {
        return answeredAsTool(
            [&request] {
                // The `mount` flag alone picks the route. Only the proxy route is given the
                // time-out, and only the loop route is given the read-only flag.
                if (request.mount)
                    return attachProxyImage(request.imagePath, request.timeout, ProxyImageContext::live());
                return attachLoopImage(request.imagePath, request.readOnly, imageToolContext());
            },
            toolFailure<DiskImageAttachment>);
    };
    return runBlockingWork(kUser, std::move(work));
}

Task<DiskToolAnswer> LiveMountHost::detachImage(std::string device, bool force, std::optional<Duration>) {
    auto work = [device = std::move(device), force] {
        return answeredAsTool(
            [&] {
                // The device name decides the route, so a proxy device must be recognised before
                // the loop detach is tried. The caller's time-out is left unnamed because neither
                // route uses it.
                if (isProxyImageDevice(device)) return detachProxyImage(device, force, ProxyImageContext::live());
                return detachLoopImage(device, force, imageToolContext());
            },
            toolFailure<DiskToolAnswer>);
    };
    return runBlockingWork(kUser, std::move(work));
}

Task<bool> LiveMountHost::isMountPoint(std::string path) {
    return runBlockingWork(kUser, [path] { return tessarine::isMountPoint(path); });
}

Task<std::vector<ExistingFSKitMount>> LiveMountHost::listModuleMounts() {
    return runBlockingWork(kUser, [] { return tessarine::listModuleMounts(MountToolContext::live()); });
}

Task<std::vector<DiskFacts>> LiveMountHost::listDisks() {
    return runBlockingWork(kUser, listedOrEIO([] { return wholeDisks(); }));
}

Task<std::optional<DiskFacts>> LiveMountHost::diskInfo(std::string node) {
    // The node moves into the inner callable, which the wrapper then owns. An empty optional
    // passes through unchanged; only an exception becomes EIO.
    return runBlockingWork(kUser, listedOrEIO([node = std::move(node)] { return diskFacts(node); }));
}

Task<void> LiveMountHost::mountDiskVolume(DiskVolumeMountRequest request) {
    // mount(2) in this process, which takes no time-out.
    auto work = [request = std::move(request)] { tessarine::mountDiskVolume(request, {liveMountRoot(), {}}); };
    return runBlockingWork(kUser, std::move(work));
}

Task<std::vector<LoopImage>> LiveMountHost::listImages() {
    return runBlockingWork(kUser, listedOrEIO([] { return attachedImagesWithProxies({}, ProxyImageContext::live()); }));
}

Task<std::vector<AttachedImage>> LiveMountHost::attachedImages() {
    std::vector<LoopImage> images;
    try {
        // The listing goes through the virtual method, so an override supplies the images here
        // too. If it fails, the answer is an empty list, which a caller cannot tell from having no
        // images.
        Task<std::vector<LoopImage>> listing = listImages();
        images = co_await std::move(listing);
    } catch (const std::exception&) {
        co_return std::vector<AttachedImage>{};
    }
    co_return attachedImagesOf(images);
}

Task<bool> LiveMountHost::scanModuleMounts(std::vector<AttachedImage> images) {
    return runBlockingWork(kUser, [images = std::move(images)] { return scanModuleMountsForSMBWrites(images); });
}

Task<std::optional<uint64_t>> LiveMountHost::mountedFilesystemDevice(std::string mountPoint,
                                                                     std::optional<std::string> source) {
    auto work = [mountPoint, source]() -> std::optional<uint64_t> {
        try {
            // Each call takes a fresh scan of the mount table. An Error from the scan or the
            // lookup gives an empty optional, the same answer as finding no matching mount.
            return KernelMountTable::deviceIdentifier(mountPoint, source, KernelMountTable::scan());
        } catch (const Error&) {
            return std::nullopt;
        }
    };
    return runBlockingWork(kUser, std::move(work));
}

Task<std::vector<std::string>> LiveMountHost::readOnlyTVCSourcePaths() {
    return tessarine::readOnlyTVCSourcePaths(ownListing(this), ownModuleMounts(this));
}

Task<std::vector<AttachedImage>> LiveMountHost::existingTVCMounts() {
    const NativeImageListing images = ownListing(this);
    const ModuleMountListing mounts = ownModuleMounts(this);
    // Reading the mount root is blocking work, so it finishes on the pool before the scan starts.
    // The two listings live in the coroutine frame and stay valid across both waits.
    std::string mountRoot = co_await runBlockingWork(kUser, [] { return liveMountRoot(); });
    co_return co_await tessarine::existingTVCMounts(images, mounts, mountRoot);
}

Task<void> LiveMountHost::createDirectory(std::string path) {
    auto work = [path] {
        std::error_code error;
        // Missing parents are created too, and a directory that already exists is no error. The
        // error-code form keeps filesystem_error from escaping, so callers see a PlatformError
        // with the errno.
        std::filesystem::create_directories(path, error);
        if (error) throw PlatformError::posix(error.value());
    };
    return runBlockingWork(kUser, std::move(work));
}

Task<bool> LiveMountHost::fileExists(std::string path) {
    auto work = [path] {
        std::error_code ignored;
        // A path that cannot be examined, for example below a folder without search permission,
        // reads as not existing. The same goes for a symbolic link whose target is gone.
        return std::filesystem::exists(path, ignored);
    };
    return runBlockingWork(kUser, std::move(work));
}

Task<bool> LiveMountHost::removeEmptyDirectory(std::string path) {
    return runBlockingWork(kUser, [path] { return removeEmptyMountDirectory(path); });
}

Task<std::vector<std::string>> LiveMountHost::extensionFailures() {
    return runBlockingWork(kUser, [] { return tessarine::extensionFailures(); });
}

Task<std::optional<bool>> LiveMountHost::fileSystemExtensionEnabled() {
    return runBlockingWork(WorkPriority::utility,
                           [] { return tessarine::fileSystemExtensionEnabled(fileSystemHostPath()); });
}

Task<void> LiveMountHost::prepareFileSystemExtension() {
    // The result is remembered by the check; the setup step ignores it.
    co_await FSKitRegistrationMaintenance::shared().ensureCurrent();
}

Task<StorageURL> UnboundMountHost::mountPathResource(StorageURL, bool, std::vector<std::string>) {
    throw unsupported();
    // This line is never reached, but it makes the function a coroutine. The exception is then
    // stored in the task and appears when it is awaited; without it, the throw would leave the
    // call itself.
    co_return StorageURL::fileURL("");
}

Task<StorageURL> UnboundMountHost::mountGenericResource(StorageURL, std::vector<std::string>) {
    throw unsupported();
    co_return StorageURL::fileURL("");
}

Task<void> UnboundMountHost::unmountAndEject(StorageURL) {
    // Throwing inside the work delivers the refusal through the task, like the other refusals of
    // this host.
    return runBlockingWork(kUser, [] { throw unsupported(); });
}

Task<bool> UnboundMountHost::isMountPoint(std::string) {
    return runBlockingWork(kUser, [] { return false; });
}

Task<std::optional<uint64_t>> UnboundMountHost::mountedFilesystemDevice(std::string, std::optional<std::string>) {
    return runBlockingWork(kUser, [] { return std::optional<uint64_t>(); });
}

Task<std::vector<std::string>> UnboundMountHost::readOnlyTVCSourcePaths() {
    // Refusing keeps an unbound host apart from one that scanned and found nothing, which an empty
    // list would suggest.
    throw unsupported();
    co_return std::vector<std::string>{};
}

Task<std::vector<AttachedImage>> UnboundMountHost::existingTVCMounts() {
    throw unsupported();
    co_return std::vector<AttachedImage>{};
}

Task<bool> UnboundMountHost::removeEmptyDirectory(std::string) {
    return runBlockingWork(kUser, [] { return false; });
}

Task<std::vector<std::string>> UnboundMountHost::extensionFailures() {
    // The lines come from the log below the user's state folder, so earlier failures can be shown
    // although this host mounts nothing.
    return runBlockingWork(kUser, [] { return extensionFailureLines(userStatePath("TessarineFS.log").string()); });
}

Task<std::optional<bool>> UnboundMountHost::fileSystemExtensionEnabled() {
    // The empty optional means unknown, which differs from false, the answer for an extension that
    // is not enabled.
    return runBlockingWork(WorkPriority::utility, [] { return std::optional<bool>(); });
}

Task<void> UnboundMountHost::prepareFileSystemExtension() { co_return; }

void bindLiveMounts(LiveSystemOptions& options) {
    // Both members are replaced, so a host or machine set earlier in `options` is released unless
    // it is shared elsewhere. Call this before the options are used to build a system.
    options.host = std::make_shared<LiveMountHost>();
    options.machine = std::make_shared<LiveMachineFacts>();
}

}  // namespace tessarine
