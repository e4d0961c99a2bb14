#pragma once

// Fixtures of the native disk layer's tests: a loop device attached by the
// test (detached again on every path), a child process named like the
// file-system extension, and a way to run blocking work off the main thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loop_mount.h"

namespace tessarine::testing {

inline std::string loopDeviceSkipReason() {
    if (::geteuid() != 0) return "needs root to attach loop devices";
    if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
    if (!programExists("losetup")) return "needs losetup";
    return {};
}

// One loop device over an image file, attached with losetup.
class ScratchLoop {
public:
    explicit ScratchLoop(const std::string& image, bool readOnly = true) {
        std::string device;
        std::vector<std::string> argv = {"losetup", "-f", "--show"};
        if (readOnly) argv.push_back("-r");
        argv.push_back(image);
        if (runProgram(argv, &device) != 0) return;
        while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
        device_ = device;
        attached_ = !device_.empty();
    }
    ~ScratchLoop() { detach(); }
    ScratchLoop(const ScratchLoop&) = delete;
    ScratchLoop& operator=(const ScratchLoop&) = delete;

    // Attaches another image to the same node once this one is detached.
    // Tests running beside this one may take the free name in between: then
    // it is not this fixture's any more, and nothing detaches it later.
    bool reattach(const std::string& image) {
        if (!detach()) return false;
        if (runProgram({"losetup", "-r", device_, image}) != 0) return false;
        attached_ = true;
        return true;
    }
    bool detach() {
        if (!attached_) return true;
        attached_ = runProgram({"losetup", "-d", device_}) != 0;
        return !attached_;
    }
    const std::string& device() const { return device_; }
    std::string name() const { return device_.substr(device_.rfind('/') + 1); }

private:
    std::string device_;
    bool attached_ = false;
};

// Images attached by the disk-image tool's own handler ("attach -nomount"),
// each an ext4 file system of its own; mount() mounts one under the scratch
// folder. The destructor unmounts and detaches everything it made, whatever
// failed on the way.
class HandlerAttachedImages {
public:
    static std::string skipReason() {
        std::string reason = loopDeviceSkipReason();
        if (!reason.empty()) return reason;
        for (const char* tool : {"mkfs.ext4", "findmnt", "truncate"})
            if (!programExists(tool)) return std::string("needs ") + tool;
        return {};
    }

    HandlerAttachedImages() {
        char path[] = "/tmp/tessarine-handler-images-XXXXXX";
        if (!::mkdtemp(path)) throw std::runtime_error("mkdtemp failed");
        folder_ = path;
    }
    ~HandlerAttachedImages() {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            if (::umount2(it->c_str(), 0) != 0) ::umount2(it->c_str(), MNT_DETACH);
        // A node the code under test detached may carry another test's image by now.
        for (const auto& [device, attachment] : devices_)
            if (attachmentOf(device) == attachment) runProgram({"losetup", "-d", device});
        // Whatever else still holds one of the images (attached by the code under test).
        for (const std::string& file : files_) {
            std::string listing;
            runProgram({"losetup", "-j", file}, &listing);
            size_t at = 0;
            while ((at = listing.find("/dev/loop", at)) != std::string::npos) {
                const size_t end = listing.find(':', at);
                if (end == std::string::npos) break;
                runProgram({"losetup", "-d", listing.substr(at, end - at)});
                at = end;
            }
        }
        runProgram({"rm", "-rf", folder_});
    }
    HandlerAttachedImages(const HandlerAttachedImages&) = delete;
    HandlerAttachedImages& operator=(const HandlerAttachedImages&) = delete;

    // A new 8 MiB ext4 image file named `name`.
    std::string makeImage(const std::string& name, const char* size = "8M") {
        const std::string file = folder_ + "/" + name;
        if (runProgram({"truncate", "-s", size, file}) != 0) return {};
        files_.push_back(file);
        if (runProgram({"mkfs.ext4", "-q", "-F", file}) != 0) return {};
        return file;
    }
    // Runs `attach` and keeps the device it printed for the clean-up;
    // answers the device, or "" when the attach failed.
    template <class Attach>
    std::string attachWith(Attach attach) {
        const std::string device = attach();
        if (!device.empty()) devices_.emplace_back(device, attachmentOf(device));
        return device;
    }
    // Mounts an ext4 device read-only or not under the scratch folder.
    std::string mount(const std::string& device, const std::string& name, bool readOnly) {
        const std::string point = folder_ + "/" + name;
        if (::mkdir(point.c_str(), 0755) != 0) return {};
        if (::mount(device.c_str(), point.c_str(), "ext4", readOnly ? MS_RDONLY : 0, nullptr) != 0) return {};
        mounts_.push_back(point);
        return point;
    }
    bool unmount(const std::string& point) {
        if (::umount2(point.c_str(), 0) != 0) return false;
        mounts_.erase(std::remove(mounts_.begin(), mounts_.end(), point), mounts_.end());
        return true;
    }
    // Forgets a device the test detached itself.
    void forget(const std::string& device) {
        std::erase_if(devices_, [&](const auto& entry) { return entry.first == device; });
    }
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    // Which attachment a node carries: its sequence number, new with every
    // attachment (its backing file where the kernel has none).
    static std::string attachmentOf(const std::string& device) {
        const std::string folder = "/sys/block/" + device.substr(device.rfind('/') + 1);
        for (const char* attribute : {"/diskseq", "/loop/backing_file"}) {
            std::ifstream file(folder + attribute);
            std::string line;
            if (std::getline(file, line) && !line.empty()) return attribute + line;
        }
        return "?";
    }

    std::vector<std::pair<std::string, std::string>> devices_;
    std::vector<std::string> mounts_;
    std::vector<std::string> files_;
};

// A child process named "tessarinefs" of this user, running until it is
// killed or the object goes.
class ExtensionNamedProcess {
public:
    ExtensionNamedProcess() {
        if (::pipe2(hold_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(hold_[1]);
            ::close(ready[0]);
            ::prctl(PR_SET_NAME, "tessarinefs", 0, 0, 0);
            const char go = 1;
            if (::write(ready[1], &go, 1) != 1) ::_exit(2);
            char ignored;
            while (::read(hold_[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(hold_[0]);
        ::close(ready[1]);
        char go = 0;
        if (pid_ < 0 || ::read(ready[0], &go, 1) != 1) throw std::runtime_error("child did not start");
        ::close(ready[0]);
    }
    ~ExtensionNamedProcess() { stop(); }
    ExtensionNamedProcess(const ExtensionNamedProcess&) = delete;
    ExtensionNamedProcess& operator=(const ExtensionNamedProcess&) = delete;

    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
        ::close(hold_[1]);
        pid_ = -1;
    }

private:
    int hold_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Runs `work` on a thread of its own and answers its value or rethrows its
// error: blocking operations refuse the main thread.
template <class Work>
auto offMainThread(Work work) -> decltype(work()) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<decltype(work())>) {
        std::thread([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<decltype(work())> value;
        std::thread([&] {
            try {
                value.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) std::rethrow_exception(failure);
        return std::move(*value);
    }
}

}  // namespace tessarine::testing
