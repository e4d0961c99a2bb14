#pragma once

// The undo of what a native session leaves below a mount root, for tests
// that travel the native road and must leave nothing behind when they fail.
// Root only.

#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/volumes/native/native_lifecycle_owner_processes.h"
#include "platform/files/loop_devices.h"
#include "platform/files/mount_root.h"
#include "platform/files/volume_facts.h"
#include "platform/fskit/host.h"
#include "tests/support/loop_mount.h"
#include "tests/support/process_files.h"

namespace tessarine::testing {

// Processes of `user` running the lifecycle owner of `requestID` (upper-case UUID).
inline std::vector<pid_t> lifecycleOwnersOf(const std::string& requestID, uid_t user = ::getuid()) {
    return lifecycleOwnerProcessesOf(requestID, user);
}

// Kills every lifecycle owner of a session recorded in the session folder:
// one left running would retire what an undo takes away.
inline void stopLifecycleOwners(const std::string& sessionFolder) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(sessionFolder, ignored))
        if (entry.path().extension() == ".json")
            for (pid_t pid : lifecycleOwnersOf(entry.path().stem().string())) ::kill(pid, SIGKILL);
}

// The same when it goes, whatever failed.
class LifecycleOwnersStopped {
public:
    explicit LifecycleOwnersStopped(std::string sessionFolder) : folder_(std::move(sessionFolder)) {}
    ~LifecycleOwnersStopped() { stopLifecycleOwners(folder_); }
    LifecycleOwnersStopped(const LifecycleOwnersStopped&) = delete;
    LifecycleOwnersStopped& operator=(const LifecycleOwnersStopped&) = delete;

private:
    std::string folder_;
};

// Undoes, whatever failed, what a road left below the mount root and the
// transport device of its container: the kernel's mounts innermost first,
// the loop devices over files below the root, the service mounts with their
// hosts, then the container's own loop devices.
class NativeRoadUndo {
public:
    NativeRoadUndo(std::string mountRoot, std::string container)
        : root_(std::move(mountRoot)), container_(std::move(container)) {}
    ~NativeRoadUndo() { undo(); }
    NativeRoadUndo(const NativeRoadUndo&) = delete;
    NativeRoadUndo& operator=(const NativeRoadUndo&) = delete;

    void undo() const {
        std::vector<MountEntry> mounts = mountsBelowRoot();
        for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
            if (mount->fileSystemType.starts_with("fuse")) continue;
            if (::umount2(mount->mountPoint.c_str(), 0) != 0) ::umount2(mount->mountPoint.c_str(), MNT_DETACH);
        }
        for (const auto& [device, file] : loopDevices())
            if (liesBelow(file, root_)) detachLoopServing(device, file);
        for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
            if (!mount->fileSystemType.starts_with("fuse")) continue;
            ::umount2(mount->mountPoint.c_str(), MNT_DETACH);
            fskit::waitForHostExit(mount->mountPoint, std::chrono::seconds(30));
        }
        for (const auto& [device, file] : loopDevices())
            if (file == container_) detachLoopServing(device, file);
    }

    // What is still there: "<mount point>" of each mount below the root and
    // "<device> <file>" of each loop device over the container or a file
    // below the root.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> left;
        for (const MountEntry& mount : mountsBelowRoot()) left.push_back(mount.mountPoint);
        for (const auto& [device, file] : loopDevices())
            if (file == container_ || liesBelow(file, root_)) left.push_back(device + " " + file);
        return left;
    }

private:
    std::vector<MountEntry> mountsBelowRoot() const {
        std::vector<MountEntry> found;
        std::ifstream table("/proc/self/mountinfo");
        for (std::string line; std::getline(table, line);)
            if (auto entry = parseMountInfoLine(line); entry && liesBelow(entry->mountPoint, root_))
                found.push_back(*entry);
        return found;
    }
    // Device and backing file of every attached loop device.
    static std::vector<std::pair<std::string, std::string>> loopDevices() {
        std::vector<std::pair<std::string, std::string>> devices;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("loop")) continue;
            if (const auto file = loopBackingFile(name); file && !file->empty())
                devices.emplace_back("/dev/" + name, *file);
        }
        return devices;
    }

    std::string root_;
    std::string container_;
};

}  // namespace tessarine::testing
