#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/runtime/shared_task.h"
#include "app/volumes/native/helper_records.h"
#include "app/volumes/native/native_tvc_close_coordinator.h"
#include "app/volumes/native/native_tvc_session.h"
#include "app/volumes/volume_types.h"
#include "registry/hand_over_records.h"
#include "sector/native/native_tvc_lifecycle_lock.h"

namespace tessarine {

// One start of a session's lifecycle owner in flight: every caller that asks
// meanwhile awaits the same task; the token tells it from a later start.
struct NativeLifecycleStart {
    Uuid token;
    SharedTask<std::shared_ptr<NativeTVCLifecycleOwner>> task;
};

// The lifecycle owners of the sessions this process opened.
struct NativeLifecycleTables {
    // Sessions that must have a running owner: opened here and not closed.
    std::set<Uuid, UuidLess> required;
    // The current owner of each session; one that stopped stays until replaced.
    std::map<Uuid, std::shared_ptr<NativeTVCLifecycleOwner>, UuidLess> owners;
    std::map<Uuid, NativeLifecycleStart, UuidLess> starts;
};

// What the volume manager keeps for the native route, in one place: the open
// sessions by volume, their close tasks, the lifecycle owners it watches, and
// what the launch-time recovery learnt of sessions an earlier process left.
struct VolumeManagerNativeRoute {
    using Session = NativeTVCSession<SectorProbeRegistration>;

    std::map<Uuid, std::shared_ptr<Session>, UuidLess> sessions;
    // Container path to the base name of its native mount points.
    std::map<std::string, std::string> mountBaseNames;
    std::map<Uuid, std::shared_ptr<NativeTVCCloseCoordinator>, UuidLess> closeTasks;
    // Sessions whose close has begun: the poll leaves them alone.
    std::set<Uuid, UuidLess> closing;
    // Their lifecycle owners, checked and restarted by the poll.
    NativeLifecycleTables lifecycle;
    // Registrations whose write failure the user was told about.
    std::set<Uuid, UuidLess> reportedWriteFailures;
    // Source paths the recovery claimed, and whether it knows every session
    // an earlier process left.
    std::set<std::string> recoverySourcePaths;
    bool recoveryInventoryValid = true;
    // The lifecycle locks held for sessions under retirement: the lock stays
    // until the session's record says `closed` with nothing left to finalize.
    std::map<Uuid, std::shared_ptr<NativeTVCLifecycleLock>, UuidLess> recoveryLocks;
};

}  // namespace tessarine
