#pragma once

// Fixtures of the native disk layer's tests: a loop device attached by the
// test (detached again on every path), a child process named like the
// file-system extension, and a way to run blocking work off the main thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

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
