#pragma once

// A small ext4 image attached to a loop device and mounted under a fresh
// temporary folder, for tests that need a file on a disk image. Needs root,
// /dev/loop-control, losetup and mkfs.ext4; skipReason() says what is missing.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/loop_devices.h"

namespace tessarine::testing {

// Runs a program with its arguments (no shell); collects its standard output.
inline int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr) {
    // Everything the child needs is made before fork: it may not allocate.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    if (child < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -1;
    }
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    char buffer[256];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        if (output) output->append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool programExists(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    return false;
}

// Whether the loop device still serves `file`: the path the kernel shows for
// its backing file. A node freed earlier may carry another test's image.
inline bool loopServes(const std::string& device, const std::string& file) {
    if (device.empty()) return false;
    const std::optional<std::string> shown = loopBackingFile(device.substr(device.rfind('/') + 1));
    std::error_code error;
    return shown && !shown->empty() && *shown == std::filesystem::canonical(file, error).string();
}

// Detaches `device` only while it still serves `file`: the code under test or
// the kernel may have freed the node, and another test taken it, meanwhile.
inline bool detachLoopServing(const std::string& device, const std::string& file) {
    return loopServes(device, file) && runProgram({"losetup", "-d", device}) == 0;
}

// The kernel keeps partitions added through BLKPG (partx -a) when a loop
// device is detached, so a node freed by another test may still carry them
// and a new partx -a on it fails. Dropping them first makes the node fresh.
inline void removeStalePartitions(const std::string& device) { runProgram({"partx", "-d", device}); }

class LoopMount {
public:
    static std::string skipReason() {
        if (geteuid() != 0) return "needs root to attach and mount a loop device";
        if (access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
        if (!programExists("losetup") || !programExists("mkfs.ext4")) return "needs losetup and mkfs.ext4";
        return {};
    }

    LoopMount() {
        char pattern[] = "/tmp/tessarine-loop-XXXXXX";
        if (!mkdtemp(pattern)) return;
        root_ = pattern;
        image_ = root_ + "/image.ext4";
        mountPoint_ = root_ + "/mnt";
        if (mkdir(mountPoint_.c_str(), 0700) != 0) return;
        if (runProgram({"truncate", "-s", "8M", image_}) != 0) return;
        if (runProgram({"mkfs.ext4", "-q", image_}) != 0) return;
        std::string device;
        if (runProgram({"losetup", "-f", "--show", image_}, &device) != 0) return;
        while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
        device_ = device;
        if (mount(device_.c_str(), mountPoint_.c_str(), "ext4", 0, nullptr) != 0) return;
        mounted_ = true;
    }

    ~LoopMount() {
        if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
        detachLoopServing(device_, image_);
        if (!root_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }

    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    bool ready() const { return mounted_; }
    const std::string& image() const { return image_; }
    const std::string& mountPoint() const { return mountPoint_; }
    const std::string& device() const { return device_; }

private:
    std::string root_, image_, mountPoint_, device_;
    bool mounted_ = false;
};

}  // namespace tessarine::testing
