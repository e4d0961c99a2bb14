#pragma once

// The in-memory test volume mounted by the host, in this process or in a
// process of its own, under a fresh temporary folder. Whatever the test does,
// the destructor unmounts (lazily when busy, aborting the connection when
// even that leaves the host waiting), waits for the host and removes the
// folder. Needs root, /dev/fuse and fusermount3; skipReason() says what is missing.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/volume_facts.h"
#include "platform/fskit/fuse_adapter.h"
#include "platform/fskit/host.h"
#include "tests/platform/fskit/testhost/memory_volume.h"
#include "tests/support/loop_mount.h"

extern char** environ;

namespace tessarine::fskit::testing {

struct MountSetup {
    // The source file's name inside the test folder (may hold "," " " "\").
    std::string sourceName = "volume.tvc";
    std::vector<std::string> options{};
    unsigned maxEntriesPerEnumeration = 0;
    // Run the test host executable instead of the in-process host.
    bool ownProcess = false;
    // Extra environment of the host process ("NAME=value").
    std::vector<std::string> environment{};
    // Hand the source over as an open descriptor (--source-fd).
    bool sourceDescriptor = false;
    // Name the source with --image: served as a read-only block device.
    bool image = false;
};

// Whether the mount table shows a fuse.tessarine mount at `mountPoint`.
// The FUSE connection number of the tessarine mount at `mountPoint`, or none.
inline std::optional<unsigned> tessarineConnectionAt(const std::string& mountPoint) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        auto entry = parseMountInfoLine(line);
        if (entry && entry->mountPoint == mountPoint && entry->fileSystemType == "fuse.tessarine") return entry->minor;
    }
    return std::nullopt;
}

inline bool tessarineMountAt(const std::string& mountPoint) { return tessarineConnectionAt(mountPoint).has_value(); }

class MountedTestVolume {
public:
    static std::string skipReason() {
        if (geteuid() != 0) return "needs root to mount FUSE volumes";
        if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
        if (access("/usr/bin/fusermount3", X_OK) != 0) return "needs fusermount3 (fuse3)";
        return {};
    }

    explicit MountedTestVolume(MountSetup setup = {}) : setup_(std::move(setup)) {
        char pattern[] = "/tmp/tessarine-fskit-XXXXXX";
        if (!mkdtemp(pattern)) return;
        directory_ = pattern;
        source_ = directory_ + "/" + setup_.sourceName;
        mountPoint_ = directory_ + "/mnt";
        if (mkdir(mountPoint_.c_str(), 0700) != 0) return;
        std::ofstream(source_) << kMemoryVolumeMagic;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> arguments = {"mount"};
        arguments.insert(arguments.end(), setup_.options.begin(), setup_.options.end());
        if (setup_.sourceDescriptor) {
            sourceFd_ = open(source_.c_str(), O_RDONLY | O_CLOEXEC);
            arguments.insert(arguments.end(), {"--source-fd", std::to_string(sourceFd_)});
        }
        if (setup_.image) arguments.push_back("--image");
        arguments.insert(arguments.end(), {source_, mountPoint_, "--ready-fd", std::to_string(fds[1])});
        if (setup_.ownProcess) {
            startProcess(arguments, fds[1]);
            close(fds[1]);
        } else {
            fileSystem_ = std::make_shared<MemoryFileSystem>();
            environment_.makeFileSystem = [fs = fileSystem_] { return fs; };
            environment_.ownsProcess = false;
            environment_.printLine = [](const std::string&) {};
            environment_.maxEntriesPerEnumeration = setup_.maxEntriesPerEnumeration;
            environment_.onMounted = [this](FuseAdapter& adapter) { adapter_ = &adapter; };
            environment_.onShutDown = [this](FuseAdapter& adapter) {
                adapter_ = nullptr;
                trackedAtShutDown_ = adapter.trackedItemCount();
            };
            // The host owns the ready descriptor and closes it.
            thread_ = std::thread([this, arguments] {
                status_ = runHost(arguments, environment_);
                hostReturned_ = true;
            });
        }
        readyLine_ = readLine(fds[0]);
        visibleAtReady_ = tessarineMountAt(mountPoint_);
        close(fds[0]);
        mounted_ = readyLine_.find("\"ok\":true") != std::string::npos;
        struct stat info {};
        if (mounted_ && stat(mountPoint_.c_str(), &info) == 0) connection_ = minor(info.st_dev);
    }

