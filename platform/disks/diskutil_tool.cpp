/*
 * Answers disk tool command lines in process, with a status and a text instead of exceptions.
 * Queries go from the inventory adapter to the property list writers. A mount is first parsed into
 * a request, then checked against the device's facts, and only then given a folder and passed to
 * mount(2).
 */
#include "platform/disks/diskutil_tool.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <regex>

#include "platform/disks/kernel_volume_types.h"
#include "platform/disks/volume_folders.h"

namespace tessarine {

// The forms are matched by exact count and position, so an extra argument or another order leads
// to the usage line. Exceptions from the adapter or the writers become status 1 with their text.
DiskToolAnswer runDiskutilTool(const std::vector<std::string>& arguments, const DiskInventorySources& sources) {
    try {
        if (arguments.size() == 2 && arguments[0] == "list" && arguments[1] == "-plist")
            return {0, diskListPropertyList(wholeDisks(sources))};
        if (arguments.size() == 3 && arguments[0] == "info" && arguments[1] == "-plist") {
            if (const std::optional<DiskFacts> facts = diskFacts(arguments[2], sources))
                return {0, diskInfoPropertyList(*facts)};
            return {1, "Could not find disk: " + arguments[2]};
        }
        return {1, "Usage: diskutil list -plist | diskutil info -plist DEVICE"};
    } catch (const std::exception& error) {
        return {1, error.what()};
    }
}

namespace {

constexpr const char* kDiskutilMountUsage = "Usage: diskutil mount [readOnly] [-mountPoint DIRECTORY] DEVICE";

struct DiskutilMountRequest {
    bool readOnly = false;
    std::optional<std::string> mountPoint;
    std::string node;
};

// Options are accepted only in the order of the usage line. With "mount readOnly -mountPoint
// /mnt/a /dev/loop7", at moves from 1 to 2 to 4, and 4 + 1 equals the five arguments. With
// readOnly after the directory, at stops at 3 and the request is refused.
std::optional<DiskutilMountRequest> diskutilMountRequest(const std::vector<std::string>& arguments) {
    DiskutilMountRequest request;
    // Skips the verb, which is checked further down; the bounds tests before each access also
    // cover an empty list.
    size_t at = 1;
    if (at < arguments.size() && arguments[at] == "readOnly") request.readOnly = true, ++at;
    if (at < arguments.size() && arguments[at] == "-mountPoint") {
        if (at + 1 >= arguments.size()) return std::nullopt;
        request.mountPoint = arguments[at + 1];
        at += 2;
    }
    // Exactly one argument, the node, must be left. The test for an empty list has to precede the
    // access to the first argument.
    if (arguments.empty() || arguments[0] != "mount" || at + 1 != arguments.size()) return std::nullopt;
    request.node = arguments[at];
    if (request.mountPoint && (request.mountPoint->empty() || request.mountPoint->front() != '/')) return std::nullopt;
    return request;
}

}  // namespace

DiskToolAnswer runDiskutilMount(const std::vector<std::string>& arguments, const DiskutilMountContext& context) {
    static const std::regex kLoopNode("^/dev/loop[0-9]+(p[0-9]+)?$");
    try {
        const std::optional<DiskutilMountRequest> request = diskutilMountRequest(arguments);
        if (!request) return {1, kDiskutilMountUsage};
        const std::string& node = request->node;
        std::optional<DiskFacts> facts;
        // A node of another form leaves the facts unset and gets the same answer as a missing
        // device.
        if (std::regex_match(node, kLoopNode)) facts = diskFacts(node, context.sources);
        if (!facts) return {1, "Could not find disk: " + node};
        const std::string type = facts->fileSystemType.value_or("");
        if (type.empty()) return {1, kNoMountableVolumeText};
        if (!kernelMountsVolumeType(type)) return {1, unmountableVolumeText(type)};
        // Checked before a folder is made, so this answer leaves nothing to clean up.
        if (facts->mountPoint) return {1, "Volume on " + node + " is already mounted at " + *facts->mountPoint};

        const std::string label = facts->volumeName.value_or("");
        const std::string folder =
            request->mountPoint ? *request->mountPoint : newVolumeFolder(context.mountRoot, label);
        // The kernel mounts as root: never honour set-user-ID files or device
        // nodes of a volume someone else made.
        const unsigned long flags = MS_NOSUID | MS_NODEV | (request->readOnly ? MS_RDONLY : 0);
        // Stays empty for a writable mount and for ext2; mount(2) then gets a null pointer as its
        // data.
        const std::string options = request->readOnly ? journalFreeReadOnlyOptions(type) : std::string();
        if (::mount(node.c_str(), folder.c_str(), type.c_str(), flags, options.empty() ? nullptr : options.c_str()) !=
            0) {
            // Kept before rmdir can change errno, as the message below needs the mount's own
            // error.
            const int error = errno;
            // Applies only to the folder newVolumeFolder supplied; a directory named in the
            // request is left in place.
            if (!request->mountPoint) ::rmdir(folder.c_str());
            return {1, "Failed to mount " + node + " on " + folder + ": " + std::strerror(error)};
        }
        // The label is the one read before the mount; an empty or missing one is shown as
        // "Untitled".
        return {0, "Volume " + (label.empty() ? std::string("Untitled") : label) + " on " + node + " mounted"};
    } catch (const std::exception& error) {
        return {1, error.what()};
    }
}

}  // namespace tessarine
