#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "guard/control/index_state.h"
#include "guard/runtime/closed_storages.h"
#include "guard/runtime/holder_scan.h"
#include "guard/runtime/immutable_flags.h"
#include "guard/runtime/managed_operations.h"
#include "guard/runtime/mount_leases.h"
#include "guard/runtime/read_probe.h"
#include "guard/runtime/request_log_limit.h"
#include "guard/runtime/storage_file_watch.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

// The fuse.tessarine mounts under a mount root: /media/<name>/ or
// <home>/Tessarine/ of the mount's owner (its user_id=), any /media/<name>/
// for root's (under sudo root mounts in /media/<SUDO_USER>), or one of
// `extraRoots`, each with its owner. Mounts elsewhere are left out; none when
// the table cannot be read, names one mount point twice, or an owner's roots
// cannot be looked up (a mount must never drop out of the picture only
// because the service ran short of descriptors).
std::optional<StorageGuardMountTable> mountedTessarineFileSystems(const std::vector<std::string>& extraRoots);

// Attached loop devices: "/dev/loopN" → backing file; none when sysfs cannot be read.
std::optional<std::map<std::string, std::string>> diskImageSources();

// Sets the immutable flag on a probe file in `stateDirectory` and checks that
// writing and unlinking are refused; clears it again. False with a reason when
// the file system or the service's privileges do not allow protection.
bool selfTestImmutableProtection(const std::string& stateDirectory, std::string& reason);

// Where closed storage files are protected, and whether they were when the
// service last stopped.
struct StorageGuardClosedStorageScope {
    // Every local file system that keeps the flag when empty; else only below
    // these folders (a test's own).
    std::vector<std::string> roots;
    bool protectedAtStart = false;
};

// The lease table, the flag enforcer, the closed storages and the
// protected-node memory, all driven on one serial queue.
class StorageGuardMountedRuntime {
public:
    // `probeExecutable` is this service's binary, run with --probe-read to
    // check that a requester can read what it asks to protect. Before anything
    // is served, flags journaled by an earlier run are released, except on
    // storages still mounted under a root, which are adopted, and, when
    // closed storages were protected, on those.
    StorageGuardMountedRuntime(const std::string& stateDirectory, std::string probeExecutable,
                               std::vector<std::string> extraMountRoots, ImmutableFlagEnforcer::Log log,
                               std::function<void(StorageGuardIndexState)> reportIndex,
                               std::shared_ptr<MonotonicClock> clock = MonotonicClock::system(),
                               StorageGuardClosedStorageScope closedScope = {});
    ~StorageGuardMountedRuntime();

    // Takes the first inventory before it returns, then looks again every 3 s.
    void start(const Uuid& instance);
    // The machine-wide switch: while on, closed storage files are found (as
    // they appear, and by one walk of the local file systems) and flagged;
    // off, their flags go.
    void setClosedStorageProtection(bool enabled);
    // A mount or unmount (from the event source): permits end and the picture
    // is stale until refreshed.
    void mountsChanged();
    // Skips the request when `stillWanted` answers false by the time it runs.
    void updateMount(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid, const Uuid& instance,
                     std::function<bool()> stillWanted, std::function<void(StorageGuardMountReply)> reply);
    // Managed file operations; each replies once, from the runtime's queue.
    void issueOperation(const StorageGuardOperationRequest& request, const Uuid& instance,
                        StorageGuardManagedOperations::Actor actor, const Uuid& owner,
                        StorageGuardManagedOperations::Live live, StorageGuardManagedOperations::Reply reply);
    void issueCreationCleanup(const StorageGuardOperationSpec& spec, const Uuid& instance, std::vector<uint8_t> token,
                              const Uuid& owner, StorageGuardManagedOperations::Live live,
                              StorageGuardManagedOperations::Reply reply);
    // The call of a permit, made for the requester (`uid`, `pid`) with its credentials.
    void performOperation(const StorageGuardOperationCall& call, const Uuid& owner, uint32_t uid, int32_t pid,
                          const Uuid& instance, std::function<void(StorageGuardOperationCallReply)> reply);
    void finishOperation(const StorageGuardOperationEnd& end, const Uuid& owner, const Uuid& instance,
                         StorageGuardManagedOperations::Reply reply);
    void inspectOperation(const StorageGuardOperationSpec& spec, const Uuid& instance,
                          std::function<void(StorageGuardOperationInspection)> reply);
    // The owner's permits go before it returns; its captures soon after.
    void disconnectOperations(const Uuid& owner);

