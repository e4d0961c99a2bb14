/*
 * Lists this user's module mounts and unmounts single ones, judging both by the kernel mount table
 * the context supplies. A point that is not this user's or not below the mount root is refused
 * before any unmount is tried. The two public unmounts share one routine and differ in the tool
 * name in the message and in what follows a success. An unmount reports an unreadable table as a
 * failure value, while the listing lets that error through.
 */
#include "app/volumes/system/mount_tools.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/volumes/system/fs_client.h"
#include "base/errors/platform_error.h"
#include "platform/disks/host_unmount.h"
#include "platform/files/mount_root.h"

namespace tessarine {
namespace {

std::vector<KernelMountTable::Entry> scanOf(const MountToolContext& context) {
    return context.scan ? context.scan() : KernelMountTable::scan();
}

bool ours(const KernelMountTable::Entry& entry, const MountToolContext& context) {
    return entry.owner == context.user && liesBelow(entry.point, context.mountRoot);
}

UnmountFailure failure(std::string text) { return {trimUnicodeWhitespace(text)}; }

// Unmounts `point` for the tool named `tool`; `force` detaches lazily.
std::optional<UnmountFailure> unmount(const std::string& tool, const std::string& point, bool force,
                                      const MountToolContext& context) {
    std::vector<KernelMountTable::Entry> entries;
    try {
        entries = scanOf(context);
    } catch (const Error& error) {
        return failure(tool + ": " + point + ": " + error.description());
    }
    const KernelMountTable::Entry* found = nullptr;
    // The loop runs on after a match, so of several entries for one point the last one counts, and
    // owner and type are judged from that entry alone.
    for (const auto& entry : entries)
        if (entry.point == point) found = &entry;
    if (!found) return failure(tool + ": " + point + ": not mounted");
    if (!ours(*found, context)) return failure(tool + ": " + point + ": not a mount of this user below the mount root");
    HostUnmountOptions options;
    options.served = found->filesystem == "tessarine";
    options.lazy = force;
    options.hostWait = context.hostWait;
    const std::optional<HostUnmountFailure> failed = unmountAndWaitForHost(point, options);
    if (!failed) return std::nullopt;
    switch (failed->step) {
        case HostUnmountFailure::Step::unmount:
            return failure(tool + ": " + point + ": " + std::strerror(failed->error));
        case HostUnmountFailure::Step::tool:
            // The tool's own output is passed on as it came, without the prefix the other steps
            // get. The flag tells a timeout from an ordinary refusal.
            return UnmountFailure{failed->tool.output, failed->tool.status == ProcessResult::kTimedOut};
        case HostUnmountFailure::Step::host:
            break;
    }
    return failure(tool + ": " + point + ": the file-system host did not end");
}

}  // namespace

MountToolContext MountToolContext::live() {
    MountToolContext context;
    context.mountRoot = liveMountRoot();
    // The effective user is what ours() compares with each entry's owner. The scan stays empty,
    // which makes scanOf read the live table.
    context.user = ::geteuid();
    return context;
}

std::vector<ExistingFSKitMount> moduleMountsOf(const std::vector<KernelMountTable::Entry>& entries,
                                               const MountToolContext& context) {
    std::vector<ExistingFSKitMount> mounts;
    for (const auto& entry : entries)
        if (entry.filesystem == "tessarine" && ours(entry, context))
            mounts.push_back({entry.source, entry.point, (entry.mountFlags & KernelMountTable::kReadOnly) != 0});
    return mounts;
}

std::vector<ExistingFSKitMount> listModuleMounts(const MountToolContext& context) {
    return moduleMountsOf(scanOf(context), context);
}

std::optional<UnmountFailure> unmountVolume(const std::string& point, bool force, const MountToolContext& context) {
    return unmount("umount", point, force, context);
}

std::optional<UnmountFailure> unmountVolumeAndFolder(const std::string& point, bool force,
                                                     const MountToolContext& context) {
    std::optional<UnmountFailure> failed = unmount("diskutil", point, force, context);
    if (failed) {
        // For /m/a that is not mounted, the text becomes "Unmount of /m/a failed: diskutil: /m/a:
        // not mounted". The folder is left in place.
        failed->reason = "Unmount of " + point + " failed: " + failed->reason;
        return failed;
    }
    // As the disk tool does for the folders it made: the empty mount folder
    // below the mount root goes with the mount.
    if (liesBelow(point, context.mountRoot)) ::rmdir(point.c_str());
    // The result of rmdir is not looked at: it refuses a folder that still has content, and the
    // unmount itself has succeeded either way.
    return std::nullopt;
}

}  // namespace tessarine
