/*
 * Connects the lifecycle owner's abstract steps to the real functions and to the volume manager.
 * The record, lock and process checks are blocking calls that return their result directly, while
 * the sleep, the inventory and the close hand back a task for the owner to await. Those tasks work
 * on objects held or referenced here, so this object and the manager must stay alive until they
 * finish.
 */
#include "app/volumes/native/route/native_lifecycle_owner_steps.h"

#include <unistd.h>

#include <utility>

#include "app/records/claimant_retirement.h"
#include "app/volumes/native/native_lifecycle_owner_protocol.h"
#include "app/volumes/native/native_lifecycle_owner_spawn.h"
#include "app/volumes/native/route/native_lifecycle_owner_close.h"
#include "app/volumes/volume_manager.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/files/write_all.h"

namespace tessarine {

LiveNativeLifecycleOwnerSteps::LiveNativeLifecycleOwnerSteps(
    VolumeManager& manager, std::shared_ptr<NativeSessionOperations> operations,
    std::unique_ptr<NativeLifecycleInventoryOperations> inventory)
    : manager_(manager), operations_(std::move(operations)), inventory_(std::move(inventory)) {}

StorageURL LiveNativeLifecycleOwnerSteps::recordURL(Uuid requestID, SectorProbeWorkerIdentity parent) {
    return nativeLifecycleOwnerRecordURL(requestID, parent);
}

std::vector<uint8_t> LiveNativeLifecycleOwnerSteps::handshake() { return nativeLifecycleOwnerHandshake(); }

bool LiveNativeLifecycleOwnerSteps::recordShowsClosed(StorageURL recordURL, Uuid requestID) {
    return nativeSessionRecordShowsClosed(recordURL, requestID);
}

// The qualified name is needed: inside the class a bare hasExited finds this member first and
// would call itself without end.
bool LiveNativeLifecycleOwnerSteps::hasExited(SectorProbeWorkerIdentity parent) { return tessarine::hasExited(parent); }

std::shared_ptr<NativeTVCLifecycleLock> LiveNativeLifecycleOwnerSteps::acquireLock(StorageURL recordURL,
                                                                                   Uuid requestID) {
    return acquireNativeLifecycleLock(recordURL, requestID);
}

// Releases the lock at once instead of waiting for the last shared pointer to go, so other holders
// then have a released lock. The pointer must not be null.
void LiveNativeLifecycleOwnerSteps::releaseLock(std::shared_ptr<NativeTVCLifecycleLock> lock) { lock->release(); }

NativeSessionSnapshot LiveNativeLifecycleOwnerSteps::readRecord(StorageURL recordURL, Uuid requestID) {
    return readNativeSessionRecord(recordURL, requestID);
}

// Writes straight to the descriptor with an explicit length, as a string_view need not end in a
// zero byte.
void LiveNativeLifecycleOwnerSteps::writeError(std::string_view text) {
    writeAll(STDERR_FILENO, text.data(), text.size());
}

QCoro::Task<void> LiveNativeLifecycleOwnerSteps::sleep(std::chrono::nanoseconds duration) {
    return manager_.system().wait->sleep(duration);
}

// The host and the inventory are passed by reference and ownership stays here; only the record
// moves into the call.
QCoro::Task<bool> LiveNativeLifecycleOwnerSteps::inventory(NativeSessionSnapshot record) {
    return retireNativeLifecycle(*manager_.system().host, *inventory_, std::move(record));
}

// The operations are copied, not moved, so this object keeps its share after the close.
QCoro::Task<void> LiveNativeLifecycleOwnerSteps::close(NativeSessionSnapshot record, StorageURL recordURL) {
    return closeNativeSessionFromRecord(manager_, operations_, std::move(record), std::move(recordURL));
}

bool LiveNativeLifecycleOwnerSteps::readOnlyMountsOnly() const { return StorageBuildPolicy::readOnlyMountsOnly(); }

}  // namespace tessarine