    ~MountedTestVolume() {
        if (!hostDone_ && (mounted_ || thread_.joinable() || pid_ > 0)) {
            if (tessarineMountAt(mountPoint_) && umount2(mountPoint_.c_str(), 0) != 0)
                umount2(mountPoint_.c_str(), MNT_DETACH);
            if (!waitForHostExit(mountPoint_, std::chrono::seconds(30))) abortConnection();
            finishHost();
        }
        if (!directory_.empty() && !tessarineMountAt(mountPoint_)) {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }

    MountedTestVolume(const MountedTestVolume&) = delete;
    MountedTestVolume& operator=(const MountedTestVolume&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& readyLine() const { return readyLine_; }
    bool visibleAtReady() const { return visibleAtReady_; }
    const std::string& mountPoint() const { return mountPoint_; }
    const std::string& source() const { return source_; }
    const std::string& directory() const { return directory_; }
    pid_t hostPid() const { return pid_; }
    const std::shared_ptr<MemoryFileSystem>& fileSystem() const { return fileSystem_; }
    int sourceDescriptor() const { return sourceFd_; }
    size_t trackedAtShutDown() const { return trackedAtShutDown_; }
    // The in-process host's adapter while it serves the mount; null otherwise.
    FuseAdapter* adapter() const { return adapter_; }
    // Whether the module had unloaded when waitForHostExit returned.
    bool unloadedWhenWaitReturned() const { return unloadedAtWait_; }

    // Unmounts with umount(8), waits for the host as an unmounting caller
    // does, and answers the host's exit status (-1 when it did not exit).
    int unmountAndWait() {
        int result = tessarine::testing::runProgram({"umount", mountPoint_});
        if (result != 0) return -1;
        bool exited = waitForHostExit(mountPoint_, std::chrono::seconds(60));
        if (fileSystem_) {
            auto events = fileSystem_->record()->snapshot();
            unloadedAtWait_ = !events.empty() && events.back() == "unload";
        }
        if (!exited) return -1;
        return finishHost();
    }

    // Ends the host process with a signal and reaps it.
    int killHost(int signal) {
        if (pid_ <= 0) return -1;
        kill(pid_, signal);
        return finishHost();
    }

private:
    static std::string readLine(int fd) {
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    void startProcess(const std::vector<std::string>& arguments, int readyFd) {
        std::vector<std::string> strings = {TESSARINE_FSKIT_TESTHOST};
        strings.insert(strings.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment{};
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        environment.insert(environment.end(), setup_.environment.begin(), setup_.environment.end());
        std::vector<char*> argv, envp;
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : environment) envp.push_back(s.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            fcntl(readyFd, F_SETFD, 0);  // the host's ready descriptor survives exec
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }

    // Waits for the host to end; its exit status (128 + signal when killed).
    int finishHost() {
        if (hostDone_) return status_;
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (thread_.joinable()) {
            thread_.join();
        }
        hostDone_ = true;
        return status_;
    }

    // Makes the kernel give up the connection, which ends the host's loop.
    // Only while the mount still stands at its folder: once it is unmounted
    // its connection number is free and may already serve another process's
    // mount, whose host the abort would end.
    void abortConnection() {
        if (connection_ >= 0 && tessarineConnectionAt(mountPoint_) == unsigned(connection_))
            std::ofstream("/sys/fs/fuse/connections/" + std::to_string(connection_) + "/abort") << "1";
        if (pid_ > 0) kill(pid_, SIGKILL);
    }

    MountSetup setup_;
    std::string directory_, source_, mountPoint_, readyLine_;
    HostEnvironment environment_;
    std::shared_ptr<MemoryFileSystem> fileSystem_;
    std::thread thread_;
    std::atomic<bool> hostReturned_{false};
    pid_t pid_ = -1;
    int status_ = -1;
    bool hostDone_ = false;
    bool mounted_ = false;
    bool visibleAtReady_ = false;
    bool unloadedAtWait_ = false;
    long connection_ = -1;
    int sourceFd_ = -1;  // the host's once handed over
    size_t trackedAtShutDown_ = SIZE_MAX;
    std::atomic<FuseAdapter*> adapter_{nullptr};
};

}  // namespace tessarine::fskit::testing
