#pragma once

// The body of the lifecycle owner process ("--retire-native-tvc"): it proves
// its parent, answers the handshake and waits for the application to let go.
// A session closed properly needs nothing more. Otherwise it waits until the
// application has exited, takes the session's lifecycle lock and retires the
// graph from the persisted record alone, retrying without limit; its
// progress lines go to standard error, which the spawner points at
// "<UUID>.owner.log". It never restores a password or an unlocked context
// and never forces a close.

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/volumes/native/native_session_store.h"
#include "registry/hand_over_records.h"
#include "sector/native/native_tvc_lifecycle_lock.h"

namespace tessarine {

inline constexpr std::string_view kNativeOwnerInventoryUncertainLine =
    "Native inventory uncertain; retaining lifecycle ownership\n";
inline constexpr std::string_view kNativeOwnerRetirementPendingLine =
    "Lifecycle retirement remains pending; normal unmount will retry\n";
inline constexpr std::string_view kNativeOwnerRetiredLine =
    "Lifecycle graph retired without password/context restoration\n";

// A line repeated from the previous pass is written again only once every
// this many passes, so that an owner that never gives up keeps its log small.
inline constexpr int kNativeOwnerRepeatedLinePasses = 100;

struct NativeLifecycleOwnerSteps {
    // Blocking members, run on the pool one at a time. Live defaults are the
    // owner protocol's, the session store's and the lock's.
    std::function<StorageURL(Uuid, SectorProbeWorkerIdentity)> recordURL;
    std::function<std::vector<uint8_t>()> handshake;
    std::function<bool(StorageURL, Uuid)> recordShowsClosed;
    std::function<bool(SectorProbeWorkerIdentity)> hasExited;
    std::function<std::shared_ptr<NativeTVCLifecycleLock>(StorageURL recordURL, Uuid)> acquireLock;
    std::function<void(std::shared_ptr<NativeTVCLifecycleLock>)> releaseLock;
    std::function<NativeSessionSnapshot(StorageURL, Uuid)> readRecord;
    // Standard error; live default writes the whole text to descriptor 2.
    std::function<void(std::string_view)> writeError;

    // Main-actor members; all three must be given. `sleep` is the volume
    // manager's; `inventory` answers whether the graph is still in use
    // (retireNativeLifecycle); `close` closes a session rebuilt from the
    // record with the owner's hooks, without force.
    std::function<QCoro::Task<void>(std::chrono::nanoseconds)> sleep;
    std::function<QCoro::Task<bool>(NativeSessionSnapshot)> inventory;
    std::function<QCoro::Task<void>(NativeSessionSnapshot, StorageURL recordURL)> close;

    // The localReader edition retires only read-only registrations.
    bool readOnlyMountsOnly = true;

    // Fills every member left empty that has a live default, and the edition
    // gate from this executable's edition.
    void fillDefaults();
};

// Returns when the session needs nothing more or has been retired; throws
// ESTALE for a parent that is not the identity's, EROFS for a record the
// edition may not retire, and the error of any step that ends the owner.
// Every lock taken is released before it returns or throws.
QCoro::Task<void> runNativeLifecycleOwner(NativeLifecycleOwnerSteps steps, Uuid requestID,
                                          SectorProbeWorkerIdentity parent);

// "Native lifecycle owner stopped: domain=<domain> code=<code>; no force\n"
// for the error the owner ended with.
std::string nativeLifecycleOwnerStopLine(const std::exception_ptr& error);

}  // namespace tessarine
