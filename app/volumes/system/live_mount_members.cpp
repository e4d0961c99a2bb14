#include "app/volumes/system/live_mount_members.h"

#include "app/runtime/blocking_work.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/fskit_registration.h"
#include "app/volumes/system/system_adapters.h"
#include "engine/interface/errors/platform_error.h"

namespace tessarine {
namespace {

using Task = QCoro::Task<StorageURL>;

// The host's source text of a resource: a file URL's path, else the URL.
std::string sourceOf(const StorageURL& url) { return url.isFileURL() ? url.path() : url.absoluteString(); }

Task mountThroughHost(std::string source, bool readOnly, std::vector<std::string> options) {
    auto mount = [source, readOnly, options] { return FSClient::live().mount(source, readOnly, options); };
    co_return StorageURL::fileURL(co_await runBlockingWork(WorkPriority::userInitiated, mount));
}

}  // namespace

void bindLiveMountMembers(VolumeManagerSystem& system, ToolRun run) {
    system.computerName = []() -> QCoro::Task<std::string> {
        auto name = [] { return computerName(); };
        co_return co_await runBlockingWork(WorkPriority::userInitiated, name);
    };
    system.mountPathResource = [](StorageURL url, bool writable, std::vector<std::string> options) -> Task {
        if (!url.isFileURL()) throw PlatformError::posix(EINVAL);
        co_return co_await mountThroughHost(url.path(), !writable, std::move(options));
    };
    system.mountGenericResource = [](StorageURL url, std::vector<std::string> options) -> Task {
        co_return co_await mountThroughHost(sourceOf(url), false, std::move(options));
    };
    system.isMountPoint = [](std::string path) -> QCoro::Task<bool> {
        auto test = [path] { return isMountPoint(path); };
        co_return co_await runBlockingWork(WorkPriority::userInitiated, test);
    };
    system.unmountAndEject = [](StorageURL mountPoint) -> QCoro::Task<void> {
        auto eject = [point = mountPoint.path()] { unmountAndEject(point); };
        co_await runBlockingWork(WorkPriority::userInitiated, eject);
    };
    system.extensionFailures = []() -> QCoro::Task<std::vector<std::string>> {
        auto lines = [] { return extensionFailures(); };
        co_return co_await runBlockingWork(WorkPriority::userInitiated, lines);
    };
    system.removeEmptyDirectory = [](std::string path) -> QCoro::Task<bool> {
        auto remove = [path] { return removeEmptyMountDirectory(path); };
        co_return co_await runBlockingWork(WorkPriority::userInitiated, remove);
    };
    system.fileSystemExtensionEnabled = []() -> QCoro::Task<std::optional<bool>> {
        auto enabled = [] { return fileSystemExtensionEnabled(fileSystemHostPath()); };
        co_return co_await runBlockingWork(WorkPriority::utility, enabled);
    };
    system.prepareFileSystemExtension = []() -> QCoro::Task<void> {
        co_await FSKitRegistrationMaintenance::shared().ensureCurrent();
    };
    system.readOnlyTVCSourcePaths = [run]() -> QCoro::Task<std::vector<std::string>> {
        co_return co_await readOnlyTVCSourcePaths(run);
    };
    system.existingTVCMounts = [run]() -> QCoro::Task<std::vector<AttachedImage>> {
        auto root = [] { return liveMountRoot(); };
        std::string mountRoot = co_await runBlockingWork(WorkPriority::userInitiated, root);
        co_return co_await existingTVCMounts(run, mountRoot);
    };
    system.mountedFilesystemDevice = [](std::string mountPoint,
                                        std::optional<std::string> source) -> QCoro::Task<std::optional<uint64_t>> {
        co_return co_await tessarine::mountedFilesystemDevice(std::move(mountPoint), std::move(source));
    };
    system.nativeVolumePresent = [](NativeTVCVolume volume) -> QCoro::Task<bool> {
        co_return co_await tessarine::nativeVolumePresent(std::move(volume));
    };
}

}  // namespace tessarine
