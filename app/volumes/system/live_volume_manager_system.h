#pragma once

// The live VolumeManager::System of this platform, one port at a time (each
// bound in its live_*_port.cpp). Blocking work runs on the runtime's pools
// (user-initiated, utility) and resumes on the main actor; `run` answers
// through the tool dispatch table on a pool thread; `sleep` and
// `attachedImages` run in the caller's context.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/protection/storage_guard_mount_preparation.h"
#include "app/volumes/system/tool_dispatch.h"
#include "app/volumes/volume_manager.h"
#include "platform/defaults/user_defaults.h"

namespace tessarine {

// The live operations another layer owns, as blocking functions (run on a
// pool thread) or main-actor tasks where they await on their own. An empty
// member keeps the neutral answer of a layer not built yet: mounts throw
// ENOTSUP, discovery answers false, none or nothing.
struct LiveMountOperations {
    template <class T>
    using Task = QCoro::Task<T>;

    // Mounts through tessarinefs; the URL of the mount point.
    std::function<Task<StorageURL>(StorageURL url, bool writable, std::vector<std::string> options)> mountPathResource;
    std::function<Task<StorageURL>(StorageURL url, std::vector<std::string> options)> mountGenericResource;
    // Blocking.
    std::function<std::string()> computerName;
    std::function<bool(const std::string& path)> isMountPoint;
    std::function<void(const StorageURL& mountPoint)> unmountAndEject;
    std::function<bool(const std::string& path)> removeEmptyDirectory;
    std::function<std::vector<std::string>()> extensionFailures;
    std::function<std::optional<bool>()> fileSystemExtensionEnabled;
    std::function<Task<void>()> prepareFileSystemExtension;
    // Given the record's `run`, so that the tools go through its dispatch.
    using RunTool = decltype(MountHostPort::run);
    std::function<Task<std::vector<std::string>>(RunTool run)> readOnlyTVCSourcePaths;
    std::function<Task<std::vector<AttachedImage>>(RunTool run)> existingTVCMounts;
    // Blocking: the kernel mount table.
    std::function<std::optional<uint64_t>(const std::string& mountPoint, const std::optional<std::string>& source)>
        mountedFilesystemDevice;
    std::function<bool(const NativeTVCVolume& volume)> nativeVolumePresent;
    std::function<void(const std::string& device, uint64_t registryEntryID, bool readOnly)> mountBlockResource;
};

// The protection members (the live ones: liveStorageGuardVolumeOperations).
// Members left empty throw StorageGuardClientFailure::unavailable, so nothing
// mounts unprotected.
using LiveGuardOperations = StorageGuardVolumeOperations;

struct LiveSystemOptions {
    ToolDispatchTable tools = liveToolDispatchTable();
    LiveMountOperations mounts;
    LiveGuardOperations guard;
    // The user's answer about a marked container; none: `cancel` with nothing
    // shown (the command line).
    std::function<QCoro::Task<TVCBusyDecision>(std::string name, std::string holder)> resolveBusyTVC;
    // The notice about a storage already open read-only; none: nothing shown.
    std::function<void()> noteExistingReadOnly;
    // Shows a mounted volume's folder in the file manager (the windowed
    // application's); none: nothing is shown (the command line).
    std::function<void(StorageURL mountPoint)> revealMountPoint;
    // The list of recent containers; none: the user's state folder.
    std::optional<std::filesystem::path> recentContainersFile;
    // None: the standard defaults.
    std::optional<UserDefaults> defaults;
    // A stop requested here ends every pending and later `sleep` at once.
    std::stop_token sleepStop;
    // Whether the native open hooks are bound; the native route also needs a
    // process that may attach loop devices and mount.
    bool nativeOpenHooksBound = false;
};

// Whether this process may attach loop devices and mount: euid 0 with
// CAP_SYS_ADMIN in its effective set.
bool processMayAttachAndMount();

// The live record.
VolumeManagerSystem makeLiveVolumeManagerSystem(LiveSystemOptions options = {});

// ${XDG_STATE_HOME:-~/.local/state}/tessarine/<name>.
std::filesystem::path userStatePath(const std::string& name);

// The recent containers: at most 10 paths, newest first, kept in a JSON list
// written atomically. Reading answers the empty list for a missing or
// unreadable file.
std::vector<StorageURL> loadRecentContainers(const std::filesystem::path& file);
void noteRecentContainer(const std::filesystem::path& file, const StorageURL& url);
void clearRecentContainers(const std::filesystem::path& file);

}  // namespace tessarine
