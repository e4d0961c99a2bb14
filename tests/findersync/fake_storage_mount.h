#pragma once

// A stand-in storage volume: fake_tessarine_mount serving a "fuse.tessarine"
// mount whose source is the given text, stopped and unmounted when the
// object goes.

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/mount_table.h"
#include "platform/files/volume_facts.h"

extern char** environ;

namespace tessarine::testing {

inline std::string storageMountSkipReason() {
    if (::geteuid() != 0) return "mounting needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    return {};
}

// fake_tessarine_mount serving `source` at `point` until the object goes;
// with `owner`, the mount is that user's.
class FakeStorageMount {
public:
    FakeStorageMount(const std::string& source, const std::string& point, std::optional<uid_t> owner = std::nullopt)
        : point_(point) {
        std::filesystem::create_directories(point);
        std::vector<std::string> arguments;
        if (owner) {
            if (::chown(point.c_str(), *owner, *owner) != 0) return;
            // Only the real IDs change: the server still mounts as root, and
            // FUSE records the real user as the mount's owner.
            arguments = {"/usr/bin/setpriv", "--ruid=" + std::to_string(*owner), "--rgid=" + std::to_string(*owner),
                         "--clear-groups"};
        }
        arguments.insert(arguments.end(), {TESSARINE_FAKE_MOUNT_BINARY, source, point});
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 500 && pid_ > 0 && !mounted(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~FakeStorageMount() {
        if (mounted()) ::umount2(point_.c_str(), MNT_DETACH);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    FakeStorageMount(const FakeStorageMount&) = delete;
    FakeStorageMount& operator=(const FakeStorageMount&) = delete;
    // By the mount table: another user's mount cannot be examined by path,
    // and another mount may lie on top of this one.
    bool mounted() const {
        bool found = false;
        forEachMountInfoLine(*currentMountTable().text, [&](std::optional<MountEntry> entry) {
            found = found || (entry && entry->mountPoint == point_ && entry->fileSystemType == "fuse.tessarine");
        });
        return found;
    }

private:
    std::string point_;
    pid_t pid_ = -1;
};

}  // namespace tessarine::testing
