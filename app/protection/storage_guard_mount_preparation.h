#pragma once

// The application's side of a mount lease: wait until the protection
// service's index of storages is ready, reserve the storage file before it is
// mounted, then activate the lease with the mount point or release it. Runs
// on the main actor; see storage_guard_async.h about the Qt headers.

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "app/runtime/clock.h"
#include "guard/protocol/control_records.h"
#include "guard/protocol/native_image_records.h"

namespace tessarine {

inline constexpr const char* kGuardMountPreparationSubsystem = "com.ombrix.tessarinemount";
inline constexpr const char* kGuardMountPreparationCategory = "guard-mount-preparation";

// What the preparation talks through: the status fetch, the one-shot
// exchange (both throw a StorageGuardClientFailure) and the clock of the wait.
// A task it answers holds none of it: the transport may go first.
class StorageGuardMountTransport {
public:
    virtual ~StorageGuardMountTransport() = default;

    virtual QCoro::Task<StorageGuardStatus> status() = 0;
    virtual QCoro::Task<std::vector<uint8_t>> exchange(ControlRequest request) = 0;
    virtual Clock& clock() = 0;
};

// The reservation of one storage file before it is mounted.
struct StorageGuardMountPreparation {
    static constexpr std::chrono::nanoseconds kIndexDeadline = std::chrono::seconds(5);
    static constexpr std::chrono::nanoseconds kLongestSleep = std::chrono::milliseconds(100);

    // The storage is opened only for reading: the lease must protect readers.
    bool readOnlySource = false;
    std::shared_ptr<StorageGuardMountTransport> transport;

    // The granted lease. Throws a StorageGuardClientFailure, or
    // CancellationError when `stop` is requested before the reservation is sent.
    QCoro::Task<StorageGuardMountLease> run(std::string path, std::stop_token stop = {}) const;
    // The first ready status; polls while the index is being prepared, until
    // `deadline` after the start (measured on the transport's clock).
    QCoro::Task<StorageGuardStatus> awaitDirectoryIndex(std::chrono::nanoseconds deadline,
                                                        std::stop_token stop = {}) const;
};

// Activation (with the mount point) or release (without) of a granted lease.
struct StorageGuardMountUpdate {
    StorageGuardMountRequest::Action action = StorageGuardMountRequest::Action::release;
    std::optional<std::string> mountPoint;
    std::shared_ptr<StorageGuardMountTransport> transport;

    // Throws invalidReply for a refused or mismatched reply, and the
    // exchange's own failures.
    QCoro::Task<void> run(StorageGuardMountLease lease) const;
};

// The volume manager's guard operations, as its system record holds them:
// the lease, and the native image a process without root has the service
// attach (storage_guard_native_image_requests.h).
class StorageGuardVolumeOperations {
public:
    virtual ~StorageGuardVolumeOperations() = default;

    virtual QCoro::Task<std::optional<StorageGuardMountLease>> guardReserve(std::string path) = 0;
    virtual QCoro::Task<void> guardActivate(StorageGuardMountLease lease, std::string mountPoint) = 0;
    virtual QCoro::Task<void> guardRelease(StorageGuardMountLease lease) = 0;
    // `image` is an open "disk.raw"; the request carries a duplicate of it.
    virtual QCoro::Task<StorageGuardNativeAttachReply> guardAttachNativeImage(int image, std::string name) = 0;
    virtual QCoro::Task<void> guardDetachNativeImage(Uuid attachment) = 0;
};

}  // namespace tessarine
