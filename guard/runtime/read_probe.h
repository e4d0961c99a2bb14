#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guard/runtime/captured_storage.h"

namespace tessarine {

struct StorageGuardPeerCredentials {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
};

// The effective ids and groups of process `pid`; none unless its effective
// uid is `uid` (the process behind the connection, not a reused pid).
std::optional<StorageGuardPeerCredentials> peerCredentials(int32_t pid, uint32_t uid);

// Runs `probeExecutable --probe-read` as the peer and checks that it could
// open the captured file for reading and found the captured node there.
bool probeReadableBy(const std::string& probeExecutable, const StorageGuardPeerCredentials& peer,
                     const StorageGuardCapturedStorage& captured);

// The child's side: takes on the credentials, opens `path` for reading and
// prints "device inode". Answers the process exit status.
int runReadProbe(const StorageGuardPeerCredentials& peer, const std::string& path);

// "--uid U --gid G --groups a,b PATH" after "--probe-read".
std::optional<std::pair<StorageGuardPeerCredentials, std::string>> parseReadProbeArguments(
    const std::vector<std::string>& arguments);

}  // namespace tessarine
