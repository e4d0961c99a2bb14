#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "guard/capture/captured_storage.h"

namespace tessarine {

struct StorageGuardPeerCredentials {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
};

// The effective ids and groups of process `pid`; none unless its effective
// uid is `uid` (the process behind the connection, not a reused pid).
std::optional<StorageGuardPeerCredentials> peerCredentials(int32_t pid, uint32_t uid);

// What the probe found, as the requesting user: the node it opened for
// reading, and whether that very file is open to the user for writing.
struct StorageGuardProbeAnswer {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool writable = false;
};

// A probe that has not answered by then is killed: a path may lead into a
// FUSE folder of the requester's own, where an open never ends.
constexpr std::chrono::milliseconds kReadProbeDeadline{5000};

// Runs `probeExecutable --probe-read` as the peer, with a minimal environment
// (the service's may hold secrets), and answers what it reports; none when it
// could not open `path` for reading, failed, or missed `deadline` or `stop`
// (then it is killed and reaped). Blocks for up to the deadline: never call
// it on a queue other requests wait on.
std::optional<StorageGuardProbeAnswer> probeStorageAs(const std::string& probeExecutable,
                                                      const StorageGuardPeerCredentials& peer, const std::string& path,
                                                      std::chrono::milliseconds deadline = kReadProbeDeadline,
                                                      std::stop_token stop = {});

// The child's side: takes on the credentials, opens `path` for reading and
// prints "device inode writable" (writable 1 when the opened file allows the
// user to write it, else 0). Answers the process exit status.
int runReadProbe(const StorageGuardPeerCredentials& peer, const std::string& path);

// "--uid U --gid G --groups a,b PATH" after "--probe-read".
std::optional<std::pair<StorageGuardPeerCredentials, std::string>> parseReadProbeArguments(
    const std::vector<std::string>& arguments);

}  // namespace tessarine
