#pragma once

// The notice fetch and acknowledgement and the inspection of a file
// operation, each one data exchange on a fresh connection, as coroutines of
// the main actor (see storage_guard_async.h for the threads and for linking
// Qt). A client failure is thrown as the StorageGuardClientFailure value.

#include <QCoro/QCoroTask>

#include <vector>

#include "app/protection/storage_guard_client.h"
#include "base/values/uuid.h"
#include "guard/protocol/control_records.h"
#include "guard/protocol/operation_failure.h"
#include "guard/protocol/operation_records.h"

namespace tessarine {

// The caller's pending notices, not consumed by reading them.
struct StorageGuardDenialNoticeDelivery {
    static QCoro::Task<StorageGuardNoticeBatch> run(StorageGuardClientEndpoint endpoint);
};

// Removes the shown notices `ids` of the service instance `instance`. No ids:
// nothing is asked. More than 8, or one twice: `invalidReply` before any
// connection. A refusal or a reply of another instance is `invalidReply`.
struct StorageGuardNoticeAcknowledgementDelivery {
    static constexpr size_t kMaximumIdentifiers = 8;
    static QCoro::Task<> run(StorageGuardClientEndpoint endpoint, Uuid instance, std::vector<Uuid> ids);
};

// Whether the service would allow `spec`: returns when it would; otherwise
// throws StorageGuardOperationFailure (`unavailable` when the service cannot
// guard file operations now, `unmountRequired` when the operation touches an open
// storage, `changed` for another refusal) or a client failure.
struct StorageGuardFileOperationInspection {
    static QCoro::Task<> run(StorageGuardClientEndpoint endpoint, StorageGuardOperationSpec spec);
};

}  // namespace tessarine
