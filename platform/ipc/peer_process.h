#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tessarine {

// The process on the other end of a Unix-domain socket, as the kernel
// reported it when the connection was made.
struct PeerCredentials {
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};
std::optional<PeerCredentials> peerCredentials(int socket);

// Field 22 of /proc/PID/stat: the start time in clock ticks since boot, which
// tells a process from a later one with the same pid. None when it is gone.
std::optional<uint64_t> processStartTicks(int32_t pid);

struct ExecutableIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

// The executable a process runs (through /proc/PID/exe).
std::optional<ExecutableIdentity> processExecutable(int32_t pid);

// Whether process `pid` runs `expected`. The kernel shows another user's
// executable to root only: `unreadable` then, while a process that is gone
// or runs something else `differs`.
enum class ExecutableMatch { matches, differs, unreadable };
ExecutableMatch processRunsExecutable(int32_t pid, const ExecutableIdentity& expected);

// The identity of a binary that only root can change: the file and the
// directory holding it are owned by root and writable by neither group nor
// others. None otherwise.
std::optional<ExecutableIdentity> rootControlledBinary(const std::string& path);

// A directory owned by root and not writable by group or others.
bool isRootControlledDirectory(const std::string& path);

}  // namespace tessarine
