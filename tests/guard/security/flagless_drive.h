#pragma once

// A removable drive's file system without an immutable flag, as a desktop
// mounts a user's drive: FAT32, exFAT or NTFS made by Debian's mkfs tools on
// an image attached to a loop device and mounted by root through its FUSE
// driver (fusefat, exfat-fuse, ntfs-3g) with the files owned by one user.
// Unmounted and detached whatever happens.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/loop_mount.h"

namespace tessarine::guard_testing {

struct DriveKind {
    const char* name;
    // The formatting program and its options; the device goes last.
    std::vector<std::string> format;
    // The FUSE driver; the options, device and mount point are added.
    const char* driver;
};

inline void PrintTo(const DriveKind& kind, std::ostream* out) { *out << kind.name; }

inline const std::vector<DriveKind>& driveKinds() {
    static const std::vector<DriveKind> kinds = {
        {"FAT32", {"mkfs.fat", "-F", "32"}, "fusefat"},
        {"exFAT", {"mkfs.exfat"}, "mount.exfat-fuse"},
        {"NTFS", {"mkntfs", "-Q", "-F"}, "ntfs-3g"},
    };
    return kinds;
}

// A regular file that is the root of a mount: a bind mount of the file onto itself.
inline bool boundOntoItself(const std::string& path) {
    struct statx status {};
    return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) == 0 && S_ISREG(status.stx_mode) &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

class FlaglessDrive {
public:
    static std::string skipReason(const DriveKind& kind) {
        if (std::string reason = testing::LoopMount::skipReason(); !reason.empty()) return reason;
        if (!testing::programExists(kind.format.front()) || !testing::programExists(kind.driver))
            return std::string("needs ") + kind.format.front() + " and " + kind.driver;
        return {};
    }

    // In `folder` (image and mount point), the files owned by `uid`:`gid`.
    FlaglessDrive(const DriveKind& kind, const std::string& folder, uid_t uid, gid_t gid)
        : image_(folder + "/" + kind.name + ".img"), point_(folder + "/" + kind.name) {
        std::filesystem::create_directories(point_);
        if (testing::runProgram({"truncate", "-s", "48M", image_}) != 0) return;
        std::string device;
        if (testing::runProgram({"losetup", "-f", "--show", image_}, &device) != 0) return;
        while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
        device_ = device;
        std::vector<std::string> format = kind.format;
        format.push_back(device_);
        if (testing::runProgram(format) != 0) return;
        const std::string ids = "uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid);
        // fusefat leaves the permission checks to the kernel only when asked to.
        const std::string options = std::string(kind.driver) == "fusefat" ? "rw+,allow_other,default_permissions," + ids
                                                                          : "allow_other,umask=022," + ids;
        if (testing::runProgram({kind.driver, "-o", options, device_, point_}) != 0) return;
        mounted_ = testing::eventually([&] { return mountedHere(); }, std::chrono::seconds(10));
    }
    ~FlaglessDrive() {
        if (mountedHere()) ::umount2(point_.c_str(), MNT_DETACH);
        // The driver lets go of the device once it has seen the unmount.
        if (!device_.empty())
            testing::eventually(
                [&] { return !testing::loopServes(device_, image_) || testing::detachLoopServing(device_, image_); },
                std::chrono::seconds(10));
        std::error_code ignored;
        std::filesystem::remove(image_, ignored);
        std::filesystem::remove(point_, ignored);
    }
    FlaglessDrive(const FlaglessDrive&) = delete;
    FlaglessDrive& operator=(const FlaglessDrive&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& point() const { return point_; }
    // A storage file on the drive, written by root (the drive shows it as its user's).
    std::string storage(const std::string& name) const {
        const std::string path = point_ + "/" + name;
        std::ofstream(path) << "storage " << name;
        return path;
    }

private:
    bool mountedHere() const {
        struct stat here {
        }, above{};
        return ::stat(point_.c_str(), &here) == 0 && ::stat((point_ + "/..").c_str(), &above) == 0 &&
               here.st_dev != above.st_dev;
    }

    std::string image_;
    std::string point_;
    std::string device_;
    bool mounted_ = false;
};

}  // namespace tessarine::guard_testing
