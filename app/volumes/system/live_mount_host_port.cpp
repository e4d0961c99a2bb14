/*
 * Builds a mount host port from a tool table and a record of mount operations. The record's empty
 * members are filled first, then it is frozen behind a shared pointer that the port's blocks
 * capture. Operations that block are wrapped as work for runBlockingWork, while those that already
 * return a task are copied or called directly. Tool runs, the disk-image listing and the two TVC
 * scans all go through one shared dispatch table.
 */
#include <filesystem>
#include <system_error>

#include "app/runtime/blocking_work.h"
#include "app/volumes/system/live_ports.h"
#include "app/volumes/system/system_adapters.h"
#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

using Duration = MountHostPort::Duration;
template <class T>
using Task = QCoro::Task<T>;

constexpr auto kUser = WorkPriority::userInitiated;
constexpr std::chrono::seconds kImageListTimeout{15};

PlatformError unsupported() { return PlatformError::posix(ENOTSUP); }

// Empty members keep the neutral answer of a layer not built yet: mounts
// throw ENOTSUP, discovery answers false, none or nothing.
void fillMountDefaults(LiveMountOperations& m) {
    // Each default goes in only where the member is empty, so an operation the caller has bound is
    // kept.
    if (!m.mountPathResource)
        m.mountPathResource = [](StorageURL, bool, std::vector<std::string>) -> Task<StorageURL> {
            // The co_return below is never reached, but it makes the lambda a coroutine: ENOTSUP
            // is stored in the task and surfaces at the co_await, not at the call.
            throw unsupported();
            co_return StorageURL::fileURL("");
        };
    if (!m.mountGenericResource)
        m.mountGenericResource = [](StorageURL, std::vector<std::string>) -> Task<StorageURL> {
            throw unsupported();
            co_return StorageURL::fileURL("");
        };
    if (!m.isMountPoint) m.isMountPoint = [](const std::string&) { return false; };
    if (!m.unmountAndEject) m.unmountAndEject = [](const StorageURL&) { throw unsupported(); };
    if (!m.removeEmptyDirectory) m.removeEmptyDirectory = [](const std::string&) { return false; };
    if (!m.extensionFailures)
        m.extensionFailures = [] { return extensionFailureLines(userStatePath("TessarineFS.log").string()); };
    // An empty optional means the state is unknown, which a caller can tell apart from a definite
    // false.
    if (!m.fileSystemExtensionEnabled) m.fileSystemExtensionEnabled = []() -> std::optional<bool> { return {}; };
    if (!m.prepareFileSystemExtension) m.prepareFileSystemExtension = []() -> Task<void> { co_return; };
    // This scan and the next throw instead of answering an empty list, so an unavailable scan is
    // not taken for one that found nothing.
    if (!m.readOnlyTVCSourcePaths)
        m.readOnlyTVCSourcePaths = [](LiveMountOperations::RunTool) -> Task<std::vector<std::string>> {
            throw unsupported();
            co_return std::vector<std::string>{};
        };
    if (!m.existingTVCMounts)
        m.existingTVCMounts = [](LiveMountOperations::RunTool) -> Task<std::vector<AttachedImage>> {
            throw unsupported();
            co_return std::vector<AttachedImage>{};
        };
    if (!m.mountedFilesystemDevice)
        m.mountedFilesystemDevice = [](const std::string&, const std::optional<std::string>&) {
            return std::optional<uint64_t>();
        };
    if (!m.mountBlockResource) m.mountBlockResource = [](const std::string&, uint64_t, bool) { throw unsupported(); };
}

// The `run` member: the dispatch on a pool thread, no priority of its own.
LiveMountOperations::RunTool runThrough(std::shared_ptr<const ToolDispatchTable> tools) {
    // Copies of this block share the table, and each piece of work holds its own reference, so a
    // run still waiting for a thread keeps the table alive.
    return [tools](std::string executable, std::vector<std::string> arguments, std::optional<Duration> timeout) {
        auto work = [tools, invocation = ToolInvocation{std::move(executable), std::move(arguments), timeout}] {
            return tools->run(invocation);
        };
        return runBlockingWork(kUser, std::move(work));
    };
}

// A free coroutine keeps its parameter in the coroutine frame across the suspension. The captures
// of a lambda coroutine would stay in the lambda object, which may be gone when the task resumes.
Task<std::vector<AttachedImage>> attachedImagesThrough(Task<ProcessResult> listing) {
    ProcessResult result = co_await std::move(listing);
    co_return parseAttachedImages(result.output);
}

}  // namespace

