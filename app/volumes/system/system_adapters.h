#pragma once

#include <sys/statfs.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/storage_matches_paths.h"
#include "app/volumes/system/kernel_mounts.h"
#include "engine/interface/sources/storage_source_access.h"

namespace tessarine {

// The name this computer's in-use mark records: PRETTY_HOSTNAME of
// /etc/machine-info, else the host name, else "Mac".
std::string computerName(const std::string& machineInfoPath = "/etc/machine-info");
// PRETTY_HOSTNAME of a machine-info text (shell-style quoting), or empty.
std::string prettyHostNameOf(std::string_view machineInfo);

// Removes a left-over mount-point folder that holds nothing but ".DS_Store"
// and has nothing mounted on it; true when it was removed.
bool removeEmptyMountDirectory(const std::string& path);
bool removeEmptyMountDirectory(const std::string& path, const std::vector<KernelMountTable::Entry>& snapshot);

// Whether a module mount sits at exactly `path`.
bool isMountPoint(const std::string& path);
bool isMountPoint(const std::string& path, const std::vector<KernelMountTable::Entry>& snapshot);

// The module's recent failure lines, from its file log.
std::vector<std::string> extensionFailures();

// None without a host; false when it fails the owner test or /dev/fuse
// cannot be opened; else true.
std::optional<bool> fileSystemExtensionEnabled(const std::optional<std::string>& hostPath,
                                               const char* fuseDevice = "/dev/fuse");

// There is no settings page to open on Linux: the host's path is logged.
void openFileSystemExtensionSettings();

// One module mount as the kernel's table shows it.
struct MountAccess {
    std::string source;
    std::string mountPoint;
    bool readOnly = false;
    friend bool operator==(const MountAccess&, const MountAccess&) = default;
};

using StatfsOperation = std::function<int(const char* path, struct statfs* out)>;

// Whether the file lies on an SMB share (statfs type SMB2, CIFS or the old
// smbfs); throws the statfs error.
bool isStorageOnSMBShare(const std::string& path, const StatfsOperation& statfsOperation = {});

// Whether a writable module mount serves a file on an SMB share. Throws
// SMBAccessPolicyError(ejectWritableStorages) for a writable mount whose file
// cannot be located, and the statfs error.
bool hasWritableSMBModuleMount(const std::vector<MountAccess>& mounts, const std::vector<AttachedImage>& images,
                               const StatfsOperation& statfsOperation = {});
// The same over the live table's module mounts (EIO when it cannot be read).
bool scanModuleMountsForSMBWrites(const std::vector<AttachedImage>& images);

}  // namespace tessarine
