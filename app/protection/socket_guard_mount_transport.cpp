/*
 * Passes the mount side's status and control requests on to the asynchronous client helpers for
 * one stored endpoint.
 */
#include "app/protection/socket_guard_mount_transport.h"

#include <utility>

#include "app/protection/storage_guard_async.h"

namespace tessarine {

SocketGuardMountTransport::SocketGuardMountTransport(StorageGuardClientEndpoint endpoint, std::shared_ptr<Clock> clock)
    : endpoint_(std::move(endpoint)), clock_(std::move(clock)) {}

// The tasks take their own copy of the endpoint.
QCoro::Task<StorageGuardStatus> SocketGuardMountTransport::status() { return statusAsync(endpoint_); }

QCoro::Task<std::vector<uint8_t>> SocketGuardMountTransport::exchange(ControlRequest request) {
    return exchangeAsync(endpoint_, std::move(request));
}

// The shared pointer keeps the clock alive as long as this transport; it must not be null.
Clock& SocketGuardMountTransport::clock() { return *clock_; }

}  // namespace tessarine