MountHostPort liveMountHostPort(ToolDispatchTable tools, LiveMountOperations mounts) {
    // The defaults must be in before the record is moved into its const shared copy, which cannot
    // be changed afterwards.
    fillMountDefaults(mounts);
    // The port is copied by value into the manager: members share the table
    // and the operations through these blocks, never through the port's address.
    const auto m = std::make_shared<const LiveMountOperations>(std::move(mounts));
    const LiveMountOperations::RunTool run = runThrough(std::make_shared<const ToolDispatchTable>(std::move(tools)));

    MountHostPort port;
    port.usesBlockDevice = false;
    // Both operations return tasks themselves, so they are copied as they are and get no pool
    // thread from here.
    port.mountPathResource = m->mountPathResource;
    port.mountGenericResource = m->mountGenericResource;
    port.mountBlockResource = [m](std::string device, uint64_t registryEntryID, bool readOnly) {
        // The work copies its arguments because this block's parameters end when it returns,
        // possibly before the work has run.
        auto work = [m, device, registryEntryID, readOnly] {
            m->mountBlockResource(device, registryEntryID, readOnly);
        };
        return runBlockingWork(kUser, std::move(work));
    };
    port.unmountAndEject = [m](StorageURL mountPoint) {
        auto work = [m, mountPoint] { m->unmountAndEject(mountPoint); };
        return runBlockingWork(kUser, std::move(work));
    };
    port.run = run;
    port.isMountPoint = [m](std::string path) {
        auto work = [m, path] { return m->isMountPoint(path); };
        return runBlockingWork(kUser, std::move(work));
    };
    port.attachedImages = [run] {
        // The 15-second limit belongs to the tool run alone; parsing starts after the result is
        // back and is not counted in it.
        return attachedImagesThrough(run(kDiskImageTool, {"info", "-plist"}, kImageListTimeout));
    };
    port.scanModuleMounts = [](std::vector<AttachedImage> images) {
        auto work = [images = std::move(images)] { return scanModuleMountsForSMBWrites(images); };
        return runBlockingWork(kUser, std::move(work));
    };
    port.mountedFilesystemDevice = [m](std::string mountPoint, std::optional<std::string> source) {
        auto work = [m, mountPoint, source] { return m->mountedFilesystemDevice(mountPoint, source); };
        return runBlockingWork(kUser, std::move(work));
    };
    // Both scans receive the same `run` block as the port's own member, so their tools pass
    // through the same table.
    port.readOnlyTVCSourcePaths = [m, run] { return m->readOnlyTVCSourcePaths(run); };
    port.existingTVCMounts = [m, run] { return m->existingTVCMounts(run); };
    port.createDirectory = [](std::string path) {
        auto work = [path] {
            std::error_code error;
            // With the error code overload a directory that already exists is no error, so the
            // call can be repeated. Missing parents are made too: for a/b/c with only a present, b
            // and c are created. A real failure leaves as a PlatformError, not as
            // std::filesystem_error.
            std::filesystem::create_directories(path, error);
            if (error) throw PlatformError::posix(error.value());
        };
        return runBlockingWork(kUser, std::move(work));
    };
    port.fileExists = [](std::string path) {
        auto work = [path] {
            std::error_code ignored;
            // This overload answers false when the path cannot be examined, so a failed lookup
            // counts as absent and does not throw.
            return std::filesystem::exists(path, ignored);
        };
        return runBlockingWork(kUser, std::move(work));
    };
    port.removeEmptyDirectory = [m](std::string path) {
        auto work = [m, path] { return m->removeEmptyDirectory(path); };
        return runBlockingWork(kUser, std::move(work));
    };
    port.extensionFailures = [m] {
        auto work = [m] { return m->extensionFailures(); };
        return runBlockingWork(kUser, std::move(work));
    };
    port.fileSystemExtensionEnabled = [m] {
        auto work = [m] { return m->fileSystemExtensionEnabled(); };
        // Queued at utility priority, unlike the other blocking work set up in this function, so
        // it gives way to user-initiated work.
        return runBlockingWork(WorkPriority::utility, std::move(work));
    };
    port.prepareFileSystemExtension = m->prepareFileSystemExtension;
    return port;
}

}  // namespace tessarine
