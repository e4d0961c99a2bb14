#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

#include "app/runtime/timed_wait.h"
#include "app/volumes/mount_host.h"
#include "app/volumes/native_route_port.h"
#include "app/volumes/protection_port.h"
#include "app/volumes/storage_file_port.h"
#include "app/volumes/user_port.h"
#include "app/volumes/volume_records_port.h"

namespace tessarine {

// Everything through which the volume manager reaches the outside world,
// grouped into ports by what they reach: the storage file, the lasting
// records, the mount host, the protection service, the native route and the
// user. The application builds each port with its live operations, tests with
// a fake of the ports they look at. Every asynchronous operation is awaited on
// the main actor; an operation that may fail throws. Arguments are taken by
// value: the operations are coroutines. (`VolumeManager::System`.)
struct VolumeManagerSystem {
    using Duration = std::chrono::nanoseconds;
    using Capabilities = std::vector<TVCKeyFileCapability>;
    template <class T>
    using Task = QCoro::Task<T>;

    std::shared_ptr<StorageFilePort> storageFile;
    std::shared_ptr<VolumeRecordsPort> records;
    std::shared_ptr<MountHost> host;
    std::shared_ptr<ProtectionPort> protection;
    std::shared_ptr<NativeRoutePort> native;
    std::shared_ptr<UserPort> user;
    // Every timed wait of the manager, so that tests run without real delays.
    std::shared_ptr<TimedWait> wait;
};

}  // namespace tessarine
