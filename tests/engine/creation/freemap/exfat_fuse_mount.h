#pragma once

// An exFAT image on a loop device of its own, mounted through exfat-fuse
// (which mounts only block devices); unmounted and detached in the
// destructor whatever failed. Needs root, /dev/fuse and loop devices.

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/loop_mount.h"

namespace tessarine::freemap_testing {

class ExfatFuseMount {
public:
    static std::string skipReason() {
        if (::geteuid() != 0) return "needs root to attach loop devices and mount exfat-fuse";
        if (::access("/dev/loop-control", F_OK) != 0 || ::access("/dev/fuse", F_OK) != 0)
            return "needs /dev/loop-control and /dev/fuse";
        for (const char* tool : {"losetup", "mkfs.exfat", "fsck.exfat", "mount.exfat-fuse", "truncate"})
            if (!testing::programExists(tool)) return std::string("needs ") + tool;
        return {};
    }

    // Attaches `image` with the given logical sector size; formats it first
    // with `cluster` ("4K", ...) when that is not empty; then mounts it.
    ExfatFuseMount(const std::string& image, const std::string& point, unsigned sectorSize,
                   const std::string& cluster = {})
        : image_(image), point_(point) {
        std::filesystem::create_directories(point_);
        std::string device;
        if (testing::runProgram({"losetup", "-b", std::to_string(sectorSize), "-f", "--show", image_}, &device) != 0)
            return;
        while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
        device_ = device;
        if (!cluster.empty() && testing::runProgram({"mkfs.exfat", "-c", cluster, device_}) != 0) return;
        mounted_ = testing::runProgram({"mount.exfat-fuse", device_, point_}) == 0;
    }
    ~ExfatFuseMount() { unmount(); }
    ExfatFuseMount(const ExfatFuseMount&) = delete;
    ExfatFuseMount& operator=(const ExfatFuseMount&) = delete;

    bool mounted() const { return mounted_; }
    std::string file(const std::string& name) const { return point_ + "/" + name; }

    // Unmounts (the volume is written back and marked clean) and detaches.
    bool unmount() {
        bool clean = true;
        if (mounted_ && ::umount2(point_.c_str(), 0) != 0) {
            clean = false;
            ::umount2(point_.c_str(), MNT_DETACH);
        }
        mounted_ = false;
        testing::detachLoopServing(device_, image_);
        device_.clear();
        return clean;
    }

private:
    std::string image_, point_, device_;
    bool mounted_ = false;
};

}  // namespace tessarine::freemap_testing
