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

ProcessResult failure(std::string text) { return {1, trimUnicodeWhitespace(text)}; }

// Unmounts `point` for the tool named `tool`; `force` detaches lazily.
ProcessResult unmount(const std::string& tool, const std::string& point, bool force, const MountToolContext& context) {
    std::vector<KernelMountTable::Entry> entries;
    try {
        entries = scanOf(context);
    } catch (const Error& error) {
        return failure(tool + ": " + point + ": " + error.description());
    }
    const KernelMountTable::Entry* found = nullptr;
    for (const auto& entry : entries)
        if (entry.point == point) found = &entry;
    if (!found) return failure(tool + ": " + point + ": not mounted");
    if (!ours(*found, context)) return failure(tool + ": " + point + ": not a mount of this user below the mount root");
    HostUnmountOptions options;
    options.served = found->filesystem == "tessarine";
    options.lazy = force;
    options.hostWait = context.hostWait;
    const std::optional<HostUnmountFailure> failed = unmountAndWaitForHost(point, options);
    if (!failed) return {0, ""};
    switch (failed->step) {
        case HostUnmountFailure::Step::unmount:
            return failure(tool + ": " + point + ": " + std::strerror(failed->error));
        case HostUnmountFailure::Step::tool:
            return failed->tool;
        case HostUnmountFailure::Step::host:
            break;
    }
    return failure(tool + ": " + point + ": the file-system host did not end");
}

// "[flag] [--] POINT": the point, or empty for other forms.
std::string pointOf(const std::vector<std::string>& arguments, size_t first, const std::string& flag, bool& forced) {
    forced = false;
    size_t at = first;
    if (at < arguments.size() && arguments[at] == flag) {
        forced = true;
        ++at;
    }
    if (at < arguments.size() && arguments[at] == "--") ++at;
    if (at + 1 != arguments.size() || arguments[at].empty()) return {};
    return arguments[at];
}

}  // namespace

MountToolContext MountToolContext::live() {
    MountToolContext context;
    context.mountRoot = liveMountRoot();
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

ProcessResult runUmountTool(const std::vector<std::string>& arguments, const MountToolContext& context) {
    bool forced = false;
    const std::string point = pointOf(arguments, 0, "-f", forced);
    if (point.empty()) return {64, "usage: umount [-f] [--] mount-point"};
    return unmount("umount", point, forced, context);
}

ProcessResult runDiskutilUnmountTool(const std::vector<std::string>& arguments, const MountToolContext& context) {
    bool forced = false;
    const std::string point =
        !arguments.empty() && arguments[0] == "unmount" ? pointOf(arguments, 1, "force", forced) : std::string();
    if (point.empty()) return {1, "usage: diskutil unmount [force] [--] mount-point"};
    auto result = unmount("diskutil", point, forced, context);
    if (result.status == 0) {
        // As the disk tool does for the folders it made: the empty mount
        // folder below the mount root goes with the mount.
        if (liesBelow(point, context.mountRoot)) ::rmdir(point.c_str());
        const std::string name = point.substr(point.rfind('/') + 1);
        result.output = "Volume " + name + " on " + point + (forced ? " force" : "") + " unmounted";
    } else {
        result.output = "Unmount of " + point + " failed: " + result.output;
    }
    return result;
}

}  // namespace tessarine
