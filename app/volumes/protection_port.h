#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <string>

#include "guard/protocol/control_records.h"
#include "guard/protocol/native_image_records.h"

namespace tessarine {

// The protection service's lease on a storage file: reserved before the
// storage is opened, activated once its mount is in the mount table,
// released when it goes. A reservation answers none when protection is off.
struct ProtectionPort {
    template <class T>
    using Task = QCoro::Task<T>;

    std::function<Task<std::optional<StorageGuardMountLease>>(std::string path)> guardReserve;
    std::function<Task<void>(StorageGuardMountLease lease, std::string mountPoint)> guardActivate;
    std::function<Task<void>(StorageGuardMountLease lease)> guardRelease;
    // For a process that may not attach and mount itself: the service
    // attaches the image open on `image` (a "disk.raw" of the user's own
    // service volume; the request carries a duplicate) and mounts its
    // volume for the user in a folder named after `name`; the reply may be a
    // refusal. The detach of such an attachment by its id.
    std::function<Task<StorageGuardNativeAttachReply>(int image, std::string name)> guardAttachNativeImage;
    std::function<Task<void>(Uuid attachment)> guardDetachNativeImage;
};

}  // namespace tessarine
