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
#include <memory>
#include <string>
#include <string_view>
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

class NativeLifecycleOwnerSteps {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~NativeLifecycleOwnerSteps() = default;

    // Blocking members, run on the pool one at a time. The live ones are the
    // owner protocol's, the session store's and the lock's.
    virtual StorageURL recordURL(Uuid requestID, SectorProbeWorkerIdentity parent) = 0;
    virtual std::vector<uint8_t> handshake() = 0;
    virtual bool recordShowsClosed(StorageURL recordURL, Uuid requestID) = 0;
    virtual bool hasExited(SectorProbeWorkerIdentity parent) = 0;
    virtual std::shared_ptr<NativeTVCLifecycleLock> acquireLock(StorageURL recordURL, Uuid requestID) = 0;
    virtual void releaseLock(std::shared_ptr<NativeTVCLifecycleLock> lock) = 0;
    virtual NativeSessionSnapshot readRecord(StorageURL recordURL, Uuid requestID) = 0;
    // Standard error; the live one writes the whole text to descriptor 2.
    virtual void writeError(std::string_view text) = 0;

    // Main-actor members. `sleep` is the volume manager's; `inventory`
    // answers whether the graph is still in use (retireNativeLifecycle);
    // `close` closes a session rebuilt from the record with the owner's
    // hooks, without force.
    virtual Task<void> sleep(std::chrono::nanoseconds duration) = 0;
    virtual Task<bool> inventory(NativeSessionSnapshot record) = 0;
    virtual Task<void> close(NativeSessionSnapshot record, StorageURL recordURL) = 0;

    // The localReader edition retires only read-only registrations.
    virtual bool readOnlyMountsOnly() const = 0;
};

// Returns when the session needs nothing more or has been retired; throws
// ESTALE for a parent that is not the identity's, EROFS for a record the
// edition may not retire, and the error of any step that ends the owner.
// Every lock taken is released before it returns or throws.
// The steps must outlive the task.
QCoro::Task<void> runNativeLifecycleOwner(NativeLifecycleOwnerSteps& steps, Uuid requestID,
                                          SectorProbeWorkerIdentity parent);

// "Native lifecycle owner stopped: domain=<domain> code=<code>; no force\n"
// for the error the owner ended with.
std::string nativeLifecycleOwnerStopLine(const std::exception_ptr& error);

}  // namespace tessarine
