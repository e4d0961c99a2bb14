#include "platform/files/loop_devices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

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

}  // namespace

std::optional<bool> blockDeviceRestsOnLoop(dev_t device) {
    std::error_code error;
    fs::path start = fs::canonical(sysfsDevicePath(device), error);
    if (error) return std::nullopt;
    std::deque<fs::path> pending{start};
    std::set<fs::path> seen;
    while (!pending.empty()) {
        fs::path current = std::move(pending.front());
        pending.pop_front();
        if (!seen.insert(current).second) continue;
        if (seen.size() > kWalkLimit) return true;
        if (isLoopDevice(current)) return true;
        if (fs::exists(current / "partition", error)) pending.push_back(current.parent_path());
        for (fs::directory_iterator it(current / "slaves", error), end; !error && it != end; it.increment(error)) {
            std::error_code resolve;
            fs::path member = fs::canonical(it->path(), resolve);
            if (!resolve) pending.push_back(std::move(member));
        }
        error.clear();
    }
    return false;
}

std::optional<bool> volumeRestsOnLoop(dev_t device) {
    if (major(device) != 0) return blockDeviceRestsOnLoop(device);
    auto mount = mountEntryForDevice(device);
    if (!mount) return std::nullopt;
    if (mount->source.rfind("/dev/", 0) != 0) return false;
    struct stat source {};
    if (stat(mount->source.c_str(), &source) != 0 || !S_ISBLK(source.st_mode)) return std::nullopt;
    return blockDeviceRestsOnLoop(source.st_rdev);
}

bool fileBacksLoopDevice(dev_t device, ino_t inode, bool writableOnly) {
    std::error_code error;
    for (fs::directory_iterator it("/sys/block", error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().rfind("loop", 0) != 0) continue;
        if (writableOnly) {
            std::ifstream readOnly(it->path() / "ro");
            std::string flag;
            // An unreadable flag counts as writable.
            if (std::getline(readOnly, flag) && flag == "1") continue;
        }
        std::ifstream backing(it->path() / "loop" / "backing_file");
        std::string path;
        if (!std::getline(backing, path) || path.empty()) continue;
        struct stat status {};
        if (stat(path.c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode) return true;
    }
    return false;
}

}  // namespace tessarine
