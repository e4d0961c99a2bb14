/*
 * Keeps one endpoint and a shared clock for the status, exchange and clock calls of a
 * StorageGuardMountTransport; the shared pointer keeps the clock alive while the transport holds
 * it.
 */
#pragma once

#include <memory>

#include "app/protection/storage_guard_mount_preparation.h"

namespace tessarine {

// The service at `endpoint`, waits on `clock`.
class SocketGuardMountTransport final : public StorageGuardMountTransport {
public:
    SocketGuardMountTransport(StorageGuardClientEndpoint endpoint, std::shared_ptr<Clock> clock);

    QCoro::Task<StorageGuardStatus> status() override;
    QCoro::Task<std::vector<uint8_t>> exchange(ControlRequest request) override;
    Clock& clock() override;

private:
    StorageGuardClientEndpoint endpoint_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace tessarine
