/*
 * Judges disk records supplied by the caller and answers with plain values, or throws a
 * PlatformError carrying a POSIX code at the first check that fails. Two of the functions test one
 * record against a device path; the third picks a whole disk out of a listing and collects the
 * names that may hold a volume. Nothing is remembered between calls, so an answer is only as fresh
 * as the records passed in.
 */
#include "platform/disks/native_disk_inventory.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <regex>

#include "base/errors/platform_error.h"

namespace tessarine::TVCNativeDiskInventory {
namespace {

constexpr uint64_t kMaximumLength = 9'223'372'036'854'775'807ULL;

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }

std::string lowered(std::string value) {
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return value;
}

bool accepted(const std::string& type) {
    for (const char* name : {"apfs", "hfs", "exfat", "msdos", "ntfs", "ext2", "ext3", "ext4", "xfs", "btrfs"})
        if (type == name) return true;
    return false;
}

// At least one digit must follow the separator: with prefix "loop1" and 'p', "loop1p2" matches,
// "loop1p" is too short, and "loop12p3" fails because '2' stands where the 'p' belongs.
bool matches(const std::string& value, const std::string& prefix, char separator) {
    if (value.size() <= prefix.size() + 1 || !value.starts_with(prefix) || value[prefix.size()] != separator)
        return false;
    return std::all_of(value.begin() + long(prefix.size()) + 1, value.end(),
                       [](unsigned char c) { return c >= '0' && c <= '9'; });
}

bool wholeDiskName(const std::string& value) {
    return value.size() > 4 && value.starts_with("loop") &&
           std::all_of(value.begin() + 4, value.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<FileSystem> fileSystem(const DiskFacts& facts, std::string_view device, bool allowMounted) {
    static const std::regex kDevice("^/dev/loop[0-9]+(p[0-9]+)?$");
    if (!std::regex_match(device.begin(), device.end(), kDevice)) fail(ESTALE);
    if (facts.node != device) fail(ESTALE);
    const std::string type = facts.fileSystemType.value_or("");
    // Leaves before the mount and UUID checks, so a device without a file system answers none even
    // when it is mounted.
    if (type.empty()) return std::nullopt;
    if (!accepted(lowered(type))) fail(ENOTSUP);
    std::optional<std::string> mountPoint = facts.mountPoint;
    if (mountPoint && mountPoint->empty()) mountPoint.reset();
    if (mountPoint && !allowMounted) fail(EBUSY);
    // A UUID that is present must not be empty, whatever the type; a missing one passes for NTFS
    // alone.
    if (facts.volumeUUID ? facts.volumeUUID->empty() : lowered(type) != "ntfs") fail(ESTALE);
    return FileSystem{type, facts.volumeUUID, mountPoint};
}

void validateSourceImage(const DiskFacts& facts, std::string_view device, uint64_t length, bool writable) {
    static const std::regex kWholeDisk("^loop[0-9]+$");
    if (!device.starts_with("/dev/")) fail(ESTALE);
    const std::string identifier(device.substr(5));
    if (!std::regex_match(identifier, kWholeDisk)) fail(ESTALE);
    if (facts.node != device || facts.identifier != identifier || !facts.wholeDisk) fail(ESTALE);
    if (facts.virtualOrPhysical != "Virtual" || facts.busProtocol != "Disk Image") fail(ESTALE);
    if (facts.size != length || length < 1 || length > kMaximumLength) fail(ESTALE);
    if (facts.writable != writable) fail(EROFS);
    if (facts.mountPoint) fail(EBUSY);
}

std::vector<std::string> candidates(const std::vector<DiskFacts>& disks, std::string_view device,
                                    bool requireCompleteAPFS) {
    if (!device.starts_with("/dev/")) fail(EINVAL);
    const std::string identifier(device.substr(5));
    if (!wholeDiskName(identifier)) fail(EINVAL);
    const DiskFacts* whole = nullptr;
    for (const DiskFacts& disk : disks) {
        if (disk.identifier != identifier) continue;
        // The loop goes on after the first match so that a second record of the same name is
        // noticed.
        if (whole) fail(EINVAL);
        whole = &disk;
    }
    if (!whole) fail(EINVAL);

    std::vector<const DiskFacts*> walk{whole};
    for (const DiskFacts& partition : whole->partitions) walk.push_back(&partition);
    std::vector<std::string> known{identifier}, found;
    bool apfs = false;
    for (const DiskFacts* entry : walk) {
        const std::string& name = entry->identifier;
        if (name != identifier) {
            if (!matches(name, identifier, 'p') || std::find(known.begin(), known.end(), name) != known.end())
                fail(EINVAL);
            known.push_back(name);
        }
        if (entry->content != "EFI") found.push_back(name);
        apfs |= entry->content == "Apple_APFS";
    }
    // Decided after the walk, so a misnamed partition gives EINVAL even when an APFS one was seen
    // before it.
    if (requireCompleteAPFS && apfs) fail(EAGAIN);

    // Text order puts "loop0p10" before "loop0p2".
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace tessarine::TVCNativeDiskInventory
