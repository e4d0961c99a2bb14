#pragma once

// Loop devices attached by a test: a scratch folder and two images attached
// with losetup, one mounted read-write, one read-only with a mounted
// partition. Needs root; skipReason() says what is missing.

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/loop_mount.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

// A fresh folder below /tmp, removed with everything in it.
class ImageToolFolder : public TemporaryFolder {
public:
    ImageToolFolder() : TemporaryFolder("/tmp/tessarine-image-tool-XXXXXX") {
        if (path().empty()) throw std::runtime_error("mkdtemp failed");
    }

    std::string write(const std::string& name, const std::string& contents) const {
        const std::string written = file(name);
        std::filesystem::create_directories(std::filesystem::path(written).parent_path());
        std::ofstream(written, std::ios::binary) << contents;
        return written;
    }
};

// Two images attached by losetup: a plain one mounted whole and read-write,
// and a read-only one with a partition (added through BLKPG, as this kernel
// may not read partition tables) mounted read-only. Everything is undone in
// the destructor, whatever step failed.
class TwoAttachedImages {
public:
    static std::string skipReason() {
        if (::geteuid() != 0) return "needs root to attach loop devices";
        if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
        for (const char* tool : {"losetup", "partx", "sfdisk", "mkfs.ext4", "findmnt", "truncate"})
            if (!programExists(tool)) return std::string("needs ") + tool;
        return {};
    }

    TwoAttachedImages() {
        plainImage = folder_.file("plain image.img");
        partedImage = folder_.file("parted.img");
        plainPoint = folder_.file("plain point");
        partPoint = folder_.file("part");
        std::filesystem::create_directories(plainPoint);
        std::filesystem::create_directories(partPoint);
        if (runProgram({"truncate", "-s", "8M", plainImage}) != 0 || runProgram({"mkfs.ext4", "-q", plainImage}) != 0)
            return;
        if (runProgram({"truncate", "-s", "8M", partedImage}) != 0) return;
        if (runProgram({"sh", "-c", "echo 'start=2048, size=12288, type=83' | sfdisk -q \"$0\"", partedImage}) != 0)
            return;
        if (runProgram({"mkfs.ext4", "-q", "-E", "offset=1048576", partedImage, "6M"}) != 0) return;
        plainDevice = attach({"losetup", "-f", "--show", plainImage});
        if (plainDevice.empty()) return;
        partedDevice = attach({"losetup", "-r", "-f", "--show", partedImage});
        if (partedDevice.empty()) return;
        removeStalePartitions(partedDevice);
        if (runProgram({"partx", "-a", partedDevice}) != 0) return;
        partitioned_ = true;
        if (::mount(plainDevice.c_str(), plainPoint.c_str(), "ext4", 0, nullptr) != 0) return;
        plainMounted_ = true;
        // udev makes the partition's node after partx returns.
        const std::string part = partedDevice + "p1";
        eventually([&] { return ::access(part.c_str(), F_OK) == 0; });
        if (::mount(part.c_str(), partPoint.c_str(), "ext4", MS_RDONLY, nullptr) != 0) return;
        partMounted_ = true;
    }

    ~TwoAttachedImages() {
        for (auto [mounted, point] : {std::pair{partMounted_, partPoint}, std::pair{plainMounted_, plainPoint}})
            if (mounted && ::umount2(point.c_str(), 0) != 0) ::umount2(point.c_str(), MNT_DETACH);
        if (partitioned_) runProgram({"partx", "-d", partedDevice});
        for (const std::string& device : {partedDevice, plainDevice})
            if (!device.empty()) runProgram({"losetup", "-d", device});
    }

    TwoAttachedImages(const TwoAttachedImages&) = delete;
    TwoAttachedImages& operator=(const TwoAttachedImages&) = delete;

    bool ready() const { return partMounted_; }

    std::string plainImage, partedImage, plainPoint, partPoint, plainDevice, partedDevice;

private:
    static std::string attach(const std::vector<std::string>& command) {
        std::string device;
        if (runProgram(command, &device) != 0) return {};
        while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
        return device;
    }

    ImageToolFolder folder_;
    bool partitioned_ = false, plainMounted_ = false, partMounted_ = false;
};

}  // namespace tessarine::testing
