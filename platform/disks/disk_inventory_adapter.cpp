/*
 * Builds DiskFacts records by combining sysfs attributes, block-device ioctls, a libblkid probe
 * and the mount table. Both entry points read the mount table once and hand it to describe, which
 * makes one record and, for a whole disk, calls itself for each partition. Values from sysfs come
 * first; what the opened device tells then replaces or completes them, so a device that cannot be
 * opened still gets a record. No state is kept between calls.
 */
#include "platform/disks/disk_inventory_adapter.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/files/mount_table.h"
#include "platform/files/unique_fd.h"
#include "platform/files/volume_facts.h"

namespace tessarine {
namespace {

// Gives the first line without its newline. A missing file and an empty one both give nothing,
// while a blank first line gives an empty string. diskFacts uses the mere presence of a value as
// its test for a partition.
std::optional<std::string> attribute(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    return line;
}

std::optional<uint64_t> decimal(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number: "12" gives 12, while "", "-1", "12 " and a value beyond
    // 64 bits give nothing.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string upper(std::string text) {
    // The parameter is unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// Names that pass are appended to sysfs and device folders, so one that would lead to another
// folder is refused. A NUL is refused too, since c_str() would end the path there.
bool singleComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Other names pass through unchanged; kernelMountsVolumeType depends on that for "ext4", "xfs" and
// the like.
std::string fileSystemTypeName(std::string_view blkidType) {
    if (blkidType == "vfat") return "msdos";
    if (blkidType == "hfsplus") return "hfs";
    return std::string(blkidType);
}

std::string partitionContent(const std::string& scheme, const std::string& type) {
    if (scheme == "gpt") {
        // libblkid writes GUIDs in lower case, so they are raised before the comparison; a GUID
        // without a name here is returned in upper case as well.
        const std::string guid = upper(type);
        if (guid == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B") return "EFI";
        if (guid == "7C3457EF-0000-11AA-AA11-00306543ECAC") return "Apple_APFS";
        if (guid == "48465300-0000-11AA-AA11-00306543ECAC") return "Apple_HFS";
        if (guid == "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") return "Microsoft Basic Data";
        if (guid == "0FC63DAF-8483-4772-8E79-3D69D8477DE4") return "Linux Filesystem";
        return guid;
    }
    if (scheme == "dos") {
        if (type == "0xef") return "EFI";
        if (type == "0xaf") return "Apple_HFS";
        return type;
    }
    return type;
}

// A failed probe leaves the strings empty and the optionals unset, which describe reads as
// unknown.
struct ProbeFacts {
    std::string partitionScheme;         // of the device's own table
    std::string entryScheme, entryType;  // of its entry in the parent's table
    std::optional<std::string> type, uuid, label;
};

std::optional<std::string> probeValue(blkid_probe probe, const char* name) {
    const char* value = nullptr;
    size_t length = 0;
    if (blkid_probe_lookup_value(probe, name, &value, &length) != 0 || !value) return std::nullopt;
    // The value belongs to the probe, which is freed when probe returns, so it is copied. Its
    // length can count the terminating NUL, which has to go or comparisons such as the one with
    // "gpt" would fail.
    std::string text(value, length);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// What libblkid reads through `fd`, as "blkid -p" does: the file system, the
// device's own partition table and, for a partition, its entry in the
// parent's table. An ambiguous probe tells no file system.
ProbeFacts probe(int fd) {
    ProbeFacts facts;
    // The deleter frees the probe on each return path; the descriptor remains the caller's to
    // close.
    std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> probe(blkid_new_probe(), blkid_free_probe);
    if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0) return facts;
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    blkid_probe_enable_partitions(probe.get(), 1);
    // Without this flag libblkid leaves out the PART_ENTRY_ values, and a partition's content
    // would stay empty.
    blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);
    // Nonzero means nothing found, an ambiguous result or an error; each leaves all the facts
    // empty, the partition ones included.
    if (blkid_do_safeprobe(probe.get()) != 0) return facts;
    facts.type = probeValue(probe.get(), "TYPE");
    facts.uuid = probeValue(probe.get(), "UUID");
    facts.label = probeValue(probe.get(), "LABEL");
    facts.partitionScheme = probeValue(probe.get(), "PTTYPE").value_or("");
    facts.entryScheme = probeValue(probe.get(), "PART_ENTRY_SCHEME").value_or("");
    facts.entryType = probeValue(probe.get(), "PART_ENTRY_TYPE").value_or("");
    return facts;
}

// The first mount of the device: by device number, or by source for the
// FUSE drivers, whose mounts carry a device number of their own.
std::optional<std::string> mountPointOf(const std::vector<MountEntry>& mounts, dev_t device, const std::string& node) {
    for (const auto& entry : mounts)
        if ((entry.major == major(device) && entry.minor == minor(device)) || entry.source == node)
            return entry.mountPoint;
    return std::nullopt;
}

// Lines that do not parse are skipped. When there is no table text the list is empty, and no
// device then shows a mount point.
std::vector<MountEntry> readMounts(const std::string& path) {
    std::vector<MountEntry> mounts;
    if (const std::shared_ptr<const std::string> text = mountTableText(path))
        forEachMountInfoLine(*text, [&](std::optional<MountEntry> entry) {
            if (entry) mounts.push_back(std::move(*entry));
        });
    return mounts;
}

// An empty parent marks a whole disk. Partitions are described with their disk as parent and do
// not list children, so the recursion goes one level deep. Nothing is returned only when the "dev"
// attribute is missing or malformed.
std::optional<DiskFacts> describe(const std::string& name, const std::string& parent,
                                  const std::vector<MountEntry>& mounts, const DiskInventorySources& sources) {
    const std::string folder = sources.sysClassBlock + "/" + name;
    const auto dev = attribute(folder + "/dev");
    if (!dev) return std::nullopt;
    const size_t colon = dev->find(':');
    // "7:3" gives major 7 and minor 3. Without a colon the major part is empty, which decimal
    // refuses.
    const auto deviceMajor = decimal(std::string_view(*dev).substr(0, colon == std::string::npos ? 0 : colon));
    const auto deviceMinor = decimal(std::string_view(*dev).substr(colon == std::string::npos ? 0 : colon + 1));
    if (colon == std::string::npos || !deviceMajor || !deviceMinor) return std::nullopt;
    const dev_t device = makedev(unsigned(*deviceMajor), unsigned(*deviceMinor));

    DiskFacts facts;
    facts.identifier = name;
    facts.node = sources.deviceRoot + "/" + name;
    facts.wholeDisk = parent.empty();
    facts.parentWholeDisk = parent.empty() ? name : parent;
    const bool loop = facts.parentWholeDisk.starts_with("loop");
    facts.virtualOrPhysical = loop ? "Virtual" : "Physical";
    facts.busProtocol = loop ? "Disk Image" : "";
    // sysfs counts in 512-byte sectors whatever the device's logical block size: "2048" gives
    // 1048576 bytes. An unreadable size becomes 0.
    facts.size = decimal(attribute(folder + "/size").value_or("")).value_or(0) * 512;
    // A missing "ro" attribute counts as read-only.
    facts.writable = attribute(folder + "/ro").value_or("1") == "0";

    // O_NONBLOCK keeps the open from waiting, for instance if the node turns out to be a FIFO.
    UniqueFd file{::open(facts.node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat status {};
    // The node is used only if it is a block device with the number sysfs gave; otherwise the
    // facts could describe another device under the same name.
    if (file.get() >= 0 && ::fstat(file.get(), &status) == 0 && S_ISBLK(status.st_mode) && status.st_rdev == device) {
        uint64_t bytes = 0;
        if (::ioctl(file.get(), BLKGETSIZE64, &bytes) == 0) facts.size = bytes;
        int readOnly = 0;
        if (::ioctl(file.get(), BLKROGET, &readOnly) == 0) facts.writable = readOnly == 0;
        const ProbeFacts probed = probe(file.get());
        if (probed.type && !probed.type->empty()) facts.fileSystemType = fileSystemTypeName(*probed.type);
        facts.volumeUUID = probed.uuid;
        facts.volumeName = probed.label;
        // A partition is named by its entry in the parent's table, a whole disk by its own table.
        // A disk without a table falls back to its file system, so one formatted directly as ext4
        // has the content "ext4".
        if (!facts.wholeDisk)
            facts.content = partitionContent(probed.entryScheme, probed.entryType);
        else if (probed.partitionScheme == "gpt")
            facts.content = "GUID_partition_scheme";
        else if (probed.partitionScheme == "dos")
            facts.content = "FDisk_partition_scheme";
        else if (!probed.partitionScheme.empty())
            facts.content = probed.partitionScheme;
        else
            facts.content = facts.fileSystemType.value_or("");
    }
    // Looked up outside the block above, so a device that could not be opened still reports where
    // it is mounted.
    facts.mountPoint = mountPointOf(mounts, device, facts.node);

    if (facts.wholeDisk) {
        // Pairs sort by partition number first, which puts loop7p2 before loop7p10; sorting by
        // name would reverse them.
        std::vector<std::pair<uint64_t, std::string>> numbered;
        if (DIR* listing = ::opendir((sources.sysBlock + "/" + name).c_str())) {
            while (const dirent* entry = ::readdir(listing)) {
                const std::string child = entry->d_name;
                if (!child.starts_with(name) || !singleComponent(child)) continue;
                // Only entries with a numeric "partition" attribute count as partitions; others
                // that share the disk's name prefix are passed over.
                const auto number = decimal(attribute(folder + "/" + child + "/partition").value_or(""));
                if (number) numbered.emplace_back(*number, child);
            }
            ::closedir(listing);
        }
        std::sort(numbered.begin(), numbered.end());
        for (const auto& [number, child] : numbered)
            if (auto partition = describe(child, name, mounts, sources))
                facts.partitions.push_back(std::move(*partition));
    }
    return facts;
}

}  // namespace

std::optional<DiskFacts> diskFacts(std::string_view device, const DiskInventorySources& sources) {
    std::string name(device);
    // "/dev/loop7" becomes "loop7". What remains must be a single component, so "/dev/mapper/x"
    // gives nothing.
    if (name.starts_with("/dev/")) name = name.substr(5);
    if (!singleComponent(name)) return std::nullopt;
    const auto mounts = readMounts(sources.mountInfoPath);
    if (attribute(sources.sysClassBlock + "/" + name + "/partition")) {
        // The parent is the folder that holds the partition's own.
        char resolved[PATH_MAX];
        // Entries of the class folder are links, so the parent shows only in the resolved path:
        // /sys/devices/virtual/block/loop7/loop7p2 loses its last component, and the last one left
        // is "loop7".
        if (!::realpath((sources.sysClassBlock + "/" + name).c_str(), resolved)) return std::nullopt;
        std::string path = resolved;
        path = path.substr(0, path.rfind('/'));
        const std::string parent = path.substr(path.rfind('/') + 1);
        return describe(name, parent, mounts, sources);
    }
    return describe(name, "", mounts, sources);
}

std::vector<DiskFacts> wholeDisks(const DiskInventorySources& sources) {
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(sources.sysBlock.c_str())) {
        while (const dirent* entry = ::readdir(listing))
            if (singleComponent(entry->d_name) && entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());
    // Read once, so that all disks are matched against the same mount table.
    const auto mounts = readMounts(sources.mountInfoPath);
    std::vector<DiskFacts> disks;
    for (const auto& name : names) {
        // Skips devices without a medium, such as unattached loop devices, before they are opened.
        // A size that is missing or not a number counts as zero.
        if (decimal(attribute(sources.sysBlock + "/" + name + "/size").value_or("")).value_or(0) == 0) continue;
        if (auto facts = describe(name, "", mounts, sources)) disks.push_back(std::move(*facts));
    }
    return disks;
}

}  // namespace tessarine
