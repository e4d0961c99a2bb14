#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_operation_trace.h"
#include "guard/capture/operation_capture.h"
#include "guard/protocol/authorization_form.h"
#include "guard/protocol/control_records.h"

namespace tessarine {

// Set by the caller to stop an operation; read by every step.
using StorageGuardOperationCancel = std::shared_ptr<std::atomic<bool>>;

// What a finished operation gives: the path the file now has (none for a
// delete), or the error it ended with.
struct StorageGuardOperationOutcome {
    std::optional<std::string> path;
    std::exception_ptr error;
};

// One permitted delete, rename or move to the Trash of a closed storage, on
// its own connection: status, administrator right, challenge, permit for the
// capture and this process, the call itself relative to the capture's held
// directories, verification, and the receipt. A refused permit is inspected
// (`unmountRequired` for an open storage). Nothing is retried.
//
// Errors: StorageGuardOperationFailure, StorageGuardClientFailure, a POSIX
// PlatformError of the call (EEXIST for a destination that appeared just
// before it; ENOTSUP for a file system that cannot rename without
// replacing), CancellationError (cancelled after the permit, or the permit
// expired: no call is made, the receipt is still sent).
class StorageGuardOperationTransaction {
public:
    // The whole operation, the permit's reply, the inspection's reply.
    static constexpr std::chrono::seconds kOverallTimeout{180};
    // The service asks the administrator before it answers.
    static constexpr std::chrono::seconds kPermitTimeout = std::chrono::seconds(25) + kAdministratorAnswerTime;
    static constexpr std::chrono::seconds kInspectionTimeout{3};

    using Completion = std::function<void(StorageGuardOperationOutcome)>;
    // The completion runs once, on the transaction's queue, after its
    // connection is closed and its approval freed. The capture stays the caller's.
    static void start(const StorageGuardClientEndpoint& endpoint,
                      std::shared_ptr<const StorageGuardOperationCapture> capture,
                      std::shared_ptr<StorageGuardOperationTrace> trace, StorageGuardOperationCancel cancel,
                      Completion completion);
};

// The same, waited for on the calling thread: the resulting path, or throws.
std::optional<std::string> executeStorageGuardOperation(const StorageGuardClientEndpoint& endpoint,
                                                        std::shared_ptr<const StorageGuardOperationCapture> capture,
                                                        std::shared_ptr<StorageGuardOperationTrace> trace,
                                                        StorageGuardOperationCancel cancel = nullptr);

// A capture that pins the file a denial notice named, so that the operation
// started from the notice acts only on that very file: a delete capture of
// its path whose source equals the notice's node in all four fields.
// Throws StorageGuardOperationFailure::changed for a source that is not well
// formed or another file; the capture's own failures (its failure, or a
// POSIX PlatformError) pass through.
std::shared_ptr<const StorageGuardOperationCapture> captureDeniedSource(const StorageGuardDeniedSource& source);

// The capture of `spec` (its action and paths), or throws as above.
std::shared_ptr<const StorageGuardOperationCapture> captureStorageGuardOperation(const StorageGuardOperationSpec& spec);

}  // namespace tessarine
