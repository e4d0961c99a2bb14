#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/run_process.h"

namespace tessarine {

inline constexpr const char* kFusermount = "/usr/bin/fusermount3";

struct HostUnmountOptions {
    // Whether the mount is a FUSE mount: a user who is not root unmounts it
    // with fusermount3; anything else only umount2 can take down.
    bool fuse = true;
    // Whether a file-system host serves it: the unmount is complete once the
    // host has exited (its lock in the runtime directory is free).
    bool served = false;
    // Detaches lazily (MNT_FORCE|MNT_DETACH, "fusermount3 -z"): the host
    // serves on until the last process inside leaves, so nothing is waited for.
    bool lazy = false;
    std::chrono::milliseconds hostWait{0};
    // When set, the wait for the host ends then instead (an operation's own
    // deadline, part of which the unmount itself took).
    std::optional<std::chrono::steady_clock::time_point> hostDeadline;
    std::string fusermount = kFusermount;
    // Runs fusermount3 with its arguments; by default runProcess with 15 s.
    std::function<ProcessResult(const std::string& path, const std::vector<std::string>& arguments)> runTool;
};

struct HostUnmountFailure {
    enum class Step { unmount, tool, host };
    Step step = Step::unmount;
    int error = 0;       // umount2's errno (Step::unmount)
    ProcessResult tool;  // what fusermount3 answered (Step::tool)
};

// Unmounts `mountPoint`: umount2 as root (or for a mount that is not FUSE),
// else "fusermount3 -u [-z] -- POINT"; then, for a served mount, waits for its
// host to exit. Nothing when all of it went through.
std::optional<HostUnmountFailure> unmountAndWaitForHost(const std::string& mountPoint,
                                                        const HostUnmountOptions& options);

}  // namespace tessarine