    // One last inventory before the service stops; flags of mounted storages stay.
    void reconcileBeforeExit();
    std::shared_ptr<StorageGuardMountedMemory> memory() const { return memory_; }

private:
    friend struct StorageGuardMountedRuntimeAccess;  // tests count what is left
    // Marks the queue's current work as serving `uid`'s request, so that the
    // lines it logs count against that user's share.
    class RequestScope {
    public:
        RequestScope(StorageGuardMountedRuntime& runtime, uint32_t uid)
            : runtime_(runtime), previous_(std::exchange(runtime.requester_, uid)) {}
        ~RequestScope() { runtime_.requester_ = previous_; }
        RequestScope(const RequestScope&) = delete;
        RequestScope& operator=(const RequestScope&) = delete;

    private:
        StorageGuardMountedRuntime& runtime_;
        std::optional<uint32_t> previous_;
    };

    void watchMounts();
    // All on the queue.
    StorageGuardNodeSet applyFlags();
    void switchClosedProtection(bool enabled);
    // Answers whether any file was taken.
    bool admitClosed();
    void tendClosed();
    bool inClosedScope(const std::string& path) const;
    // From any thread: a path to look at, at most kPendingClosedPaths waiting
    // (false when there is no room).
    bool queueClosedPath(const std::string& path);
    // A walk now, or once the one under way has ended and a pause has passed.
    void requestClosedWalk();
    void startClosedWalk();
    void logLine(const std::string& line);
    void startProbe(StorageGuardMountPeer peer, std::shared_ptr<const StorageGuardCapturedStorage> captured,
                    StorageGuardMountLeases::ProbeDone done);

    std::vector<std::string> extraMountRoots_;
    std::string probeExecutable_;
    ImmutableFlagEnforcer::Log log_;
    // Both touched on the queue only.
    std::optional<uint32_t> requester_;
    StorageGuardRequestLogLimit requestLines_;
    // The closed storages journaled before a restart (filled while adopted_
    // is made), looked at once the switch is first applied; those not taken
    // again are released then.
    std::vector<std::string> closedAtStart_;
    StorageGuardNodeSet closedNodesAtStart_;
    StorageGuardMountLeases::AdoptedFlags adopted_;
    std::shared_ptr<StorageGuardMountedMemory> memory_ = std::make_shared<StorageGuardMountedMemory>();
    ImmutableFlagEnforcer enforcer_;
    StorageGuardClosedStorageScope closedScope_;
    StorageGuardClosedStorages closed_;
    std::vector<std::shared_ptr<const StorageGuardCapturedStorage>> leaseCaptures_;
    bool closedOn_ = false;
    // Devices of the file systems closed storages are protected on.
    std::set<uint64_t> closedDevices_;
    std::unique_ptr<StorageFileWatch> closedWatch_;
    std::jthread closedWalk_;
    static constexpr std::chrono::seconds kClosedWalkPause{5};
    bool walkRunning_ = false;
    bool walkAgain_ = false;
    bool unresolvedTold_ = false;
    // Paths the watch and the walk found; an in-use file waits here a while.
    static constexpr size_t kPendingClosedPaths = 1024;
    std::mutex pendingLock_;
    std::map<std::string, unsigned> pendingClosed_;  // path → attempts so far
    bool admitScheduled_ = false;
    StorageGuardMountLeases leases_;
    SerialQueue worker_;
    StorageGuardManagedOperations operations_;
    // Wakes every 3 s.
    int stopWatching_[2] = {-1, -1};
    std::thread watcher_;
    // Probes run on threads of their own; teardown stops and awaits them.
    std::stop_source stopProbes_;
    std::mutex probesLock_;
    std::condition_variable probesChanged_;
    size_t probesRunning_ = 0;
};

}  // namespace tessarine
