#pragma once

// The image attachments of cloud proxy files. A loop device needs
// root, so a proxy file is attached without one: the file-system host serves
// the file read-only as a disk ("tessarinefs mount -r --image FILE"), and
// the attachment is named by its mount's device number, "image:MAJ:MIN",
// where a loop device would be named by its node. The volume manager reads
// these attachments as it reads the loop devices.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/system/kernel_mounts.h"
#include "platform/disks/disk_image_tool.h"

namespace tessarine {

struct ProxyImageContext {
    // The host; none when no host is installed.
    std::optional<std::string> hostPath;
    std::string mountRoot;
    // The proxy folder; empty when there is none, and every file is refused.
    std::string proxyFolder;
    std::string fuseDevice = "/dev/fuse";
    uid_t user = 0;
    // How long a detach waits for the host to end.
    std::chrono::milliseconds hostWait{std::chrono::seconds(60)};
    // The mount table; the live one when empty.
    std::function<std::vector<KernelMountTable::Entry>()> scan;

    // The host of fileSystemHostPath(), the live mount root, the existing
    // proxy folder (never made here), this user.
    static ProxyImageContext live();
};

// Whether a device names a proxy attachment ("image:").
bool isProxyImageDevice(const std::string& device);

// The attach of `path`: it must be a regular ".tvmproxy" file of the proxy
// folder (else status 1, nothing started); attached read-only through
// FSClient within `timeout` (60 s without one). Answers its one entity,
// "image:MAJ:MIN" at its mount point; status 1 and "hdiutil: attach failed -
// " with the host's message, or "no mountable file systems" without a usable
// host or FUSE device; at the time-out the host is stopped, its mount and
// folder are gone, and the answer is the process runner's (kTimedOut). A
// mount the table does not show at its point is taken down again (status 1).
DiskImageAttachment attachProxyImage(const std::string& path, std::optional<std::chrono::nanoseconds> timeout,
                                     const ProxyImageContext& context);

// The detach of "image:MAJ:MIN": unmounts the attachment (`force`: lazily),
// waits for its host to end and removes its folder below the mount root;
// status 1 when there is no such attachment of this user or the volume is
// busy.
DiskToolAnswer detachProxyImage(const std::string& device, bool force, const ProxyImageContext& context);

// This user's module mounts of proxy files, as the image listing shows them:
// the proxy as the image path, the attachment as its one entity.
std::vector<LoopImage> attachedProxyImages(const ProxyImageContext& context);

// The image listing: the loop devices, then the proxy attachments. Throws
// when either cannot be listed.
std::vector<LoopImage> attachedImagesWithProxies(const DiskImageToolContext& disks, const ProxyImageContext& proxies);

}  // namespace tessarine
