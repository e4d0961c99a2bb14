#include "platform/disks/disk_image_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/disks/block_devices.h"
#include "platform/disks/loop_attachment.h"
#include "platform/files/loop_devices.h"
#include "platform/files/mount_root.h"
#include "platform/files/mount_table.h"
#include "platform/files/system_files.h"
#include "platform/files/unique_fd.h"
#include "platform/files/volume_facts.h"

namespace tessarine {
namespace {

constexpr size_t kMaximumAttributeBytes = 65536;

[[noreturn]] void fail(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// The number after `prefix` in `name` when the rest is all digits.
std::optional<unsigned> numberAfter(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The names in a folder that are `prefix` and a number, by number.
std::vector<std::pair<unsigned, std::string>> numberedEntries(const std::string& folder, std::string_view prefix,
                                                              bool required) {
    std::vector<std::pair<unsigned, std::string>> entries;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) {
        if (required) fail(errno, "cannot read " + folder);
        return entries;
    }
    while (const dirent* entry = ::readdir(directory)) {
        if (auto number = numberAfter(entry->d_name, prefix)) entries.emplace_back(*number, entry->d_name);
    }
    ::closedir(directory);
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The first mount of each device number, in mount-table order.
std::map<uint64_t, std::string> mountPointsByDevice(const std::string& mountInfoPath) {
    const std::shared_ptr<const std::string> text = mountTableText(mountInfoPath);
    if (!text) fail(errno, "cannot read " + mountInfoPath);
    std::map<uint64_t, std::string> points;
    forEachLine(*text, [&points](std::string_view line) {
        if (auto mount = parseMountInfoLine(line))
            points.emplace(makedev(mount->major, mount->minor), std::move(mount->mountPoint));
        return true;
    });
    return points;
}

std::optional<std::string> mountPointOf(const std::map<uint64_t, std::string>& points, uint64_t device) {
    const auto found = points.find(device);
    if (found == points.end()) return std::nullopt;
    return found->second;
}

// The partitions of a whole device, by number.
std::vector<BlockDeviceEntry> partitionsOf(const std::string& folder, const std::string& name) {
    std::vector<BlockDeviceEntry> partitions;
    for (const auto& [number, partitionName] : numberedEntries(folder, name + "p", false)) {
        auto entry = blockDeviceNamed(partitionName, folder);
        if (entry && !entry->wholeDisk) partitions.push_back(std::move(*entry));
    }
    return partitions;
}

// The loop devices to look into, by number: on the live system only those with
// a capacity (the others have no file attached).
std::vector<std::pair<unsigned, std::string>> loopDevices(const std::string& sysBlockRoot) {
    if (sysBlockRoot != DiskImageToolContext().sysBlockRoot) return numberedEntries(sysBlockRoot, "loop", true);
    std::vector<std::pair<unsigned, std::string>> loops;
    for (std::string& name : loopDevicesWithCapacity())
        if (auto number = numberAfter(name, "loop")) loops.emplace_back(*number, std::move(name));
    std::sort(loops.begin(), loops.end());
    return loops;
}

}  // namespace

std::vector<LoopImage> attachedLoopImages(const DiskImageToolContext& context) {
    const auto points = mountPointsByDevice(context.mountInfoPath);
    std::vector<LoopImage> images;
    for (const auto& [number, name] : loopDevices(context.sysBlockRoot)) {
        const std::string folder = context.sysBlockRoot + "/" + name;
        // The "loop" attributes exist only while a file is attached.
        LoopImage image;
        image.device = "/dev/" + name;
        if (auto backing = loopBackingFile(name, context.sysBlockRoot)) {
            image.backingFile = std::move(*backing);
        } else if (errno == ENOENT) {
            continue;
        }
        const auto readOnly = readSystemFile(folder + "/ro", kMaximumAttributeBytes);
        const auto whole = blockDeviceNamed(name, context.sysBlockRoot);
        if (!readOnly || !whole) continue;  // detached meanwhile
        image.readOnly = readOnly->starts_with("1");
        image.entities.push_back({image.device, mountPointOf(points, whole->device)});
        for (const BlockDeviceEntry& partition : partitionsOf(folder, name))
            image.entities.push_back({"/dev/" + partition.name, mountPointOf(points, partition.device)});
        images.push_back(std::move(image));
    }
    return images;
}

namespace {

std::string failure(std::string_view verb, int code) {
    return "hdiutil: " + std::string(verb) + " failed - " + std::generic_category().message(code);
}

// "loopN" of "/dev/loopN"; none for anything else, partitions included.
std::optional<std::string> loopName(std::string_view device) {
    constexpr std::string_view kPrefix = "/dev/";
    if (!device.starts_with(kPrefix) || !numberAfter(device.substr(kPrefix.size()), "loop")) return std::nullopt;
    return std::string(device.substr(kPrefix.size()));
}

// Whether another block device is built on this one (device mapper, md).
bool hasHolders(const std::string& folder) {
    DIR* directory = ::opendir((folder + "/holders").c_str());
    if (!directory) return false;
    bool any = false;
    while (const dirent* entry = ::readdir(directory))
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") any = true;
    ::closedir(directory);
    return any;
}

DiskImageAttachment attachOverLoop(const std::string& path, bool readOnly, const DiskImageToolContext& context) {
    UniqueFd file{::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC)};
    if (file.get() < 0) return {1, failure("attach", errno), {}};
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return {1, failure("attach", errno), {}};
    if (!S_ISREG(status.st_mode)) return {1, "hdiutil: attach failed - not a disk image file", {}};

    std::string device;
    if (const int error = attachLoopDevice(file.get(), path, readOnly, true, device))
        return {1, failure("attach", error), {}};
    const std::string name = device.substr(std::string_view("/dev/").size());
    std::vector<LoopImageEntity> entities = {{"/dev/" + name, std::nullopt}};
    for (const BlockDeviceEntry& partition : partitionsOf(context.sysBlockRoot + "/" + name, name))
        entities.push_back({"/dev/" + partition.name, std::nullopt});
    return {0, "", std::move(entities)};
}

// Unmounts every mount of the device and its partitions, as the image tool
// does before it ejects: lazily when forced (their file systems go from the
// namespace at once and let go of the device when the last open file
// closes), else plainly, which a busy volume refuses. A device mounted at
// several points shows one at a time, so the table is read again until none
// is left (a bounded number of times; what stays is refused below).
void unmountImageMounts(const std::string& folder, const std::string& name, uint64_t wholeDevice, bool lazily,
                        const DiskImageToolContext& context) {
    std::vector<uint64_t> devices = {wholeDevice};
    for (const BlockDeviceEntry& partition : partitionsOf(folder, name)) devices.push_back(partition.device);
    for (int round = 0; round < 64; ++round) {
        const auto points = mountPointsByDevice(context.mountInfoPath);
        bool unmounted = false;
        for (const uint64_t device : devices) {
            const auto point = points.find(device);
            if (point == points.end() || ::umount2(point->second.c_str(), lazily ? MNT_DETACH : 0) != 0) continue;
            unmounted = true;
            // As the disk tool does for the folders it made for the volumes.
            if (!context.mountRoot.empty() && liesBelow(point->second, context.mountRoot))
                ::rmdir(point->second.c_str());
        }
        if (!unmounted) return;
    }
}

// The mounts of the device and its partitions are unmounted first (`forced`:
// lazily); refused while one stays or the device is held. The kernel defers
// the detach of a device that is still open (autoclear), which a later
// listing shows.
DiskToolAnswer detachFromLoop(const std::string& device, bool forced, const DiskImageToolContext& context) {
    const auto name = loopName(device);
    if (!name) return {1, failure("detach", ENXIO)};
    const std::string folder = context.sysBlockRoot + "/" + *name;
    struct stat status {};
    const auto whole = blockDeviceNamed(*name, context.sysBlockRoot);
    if (!whole || ::stat((folder + "/loop").c_str(), &status) != 0) return {1, failure("detach", ENXIO)};
    unmountImageMounts(folder, *name, whole->device, forced, context);
    const auto points = mountPointsByDevice(context.mountInfoPath);
    const std::string busy = "hdiutil: couldn't unmount \"" + *name + "\" - Resource busy";
    if (points.contains(whole->device) || hasHolders(folder)) return {1, busy};
    for (const BlockDeviceEntry& partition : partitionsOf(folder, *name))
        if (points.contains(partition.device) || hasHolders(folder + "/" + partition.name)) return {1, busy};
    UniqueFd opened{::open(device.c_str(), O_RDONLY | O_CLOEXEC)};
    if (opened.get() < 0) return {1, failure("detach", errno)};
    if (::ioctl(opened.get(), LOOP_CLR_FD, 0) != 0) return {1, errno == EBUSY ? busy : failure("detach", errno)};
    return {0, "\"" + *name + "\" ejected."};
}

}  // namespace

DiskImageAttachment attachLoopImage(const std::string& path, bool readOnly, const DiskImageToolContext& context) {
    try {
        return attachOverLoop(path, readOnly, context);
    } catch (const std::exception& error) {
        return {1, std::string("hdiutil: failed - ") + error.what(), {}};
    }
}

DiskToolAnswer detachLoopImage(const std::string& device, bool force, const DiskImageToolContext& context) {
    try {
        return detachFromLoop(device, force, context);
    } catch (const std::exception& error) {
        return {1, std::string("hdiutil: failed - ") + error.what()};
    }
}

}  // namespace tessarine
