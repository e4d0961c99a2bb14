#pragma once

// The protection client's exchanges as coroutines of the main actor. Each
// runs its transaction on the transaction's own queue; the awaiting coroutine
// resumes on its own thread's event loop (the main actor's), never on the
// transaction's queue. A failure is thrown as the StorageGuardClientFailure
// value itself.
//
// Consumers include Qt and QCoro headers through this one: they link
// Qt6::Core and QCoro6::Core themselves (the library keeps them private so
// that the protection service's tests stay free of Qt's compile flags).

#include <QCoro/QCoroTask>

#include <cstdint>
#include <vector>

#include "app/protection/storage_guard_client.h"

namespace tessarine {

// One status fetch on a fresh connection (first-reply time-out of the endpoint).
QCoro::Task<StorageGuardStatus> statusAsync(StorageGuardClientEndpoint endpoint);

// The machine-wide preference changed to `enabled` (status, administrator
// approval, challenge, change): the status the service saved it with.
QCoro::Task<StorageGuardStatus> changeAsync(StorageGuardClientEndpoint endpoint, bool enabled);

// One request after a status on a fresh connection; the reply's bytes, which
// name the instance of that status and are at most 8192 bytes.
QCoro::Task<std::vector<uint8_t>> exchangeAsync(StorageGuardClientEndpoint endpoint, ControlRequest request);

}  // namespace tessarine
