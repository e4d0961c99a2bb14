#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessarine {

// The file-system host that mounts storages: TESSARINE_FS_EXE, else
// "tessarinefs" beside the running executable, else
// /usr/libexec/tessarine/tessarinefs; none when no such file exists.
std::optional<std::string> fileSystemHostPath();

// Under sudo a mount is made for the user who asked (SUDO_UID, SUDO_GID):
// theirs to read, as their own mount would be. None for a user's own mount.
std::optional<std::pair<uid_t, gid_t>> invokingUser();

// 0 when `path` is a regular executable file owned by root or by the caller
// and writable by nobody else; else EPERM (or the stat error).
int checkFileSystemHost(const std::string& path);

// Mounts storages by spawning the host: "tessarinefs mount [-r] [-o OPTS]
// SOURCE FOLDER --ready-fd 3" into a folder under the mount root named as
// "tessarinefs probe SOURCE" names the volume ("Tessarine RAW <UUID>" for a
// raw volume, else mountVolumeName of the source; a regular file is named
// without running the probe), and waits for the host's JSON ready line.
// The host outlives the call: it serves the volume until it is unmounted.
class FSClient {
public:
    struct Configuration {
        std::string hostPath;
        std::string mountRoot;
        // The whole attempt's bound: the host gets SIGTERM, the folder goes,
        // ETIMEDOUT.
        std::chrono::milliseconds bound{std::chrono::seconds(60)};
    };

    explicit FSClient(Configuration configuration);
    // The live client: the host of fileSystemHostPath() (ENOENT when none,
    // EPERM when it fails the owner test) under the live mount root.
    static FSClient live();

    // Blocking; answers the mount point. `options` are the caller's own:
    // "-o" with one value, or "-r". Throws PlatformError: the ready line's
    // domain, code and message; EIO naming the exit status when the host
    // ended without a line; ETIMEDOUT at the bound; EEXIST when " (32)" is
    // taken as well. No folder is left behind by a failed attempt. A given
    // `folderName` names the folder in place of the probe.
    std::string mount(const std::string& source, bool readOnly, const std::vector<std::string>& options,
                      const std::optional<std::string>& folderName = std::nullopt) const;
    // The same for a regular file served read-only as a disk: "tessarinefs
    // mount -r --image FILE FOLDER --ready-fd 3", the folder named by the
    // folder rules from "tessarinefs probe --image FILE" (whose error line
    // is thrown as the ready line's would be).
    std::string mountImage(const std::string& image) const;

    const Configuration& configuration() const noexcept { return configuration_; }

private:
    // Claims a folder of `name` and mounts `source` (the host's source
    // arguments) on it.
    std::string mountInFolder(const std::string& name, bool readOnly, const std::vector<std::string>& options,
                              const std::vector<std::string>& source,
                              std::chrono::steady_clock::time_point deadline) const;

    Configuration configuration_;
};

// The mount root of this user, from TESSARINE_MOUNT_ROOT or the "MountRoot"
// user default.
std::string liveMountRoot();

// Unmounts the volume at `mountPoint` (umount2 as root, else
// "fusermount3 -u -- POINT" with 15 s) and returns once its host has exited.
// Throws PlatformError: EBUSY for a busy volume, EINVAL for a point that is
// no mount, ETIMEDOUT when the host outlives `hostWait`.
void unmountAndEject(const std::string& mountPoint, std::chrono::milliseconds hostWait = std::chrono::seconds(60));

}  // namespace tessarine
