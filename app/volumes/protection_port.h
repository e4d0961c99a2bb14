#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <string>

#include "guard/protocol/control_records.h"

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
};

}  // namespace tessarine
