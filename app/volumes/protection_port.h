#pragma once

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

#include "guard/protocol/control_records.h"
#include "guard/protocol/native_image_records.h"

namespace tessarine {

// The protection service's lease on a storage file: reserved before the
// storage is opened, activated once its mount is in the mount table,
// released when it goes. A reservation answers none when protection is off.
class ProtectionPort {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~ProtectionPort() = default;

    virtual Task<std::optional<StorageGuardMountLease>> guardReserve(std::string path) = 0;
    virtual Task<void> guardActivate(StorageGuardMountLease lease, std::string mountPoint) = 0;
    virtual Task<void> guardRelease(StorageGuardMountLease lease) = 0;
    // For a process that may not attach and mount itself: the service
    // attaches the image open on `image` (a "disk.raw" of the user's own
    // service volume; the request carries a duplicate) and mounts its
    // volume for the user in a folder named after `name`; the reply may be a
    // refusal. The detach of such an attachment by its id.
    virtual Task<StorageGuardNativeAttachReply> guardAttachNativeImage(int image, std::string name) = 0;
    virtual Task<void> guardDetachNativeImage(Uuid attachment) = 0;
};

}  // namespace tessarine
