#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/system/kernel_mounts.h"
#include "platform/process/run_process.h"

namespace tessarine {

// The listing of the module mounts, and the Linux handlers of the unmount
// tools the volume manager runs. A handler takes the tool's arguments
// (without the executable), blocks, and answers as the process runner does:
// an exit status and the output, trimmed. Only module and kernel mounts of
// this user (the FUSE user_id=, else owner 0) that lie below the mount root
// are listed or unmounted.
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

// "/sbin/umount [-f] [--] POINT".
ProcessResult runUmountTool(const std::vector<std::string>& arguments, const MountToolContext& context);
// "/usr/sbin/diskutil unmount [force] [--] POINT".
ProcessResult runDiskutilUnmountTool(const std::vector<std::string>& arguments, const MountToolContext& context);

}  // namespace tessarine
