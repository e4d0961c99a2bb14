/*
 * Tells whether storage rests on a loop device, and whether a file backs one, from sysfs,
 * /proc/partitions and the mount table. For a volume, traceVolume finds the block device under it
 * and blockDeviceRestsOnLoop walks from there through sysfs to the devices below. Volume answers
 * are shared between threads in a map guarded by a mutex and belong to one generation of the mount
 * table. The search from a file to its loop devices keeps nothing and reads sysfs afresh each
 * time.
 */
#include "platform/files/loop_devices.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/mount_table.h"
#include "platform/files/system_files.h"
#include "platform/files/volume_facts.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;

constexpr size_t kWalkLimit = 1024;

std::string sysfsDevicePath(dev_t device) {
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

bool isLoopDevice(const fs::path& sysfsDevice) {
    std::error_code ignored;
    return fs::is_directory(sysfsDevice / "loop", ignored);
}

// Where a sysfs link leads. Above its links sysfs has only plain folders, so
// the target read once and joined to the link's (canonical) folder is the
// canonical path, without a read of every component.
std::optional<fs::path> sysfsLinkTarget(const fs::path& link) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    // A target that fills the whole buffer may have been cut short, since readlink does not report
    // truncation; the slower canonical lookup then decides, as it does when readlink fails.
    if (length < 0 || size_t(length) == sizeof target) {
        std::error_code error;
        fs::path resolved = fs::canonical(link, error);
        if (error) return std::nullopt;
        return resolved;
    }
    // For example, /sys/dev/block/8:1 with target ../../devices/x/block/sda/sda1 becomes
    // /sys/devices/x/block/sda/sda1.
    return (link.parent_path() / std::string_view(target, size_t(length))).lexically_normal();
}

// Accepts loop3, but not loop alone, loop-control or the partition loop3p1.
bool isLoopName(std::string_view name) {
    if (!name.starts_with("loop") || name.size() == 4) return false;
    return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> loopDevicesWithCapacity() {
    std::vector<std::string> names;
    if (const std::optional<std::string> table = readSystemFile("/proc/partitions", 1 << 24)) {
        forEachLine(*table, [&names](std::string_view line) {
            while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
            // In a line without a space rfind gives npos, and adding 1 wraps to 0, so the whole
            // line is the name.
            const std::string_view name = line.substr(line.rfind(' ') + 1);  // the last field
            if (isLoopName(name)) names.emplace_back(name);
            return true;
        });
        // A table that was read is final even when it lists no loop device; /sys/block is not
        // consulted then.
        return names;
    }
    if (DIR* folder = ::opendir("/sys/block")) {
        while (const dirent* entry = ::readdir(folder))
            if (isLoopName(entry->d_name)) names.emplace_back(entry->d_name);
        ::closedir(folder);
    }
    return names;
}

std::optional<bool> blockDeviceRestsOnLoop(dev_t device) {
    std::optional<fs::path> start = sysfsLinkTarget(sysfsDevicePath(device));
    if (!start) return std::nullopt;
    std::error_code error;
    std::deque<fs::path> pending{std::move(*start)};
    std::set<fs::path> seen;
    while (!pending.empty()) {
        fs::path current = std::move(pending.front());
        pending.pop_front();
        // Devices can share members, for example two volumes on one disk, so a device reached
        // twice is examined once.
        if (!seen.insert(current).second) continue;
        if (seen.size() > kWalkLimit) return true;
        if (isLoopDevice(current)) return true;
        // A partition's folder lies inside its disk's folder, so the parent path is the disk:
        // .../block/loop0/loop0p1 leads to loop0.
        if (fs::exists(current / "partition", error)) pending.push_back(current.parent_path());
        // A device without a slaves folder leaves error set, which skips this loop; the walk goes
        // on with what is still pending.
        for (fs::directory_iterator it(current / "slaves", error), end; !error && it != end; it.increment(error)) {
            if (std::optional<fs::path> member = sysfsLinkTarget(it->path())) pending.push_back(std::move(*member));
        }
        error.clear();
    }
    return false;
}

namespace {

std::optional<bool> traceVolume(dev_t device) {
    // Major number 0 marks an anonymous device, which has no block device of its own in sysfs, so
    // the mount's source has to lead to one.
    if (major(device) != 0) return blockDeviceRestsOnLoop(device);
    auto mount = mountEntryForDevice(device);
    if (!mount) return std::nullopt;
    if (mount->source.rfind("/dev/", 0) != 0) return false;
    struct stat source {};
    if (stat(mount->source.c_str(), &source) != 0 || !S_ISBLK(source.st_mode)) return std::nullopt;
    // st_rdev is the device the node stands for; st_dev would be the file system that holds the
    // node.
    return blockDeviceRestsOnLoop(source.st_rdev);
}

}  // namespace

std::optional<bool> volumeRestsOnLoop(dev_t device) {
    // What a mounted volume rests on stays while it is mounted: answers are
    // kept until the mount table changes (files are vetted several times a
    // mount, and the walk through sysfs is the costly part).
    static std::mutex lock;
    static uint64_t generation = 0;
    static std::map<dev_t, std::optional<bool>> answers;
    // The table is taken before the trace, so the answer is filed under a generation no newer than
    // the facts it came from.
    const MountTableText table = currentMountTable();
    if (table.text) {
        std::lock_guard guard(lock);
        if (generation != table.generation) {
            answers.clear();
            generation = table.generation;
        } else if (auto found = answers.find(device); found != answers.end()) {
            return found->second;
        }
    }
    const std::optional<bool> answer = traceVolume(device);
    // An undecided answer is not kept, so the next call traces again.
    if (table.text && answer) {
        std::lock_guard guard(lock);
        // The lock is not held during the trace, so another thread may have moved the map to a
        // different generation meanwhile; the answer is then returned but not stored.
        if (generation == table.generation) answers[device] = answer;
    }
    return answer;
}

std::optional<std::string> loopBackingFile(const std::string& name, const std::string& sysBlock) {
    // Sysfs shows at most a page; the largest page is 64 KiB.
    std::optional<std::string> path = readSystemFile(sysBlock + "/" + name + "/loop/backing_file", 65536);
    if (path && !path->empty() && path->back() == '\n') path->pop_back();
    return path;
}

bool fileBacksLoopDevice(dev_t device, ino_t inode, bool writableOnly) {
    for (const std::string& name : loopDevicesWithCapacity()) {
        const std::string base = "/sys/block/" + name;
        std::optional<std::string> path = loopBackingFile(name);
        if (!path || path->empty()) continue;  // detached
        if (writableOnly) {
            // An unreadable flag counts as writable.
            const std::optional<std::string> flag = readSystemFile(base + "/ro", 16);
            if (flag && flag->starts_with("1")) continue;
        }
        struct stat status {};
        // Comparing device and inode rather than paths also matches a file known to the caller by
        // another hard link.
        if (stat(path->c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode) return true;
    }
    return false;
}

}  // namespace tessarine
