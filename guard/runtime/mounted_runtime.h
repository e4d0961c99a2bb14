#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guard/runtime/immutable_flags.h"
#include "guard/runtime/mount_leases.h"
#include "guard/runtime/read_probe.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

// No process other than through O_PATH descriptors has the file open or
// mapped; false when /proc cannot be read.
bool fileHoldersAbsent(const StorageGuardNodeID& node);

// The storages mounted through this system's FUSE driver, by the identity of
// their source file; none when a source cannot be examined.
std::optional<std::vector<StorageGuardMountedStorage>> mountedTessarineStorages();

// Sets the immutable flag on a probe file in `stateDirectory` and checks that
// writing and unlinking are refused; clears it again. False with a reason when
// the file system or the service's privileges do not allow protection.
bool selfTestImmutableProtection(const std::string& stateDirectory, std::string& reason);

// The lease table, the flag enforcer and the protected-node memory, all
// driven on one serial queue.
class StorageGuardMountedRuntime {
public:
    // `probeExecutable` is this service's binary, run with --probe-read to
    // check that a requester can read what it asks to protect.
    StorageGuardMountedRuntime(const std::string& stateDirectory, std::string probeExecutable,
                               ImmutableFlagEnforcer::Log log);
    ~StorageGuardMountedRuntime();

    void start(const Uuid& instance);
    void updateMount(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid, const Uuid& instance,
                     std::function<void(StorageGuardMountReply)> reply);
    size_t leaseCount();
    std::shared_ptr<StorageGuardMountedMemory> memory() const { return memory_; }

private:
    void refreshInventory();
    void watchMounts();

    std::shared_ptr<StorageGuardMountedMemory> memory_ = std::make_shared<StorageGuardMountedMemory>();
    ImmutableFlagEnforcer enforcer_;
    StorageGuardMountLeases leases_;
    SerialQueue worker_{"com.ombrix.tessarinemount.guard.runtime"};
    // Wakes on every mount-table change and every 3 s.
    int stopWatching_[2] = {-1, -1};
    std::thread watcher_;
};

}  // namespace tessarine
