#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/system/kernel_mounts.h"

namespace tessarine {

// The listing of the module mounts and their unmounts, blocking. Only module
// and kernel mounts of this user (the FUSE user_id=, else owner 0) that lie
// below the mount root are listed or unmounted.
struct MountToolContext {
    std::string mountRoot;
    uid_t user = 0;
    // How long an unmount waits for the volume's host to end.
    std::chrono::milliseconds hostWait{std::chrono::seconds(60)};
    // The table; the live one when empty.
    std::function<std::vector<KernelMountTable::Entry>()> scan;

    static MountToolContext live();
};

// The module mounts among `entries`, in their order; and those of the
// context's table, which throws when the table cannot be read.
std::vector<ExistingFSKitMount> moduleMountsOf(const std::vector<KernelMountTable::Entry>& entries,
                                               const MountToolContext& context);
std::vector<ExistingFSKitMount> listModuleMounts(const MountToolContext& context);

// Unmounts the mount at `point`; `force` detaches lazily. Nothing when it
// went, else why not, worded as umount words it ("umount: POINT: why").
std::optional<UnmountFailure> unmountVolume(const std::string& point, bool force, const MountToolContext& context);
// The same as the disk tool's unmount: the empty mount folder below the
// mount root goes with the mount, and a failure is worded "Unmount of POINT
// failed: diskutil: POINT: why".
std::optional<UnmountFailure> unmountVolumeAndFolder(const std::string& point, bool force,
                                                     const MountToolContext& context);

}  // namespace tessarine
