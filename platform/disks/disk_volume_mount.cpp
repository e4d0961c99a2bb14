/*
 * Mounts a loop device's volume in process and reports each refusal as an exception. The checks
 * run from the path's form through the device and its type to its mount state, and all come before
 * newVolumeFolder, so a request they refuse creates no folder.
 */
#include "platform/disks/disk_volume_mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "base/errors/platform_error.h"
#include "platform/disks/kernel_volume_types.h"
#include "platform/disks/volume_folders.h"

namespace tessarine {
namespace {

[[noreturn]] void refuse(int code, std::string text) { throw PlatformError(kPOSIXErrorDomain, code, std::move(text)); }

}  // namespace

void mountDiskVolume(const DiskVolumeMountRequest& request, const DiskVolumeMountContext& context) {
    // Matches "/dev/loop7" and "/dev/loop7p2". A bare "loop7" or "/dev/sda1" is refused as not
    // found, although diskFacts would accept such names.
    static const std::regex kLoopNode("^/dev/loop[0-9]+(p[0-9]+)?$");
    if (request.mountPoint && (request.mountPoint->empty() || request.mountPoint->front() != '/'))
        refuse(EINVAL, "Not an absolute mount point: " + *request.mountPoint);
    const std::string& node = request.node;
    std::optional<DiskFacts> facts;
    if (std::regex_match(node, kLoopNode)) facts = diskFacts(node, context.sources);
    if (!facts) refuse(ENOENT, "Could not find disk: " + node);
    const std::string type = facts->fileSystemType.value_or("");
    if (type.empty()) refuse(ENOTSUP, kNoMountableVolumeText);
    if (!kernelMountsVolumeType(type)) refuse(ENOTSUP, unmountableVolumeText(type));
    if (facts->mountPoint) refuse(EBUSY, "Volume on " + node + " is already mounted at " + *facts->mountPoint);

    const std::string folder =
        request.mountPoint ? *request.mountPoint : newVolumeFolder(context.mountRoot, facts->volumeName.value_or(""));
    // The kernel mounts as root: never honour set-user-ID files or device
    // nodes of a volume someone else made.
    const unsigned long flags = MS_NOSUID | MS_NODEV | (request.readOnly ? MS_RDONLY : 0);
    const std::string options = request.readOnly ? journalFreeReadOnlyOptions(type) : std::string();
    if (::mount(node.c_str(), folder.c_str(), type.c_str(), flags, options.empty() ? nullptr : options.c_str()) != 0) {
        // Saved first, because rmdir may overwrite errno.
        const int error = errno;
        // Only a folder made here is removed; one the caller named stays. rmdir takes away nothing
        // but an empty directory.
        if (!request.mountPoint) ::rmdir(folder.c_str());
        refuse(error, "Failed to mount " + node + " on " + folder + ": " + std::strerror(error));
    }
}

}  // namespace tessarine
