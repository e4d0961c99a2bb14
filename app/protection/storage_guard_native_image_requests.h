#pragma once

// The application's side of a user's own native image attached by the
// protection service: for a process that may not attach a loop device and
// mount itself, the service attaches the decrypted image a descriptor of the
// user's "disk.raw" carries and mounts its volume read-only for the user;
// the detach undoes both. Runs on the main actor.

#include <QCoro/QCoroTask>

#include <memory>
#include <string>

#include "app/protection/storage_guard_mount_preparation.h"
#include "guard/protocol/native_image_records.h"

namespace tessarine {

// The service's reply, refused or not (a refusal is no failure of the
// exchange). Throws a StorageGuardClientFailure when no reply naming the
// service's instance came.
QCoro::Task<StorageGuardNativeAttachReply> attachNativeImageThroughGuard(
    std::shared_ptr<StorageGuardMountTransport> transport, std::shared_ptr<const PassedDescriptor> image,
    std::string name);

// Done when the service holds no such attachment of this user any more
// (it detached it now, or earlier). Throws PlatformError EBUSY while its
// volume is busy, and the exchange's failures.
QCoro::Task<void> detachNativeImageThroughGuard(std::shared_ptr<StorageGuardMountTransport> transport, Uuid attachment);

}  // namespace tessarine
