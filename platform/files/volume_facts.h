#pragma once

#include <sys/types.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

// One line of /proc/self/mountinfo, with its escapes (\040 and friends) decoded.
struct MountEntry {
    int mountID = -1;
    unsigned major = 0;
    unsigned minor = 0;
    // The folder of the file system that the mount shows ("/" unless a bind of a folder).
    std::string root;
    std::string mountPoint;
    std::string fileSystemType;
    std::string source;
    // The per-mount options (field 6) and the file system's own (the last field).
    std::string mountOptions;
    std::string superOptions;

    // "ro" in either option list.
    bool readOnly() const;
    // Whether the per-mount options hold `option` ("noexec", for one).
    bool hasMountOption(std::string_view option) const;
    // The value of `key=` in the super options (FUSE's user_id=, for one).
    std::optional<std::string> superOption(std::string_view key) const;
};

// Parses one mountinfo line; nothing for a line that does not have the format.
std::optional<MountEntry> parseMountInfoLine(std::string_view line);

// Each line of a mountinfo text in order, parsed as above.
void forEachMountInfoLine(std::string_view mountInfo, const std::function<void(std::optional<MountEntry>)>& visit);

// A mount of device number `device`; among bind mounts a network type wins.
std::optional<MountEntry> mountEntryForDevice(dev_t device);

// The mount with this mount ID, as name_to_handle_at reports it.
std::optional<MountEntry> mountEntryForID(int mountID);

// The mount that holds `path` (symbolic links followed), by the mount ID
// statx reports for it; none when it cannot be examined.
std::optional<MountEntry> mountEntryHolding(const std::string& path);

// SMB2, CIFS, the old smbfs and NFS, by statfs magic and by mountinfo type name.
bool isNetworkFileSystemMagic(long statfsType) noexcept;
bool isNetworkFileSystemName(std::string_view typeName) noexcept;

// Whether the volume holding `fd` is a network file system. Answers 0 and sets
// `network`, or an error number when the volume cannot be examined.
int descriptorOnNetworkVolume(int fd, bool& network) noexcept;
// The same for a path (statfs follows symbolic links).
int pathOnNetworkVolume(const char* path, bool& network) noexcept;

}  // namespace tessarine
