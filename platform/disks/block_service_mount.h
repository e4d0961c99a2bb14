#pragma once

// Mounts and unmounts a loop device only while it is still the very medium the
// caller identified: the caller reads the device's disk sequence number first
// (registryEntryID) and passes it to every later mount or unmount. The number
// is compared when the request is prepared (on a descriptor opened then) and
// read again through that descriptor once the mount is in place (before the
// unmount): a change means another image took the device name, and the
// operation fails instead of serving the wrong medium.
//
// The file system is chosen as the platform would: the file-system host when
// its probe finds the device usable, else by libblkid's type: ext2/3/4, xfs
// and btrfs by the kernel, exFAT through exfat-fuse, NTFS through ntfs-3g,
// FAT through fusefat where installed; anything else is refused with ENODEV.
// Volumes are mounted as asked ("ro" or "rw") and not for browsing
// (noexec,nosuid,nodev), each on a new folder named after the volume below
// the mount root.
//
// Refusals before anything is mounted are POSIX PlatformErrors; the mounter's
// own failures carry the domain kErrorDomain. A mount or unmount that times
// out or is cancelled never succeeds later: the mounter is killed and a mount
// that appeared is detached.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/disks/host_unmount.h"

namespace tessarine::TVCBlockServiceMount {

inline constexpr const char* kErrorDomain = "tessarine.BlockMount";
inline constexpr const char* kMediaChangedDescription = "Image media changed before operation approval";
inline constexpr double kMaximumTimeout = 300;

// The mount root and the programs that mount; the defaults are this system's.
struct Mounters {
    std::string mountRoot;
    // The file-system host (tessarinefs); none: it is not asked.
    std::optional<std::string> host;
    std::string exfatFuse = "/usr/sbin/mount.exfat-fuse";
    std::string ntfs3g = "/usr/bin/ntfs-3g";
    std::string fusefat = "/usr/bin/fusefat";
    std::string fusermount = kFusermount;
    // Called once a mount is in place, before the disk sequence is read again
    // (tests change the medium here).
    std::function<void(const std::string& mountPoint)> mounted;
};

// The disk sequence number of /dev/loopN or /dev/loopNpM (a partition has its
// disk's). EDEADLK on the main thread, EINVAL for another path, ENOENT when
// there is no such device, ESTALE when it is no block device or its number is
// unknown or 0.
uint64_t registryEntryID(const std::string& device);

// Mounts the whole device /dev/loopN while its disk sequence number is still
// `registryEntryID`. EINVAL for a partition, another path, a number of 0 or a
// time-out outside (0, 300]; ESTALE when the number differs at preparation;
// ETIMEDOUT; CancellationError when `stop` is requested; errors of domain
// kErrorDomain from the mounter, among them ESTALE with
// kMediaChangedDescription when the medium changed while it mounted, and
// ENODEV with "<type> volumes cannot be mounted on this system".
void mount(const std::string& device, uint64_t registryEntryID, bool readOnly, double timeout, std::stop_token stop,
           const Mounters& mounters);

// Unmounts every mount of /dev/loopN or /dev/loopNpM (not forced) while its
// disk sequence number is still `registryEntryID`; a file-system host's
// mount is complete once the host has exited. Refusals as for mount; a busy
// volume is an error of domain kErrorDomain and code EBUSY without text, a
// device that is not mounted one of code ENOENT.
void unmount(const std::string& device, uint64_t registryEntryID, double timeout, std::stop_token stop,
             const Mounters& mounters);

// Runs `start` on a worker thread under the time-out (finite, in (0, 300],
// else EINVAL) and `stop`. Stopped before it began, nothing starts. The first
// outcome wins: when the time-out (ETIMEDOUT) or cancellation comes first,
// `abort` is requested, and should `start` still succeed, the undo step it
// returned runs. Waits a short while for the worker to wind down after a
// time-out or cancellation.
void perform(double timeout, std::stop_token stop, std::function<std::function<void()>(std::stop_token abort)> start);

}  // namespace tessarine::TVCBlockServiceMount
