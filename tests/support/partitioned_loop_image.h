/*
 * Builds the image step by step in the constructor, each step running only if the one before it
 * succeeded. The first failure is kept as text and ends the constructor with a plain return, so
 * the object still exists and its destructor runs. What the destructor undoes is decided by state
 * set along the way: a non-empty device, then partitioned_, then mounted_.
 */
#pragma once

// A GPT image attached read-write to a loop device: an EFI partition (FAT),
// a basic-data partition (exFAT) and a Linux partition (ext4) mounted
// read-only. Partitions are added with partx (this kernel may not scan
// tables). Needs root; skipReason() says what is missing, failure() which
// step failed. Everything is undone in the destructor, whatever step failed.

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"

namespace tessarine::testing {

class PartitionedLoopImage {
public:
    static std::string skipReason() {
        if (::geteuid() != 0) return "needs root to attach loop devices";
        if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
        for (const char* tool : {"losetup", "partx", "sfdisk", "mkfs.fat", "mkfs.exfat", "mkfs.ext4", "blkid", "lsblk"})
            if (!programExists(tool)) return std::string("needs ") + tool;
        return {};
    }

    PartitionedLoopImage() {
        image = folder_.file("parted.img");
        mountPoint = folder_.file("ext4 point");
        std::filesystem::create_directories(mountPoint);
        if (!step("truncate", runProgram({"truncate", "-s", "64M", image}) == 0)) return;
        // The shell receives the image path as $0, so no quoting of it is needed inside the
        // script. The last partition gives no size and takes what is left: 64M less 8M and 24M, so
        // just under 32M.
        if (!step("sfdisk", runProgram({"sh", "-c",
                                        "printf 'label: gpt\\nsize=8M, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
                                        "size=24M, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
                                        "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | sfdisk -q \"$0\"",
                                        image}) == 0))
            return;
        std::string attached;
        if (!step("losetup", runProgram({"losetup", "-f", "--show", image}, &attached) == 0)) return;
        while (!attached.empty() && (attached.back() == '\n' || attached.back() == ' ')) attached.pop_back();
        device = attached;
        removeStalePartitions(device);
        if (!step("partx -a", runProgram({"partx", "-a", device}) == 0)) return;
        // Set before formatting, so that a failing mkfs still gets its partitions removed.
        partitioned_ = true;
        if (!step("mkfs.fat", runProgram({"mkfs.fat", "-n", "ESP", device + "p1"}) == 0)) return;
        if (!step("mkfs.exfat", runProgram({"mkfs.exfat", "-L", "Data Part", device + "p2"}) == 0)) return;
        if (!step("mkfs.ext4", runProgram({"mkfs.ext4", "-q", "-L", "linux", device + "p3"}) == 0)) return;
        if (!step("mount", ::mount((device + "p3").c_str(), mountPoint.c_str(), "ext4", MS_RDONLY, nullptr) == 0))
            return;
        mounted_ = true;
    }

    ~PartitionedLoopImage() {
        // Undone in reverse order: a mounted partition keeps the loop device busy. The image file
        // goes last, with folder_, after this body.
        if (mounted_ && ::umount2(mountPoint.c_str(), 0) != 0) ::umount2(mountPoint.c_str(), MNT_DETACH);
        if (partitioned_) runProgram({"partx", "-d", device});
        if (!device.empty()) runProgram({"losetup", "-d", device});
    }

    PartitionedLoopImage(const PartitionedLoopImage&) = delete;
    PartitionedLoopImage& operator=(const PartitionedLoopImage&) = delete;

    bool ready() const { return mounted_; }
    const std::string& failure() const { return failure_; }
    // "loopN"
    std::string name() const { return device.substr(5); }

    // device is empty until losetup succeeds; name() needs it set, turning "/dev/loop7" into
    // "loop7".
    std::string image, mountPoint, device;

private:
    // The command has already run when this is called; a failure before losetup reads "truncate
    // failed ()".
    bool step(const char* name, bool succeeded) {
        if (!succeeded) failure_ = std::string(name) + " failed (" + device + ")";
        return succeeded;
    }

    TemporaryFolder folder_;
    bool partitioned_ = false, mounted_ = false;
    std::string failure_;
};

}  // namespace tessarine::testing
