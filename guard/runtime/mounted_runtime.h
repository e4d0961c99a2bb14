#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guard/control/index_state.h"
#include "guard/runtime/immutable_flags.h"
#include "guard/runtime/mount_leases.h"
#include "guard/runtime/read_probe.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

// No process other than through O_PATH descriptors has the file open or
// mapped; false when /proc cannot be read.
bool fileHoldersAbsent(const StorageGuardNodeID& node);

// The fuse.tessarine mounts under a mount root: /media/<name>/ or
// <home>/Tessarine/ of the mount's owner (its user_id=), or one of
// `extraRoots`. Mounts elsewhere are left out; none when the table cannot be
// read or names one mount point twice.
std::optional<StorageGuardMountTable> mountedTessarineFileSystems(const std::vector<std::string>& extraRoots);

// Attached loop devices: "/dev/loopN" → backing file; none when sysfs cannot be read.
std::optional<std::map<std::string, std::string>> diskImageSources();

// Sets the immutable flag on a probe file in `stateDirectory` and checks that
// writing and unlinking are refused; clears it again. False with a reason when
// the file system or the service's privileges do not allow protection.
bool selfTestImmutableProtection(const std::string& stateDirectory, std::string& reason);

// The lease table, the flag enforcer and the protected-node memory, all
// driven on one serial queue.
class StorageGuardMountedRuntime {
public:
    // `probeExecutable` is this service's binary, run with --probe-read to
    // check that a requester can read what it asks to protect. Before anything
    // is served, flags journaled by an earlier run are released, except on
    // storages still mounted under a root: those are adopted.
    StorageGuardMountedRuntime(const std::string& stateDirectory, std::string probeExecutable,
                               std::vector<std::string> extraMountRoots, ImmutableFlagEnforcer::Log log,
                               std::function<void(StorageGuardIndexState)> reportIndex);
    ~StorageGuardMountedRuntime();

    // Takes the first inventory before it returns, then watches the mount table.
    void start(const Uuid& instance);
    // Skips the request when `stillWanted` answers false by the time it runs.
    void updateMount(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid, const Uuid& instance,
                     std::function<bool()> stillWanted, std::function<void(StorageGuardMountReply)> reply);
    // One last inventory before the service stops; flags of mounted storages stay.
    void reconcileBeforeExit();
    size_t leaseCount();
    std::shared_ptr<StorageGuardMountedMemory> memory() const { return memory_; }

private:
    void watchMounts();

    std::vector<std::string> extraMountRoots_;
    ImmutableFlagEnforcer::Log log_;
    std::set<std::pair<uint64_t, uint64_t>> adopted_;
    std::shared_ptr<StorageGuardMountedMemory> memory_ = std::make_shared<StorageGuardMountedMemory>();
    ImmutableFlagEnforcer enforcer_;
    StorageGuardMountLeases leases_;
    SerialQueue worker_{"com.ombrix.tessarinemount.guard.mounted"};
    // Wakes on every mount-table change and every 3 s.
    int stopWatching_[2] = {-1, -1};
    std::thread watcher_;
};

}  // namespace tessarine
