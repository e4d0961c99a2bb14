/*
 * Supplies the creation tests with places to work in and with things to check afterwards.
 * ShmFolder gives cheap scratch space in memory, while ImageMount gives a real volume that exists
 * only as long as the object. The free functions list, read and write files by path, so results
 * can be judged independently of the code under test. RecordingOwnership is handed to that code as
 * its owner, and the test then compares the recorded call order. For ImageMount a test first asks
 * skipReason, then constructs, then checks ready, because the constructor reports failure in no
 * other way.
 */
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/mount.h>

#include "engine/creation/storage_creation_ownership.h"
#include "tests/support/loop_mount.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::creation_test {

// A folder of its own on tmpfs (/dev/shm), removed with everything in it.
class ShmFolder : public testing::TemporaryFolder {
public:
    ShmFolder() : TemporaryFolder("/dev/shm/tessarine-creation-XXXXXX") {}
};

// Returns a sorted set, so tests can compare a whole folder with a literal whatever order readdir
// gives. A folder that cannot be opened yields the same empty set as an empty folder.
inline std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Reads in parts of up to 64 KiB until read returns 0 or an error. A file that cannot be opened
// gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> contentsOf(const std::string& path) {
    std::vector<uint8_t> bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    uint8_t buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    ::close(fd);
    return bytes;
}

inline void writeWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        }
        ::close(fd);
    }
}

// Records the owner's calls; removeCreated unlinks the named file.
class RecordingOwnership final : public StorageCreationOwnership {
public:
    void begin() override { calls.push_back("begin"); }
    void claim(int, const std::string& fullPath) override {
        calls.push_back("claim");
        claimedPath = fullPath;
    }
    void removeCreated(int, int parentDirectory, const std::string& name) override {
        calls.push_back("removeCreated");
        // Resolves the name against the directory descriptor it was given, not against a path.
        // Flag 0 removes files but not directories.
        unlinkat(parentDirectory, name.c_str(), 0);
    }
    void release() override { calls.push_back("release"); }

    // Call names in the order they arrived, duplicates kept, so a second release shows as a second
    // entry.
    std::vector<std::string> calls;
    std::string claimedPath;
};

// A fresh file system image of its own on a loop device, mounted under a new
// temporary folder: ext4 by the kernel, exFAT through exfat-fuse (whose mount
// table entry shows only "fuseblk"). An exFAT volume mounted for `owner` is
// that user's, and the folder above it lets the user pass. Everything is
// undone when it goes.
class ImageMount {
public:
    enum class Kind { ext4, exfatFuse, ntfsFuse };

    // An empty string means this kind can be mounted here; other text is meant for GTEST_SKIP.
    // Root and the loop device are checked first because each kind needs them.
    static std::string skipReason(Kind kind) {
        if (geteuid() != 0) return "needs root to attach and mount a loop device";
        if (access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
        if (!testing::programExists("losetup")) return "needs losetup";
        if (kind == Kind::ext4 && !testing::programExists("mkfs.ext4")) return "needs mkfs.ext4";
        if (kind == Kind::ntfsFuse &&
            (access("/dev/fuse", F_OK) != 0 || !testing::programExists("mkntfs") || !testing::programExists("ntfs-3g")))
            return "needs /dev/fuse, mkntfs and ntfs-3g";
        if (kind == Kind::exfatFuse) {
            if (access("/dev/fuse", F_OK) != 0) return "no /dev/fuse";
            if (!testing::programExists("mkfs.exfat") || !testing::programExists("mount.exfat-fuse"))
                return "needs mkfs.exfat and exfat-fuse";
        }
        return {};
    }

    // Runs the steps in order and returns at the first failure, leaving mounted_ false. Each
    // member is set as soon as its resource exists, so the destructor can undo a half-finished
    // setup.
    ImageMount(Kind kind, const std::string& size, std::optional<uid_t> owner = std::nullopt) {
        char pattern[] = "/tmp/tessarine-creation-mount-XXXXXX";
        if (!mkdtemp(pattern)) return;
        root_ = pattern;
        // mkdtemp creates the folder with mode 0700. Mode 0711 adds only the right to pass
        // through, so another user can reach the mount point but not list the folder.
        if (owner && chmod(root_.c_str(), 0711) != 0) return;
        const std::string image = root_ + "/image";
        mountPoint_ = root_ + "/mnt";
        if (mkdir(mountPoint_.c_str(), 0700) != 0) return;
        if (testing::runProgram({"truncate", "-s", size, image}) != 0) return;
        const bool formatted = kind == Kind::ext4 ? testing::runProgram({"mkfs.ext4", "-q", image}) == 0
                               : kind == Kind::exfatFuse
                                   ? testing::runProgram({"mkfs.exfat", image}) == 0
                                   : testing::runProgram({"mkntfs", "-F", "-Q", "-q", image}) == 0;
        if (!formatted) return;
        std::string device;
        // The command prints the device it picked, followed by a newline, which must go before the
        // text can serve as a path.
        if (testing::runProgram({"losetup", "-f", "--show", image}, &device) != 0) return;
        while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
        // Set only after a successful attach, so the destructor detaches nothing that was not
        // attached here.
        device_ = device;
        // The kernel mounts ext4 directly, while the other kinds are mounted by running their FUSE
        // programs. Only the exFAT mount takes the owner into account, using the same number for
        // user and group.
        if (kind == Kind::ext4)
            mounted_ = mount(device_.c_str(), mountPoint_.c_str(), "ext4", 0, nullptr) == 0;
        else if (kind == Kind::exfatFuse && owner)
            mounted_ = testing::runProgram({"mount.exfat-fuse", "-o",
                                            "uid=" + std::to_string(*owner) + ",gid=" + std::to_string(*owner), device_,
                                            mountPoint_}) == 0;
        else if (kind == Kind::exfatFuse)
            mounted_ = testing::runProgram({"mount.exfat-fuse", device_, mountPoint_}) == 0;
        else
            mounted_ = testing::runProgram({"ntfs-3g", device_, mountPoint_}) == 0;
    }

    ~ImageMount() {
        // The order matters: unmount, detach the device, then delete the tree. A busy volume is
        // detached lazily, so its files are no longer under the mount point when remove_all walks
        // the folder.
        if (mounted_ && umount2(mountPoint_.c_str(), 0) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
        if (!device_.empty()) testing::runProgram({"losetup", "-d", device_});
        if (!root_.empty()) {
            // The overload taking an error code reports failures there instead of throwing out of
            // a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }
    // A copy would unmount and detach the same volume a second time.
    ImageMount(const ImageMount&) = delete;
    ImageMount& operator=(const ImageMount&) = delete;

    bool ready() const { return mounted_; }
    const std::string& mountPoint() const { return mountPoint_; }
    std::string file(const std::string& name) const { return mountPoint_ + "/" + name; }

private:
    std::string root_, mountPoint_, device_;
    bool mounted_ = false;
};

}  // namespace tessarine::creation_test
