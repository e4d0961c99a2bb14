#pragma once

// A stand-in storage volume: fake_tessarine_mount serving a "fuse.tessarine"
// mount whose source is the given text, stopped and unmounted when the
// object goes.

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/volume_facts.h"

extern char** environ;

namespace tessarine::testing {

inline std::string storageMountSkipReason() {
    if (::geteuid() != 0) return "mounting needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    return {};
}

// fake_tessarine_mount serving `source` at `point` until the object goes.
class FakeStorageMount {
public:
    FakeStorageMount(const std::string& source, const std::string& point) : point_(point) {
        std::filesystem::create_directories(point);
        std::string program = TESSARINE_FAKE_MOUNT_BINARY;
        std::vector<char*> argv = {program.data(), const_cast<char*>(source.c_str()), const_cast<char*>(point.c_str()),
                                   nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 500 && pid_ > 0 && !mounted(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~FakeStorageMount() {
        ::umount2(point_.c_str(), MNT_DETACH);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    FakeStorageMount(const FakeStorageMount&) = delete;
    FakeStorageMount& operator=(const FakeStorageMount&) = delete;
    bool mounted() const {
        const std::optional<MountEntry> entry = mountEntryHolding(point_);
        return entry && entry->mountPoint == point_ && entry->fileSystemType == "fuse.tessarine";
    }

private:
    std::string point_;
    pid_t pid_ = -1;
};

}  // namespace tessarine::testing
