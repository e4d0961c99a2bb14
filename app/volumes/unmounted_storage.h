#pragma once

#include <QCoro/QCoroTask>

#include <string>
#include <utility>

#include "app/volumes/volume_manager.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {

// Reserves the storage file at `url` for an operation that rewrites it:
// throws ContainerPasswordChangeError mounted when a mounted volume has the
// file, under its real path or under another name for the same file (a hard
// link, a bind mount: a mounted volume's file or a live source claim with
// the same device and inode); then the reservation's own errors
// (mountInProgress, mountLimitReached). Answers the reserved real path; the
// caller gives it back with endMounting. Main actor.
QCoro::Task<std::string> reserveUnmountedStorage(VolumeManager& manager, StorageURL url);

// Runs `operation` (a main-actor coroutine) while the storage file at `url`
// is reserved, so that no mount of it can start meanwhile; the reservation
// goes on every way out. Main actor.
template <class Operation>
auto withUnmountedStorage(VolumeManager& manager, StorageURL url, Operation operation) -> decltype(operation()) {
    struct Reservation {
        VolumeManager& manager;
        std::string path;
        ~Reservation() { manager.endMounting(path); }
    };
    std::string path = co_await reserveUnmountedStorage(manager, std::move(url));
    const Reservation held{manager, std::move(path)};
    co_return co_await operation();
}

}  // namespace tessarine
