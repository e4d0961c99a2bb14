#pragma once

// The live VolumeManager::System of this platform, one port at a time (each
// bound in its live_*_port.cpp, the mount host in live_mount_host.cpp).
// Blocking work runs on the runtime's pools (user-initiated, utility) and
// resumes on the main actor; the wait and `attachedImages` run in the
// caller's context.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/protection/storage_guard_mount_preparation.h"
#include "app/volumes/system/machine_facts.h"
#include "app/volumes/user_port.h"
#include "app/volumes/volume_manager.h"
#include "platform/defaults/user_defaults.h"

namespace tessarine {

// The protection operations (the live ones: liveStorageGuardVolumeOperations).
// None: each throws StorageGuardClientFailure::unavailable, so nothing
// mounts unprotected.
using LiveGuardOperations = std::shared_ptr<StorageGuardVolumeOperations>;

struct LiveSystemOptions {
    // Where volumes appear (the live one: bindLiveMounts); none: an
    // UnboundMountHost, whose mounts refuse with ENOTSUP.
    std::shared_ptr<MountHost> host;
    // The mark's computer name and whether a native volume is still mounted
    // (the live ones: bindLiveMounts); none: UnboundMachineFacts, the host
    // name and ENOTSUP.
    std::shared_ptr<MachineFacts> machine;
    LiveGuardOperations guard;
    // The user (the windowed application gives its own); none: a
    // LiveUserPort over `defaults`, `cancel` answered about a marked
    // container with nothing shown (the command line).
    std::shared_ptr<UserPort> user;
    // The list of recent containers; none: the user's state folder.
    std::optional<std::filesystem::path> recentContainersFile;
    // The SMB write setting of the LiveUserPort made without `user`; none:
    // the standard defaults.
    std::optional<UserDefaults> defaults;
    // A stop requested here ends every pending and later wait at once.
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
