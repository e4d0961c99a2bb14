/*
 * Puts a null check in front of the guard operations: with a guard, each call is forwarded and its
 * task returned as it is; without one, the caller gets a task that fails. Both cases therefore
 * report through the awaited task, and callers need no separate test for a missing guard.
 */
#include "app/volumes/system/live_protection_port.h"

#include "app/protection/storage_guard_client.h"

namespace tessarine {
namespace {

// The unreachable co_return is what makes this a coroutine. Without it the throw would leave the
// call itself, before there is a task to await.
template <class T>
QCoro::Task<T> guardUnavailable() {
    throw StorageGuardClientFailure::unavailable;
    co_return T{};
}
// A void task has no T{} to return, hence the specialization.
template <>
QCoro::Task<void> guardUnavailable<void>() {
    throw StorageGuardClientFailure::unavailable;
    co_return;
}

}  // namespace

LiveProtectionPort::LiveProtectionPort(LiveGuardOperations guard) : guard_(std::move(guard)) {}

QCoro::Task<std::optional<StorageGuardMountLease>> LiveProtectionPort::guardReserve(std::string path) {
    if (!guard_) return guardUnavailable<std::optional<StorageGuardMountLease>>();
    return guard_->guardReserve(std::move(path));
}

QCoro::Task<void> LiveProtectionPort::guardActivate(StorageGuardMountLease lease, std::string mountPoint) {
    if (!guard_) return guardUnavailable<void>();
    return guard_->guardActivate(std::move(lease), std::move(mountPoint));
}

QCoro::Task<void> LiveProtectionPort::guardRelease(StorageGuardMountLease lease) {
    if (!guard_) return guardUnavailable<void>();
    return guard_->guardRelease(std::move(lease));
}

QCoro::Task<StorageGuardNativeAttachReply> LiveProtectionPort::guardAttachNativeImage(int image, std::string name) {
    if (!guard_) return guardUnavailable<StorageGuardNativeAttachReply>();
    return guard_->guardAttachNativeImage(image, std::move(name));
}

QCoro::Task<void> LiveProtectionPort::guardDetachNativeImage(Uuid attachment) {
    if (!guard_) return guardUnavailable<void>();
    return guard_->guardDetachNativeImage(attachment);
}

}  // namespace tessarine
