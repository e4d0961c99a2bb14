/*
 * Interrupts a multi-chunk copy once, by a thrown EIO or by cancelling its control, and keeps a
 * record that checkpoint fills under its own lock and the two record methods fill under the
 * caller's.
 */
#include "engine/creation/storage_creation_copy_injection.h"

#include <cerrno>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "engine/session/storage_creation_control.h"

namespace tessarine {

void StorageCreationCopyInjection::checkpoint(uint64_t bytes, uint64_t total, StorageCreationControl* control) {
    {
        std::lock_guard guard(lock_);
        // With 1 MiB chunks a 3 MiB copy is interrupted at 1 MiB, while a 1 MiB copy reports bytes
        // equal to total and runs through.
        if (value_.injected || bytes == 0 || bytes >= total) return;
        value_.injected = true;
        value_.bytes = bytes;
        value_.total = total;
    }
    // The guard's scope has ended, so a handler that catches this can take lock() to record the
    // origin.
    if (mode_ == ExFATCopyDiagnosticMode::error) throw PlatformError::posix(EIO);
    // Ignored by the control once publication has started; the copy sees it
    // before its next chunk.
    if (control) control->cancel();
}

void StorageCreationCopyInjection::recordOrigin(const std::exception_ptr& error) {
    if (value_.origin) return;
    if (isCancellation(error)) {
        value_.origin = "cancelled";
    } else if (auto code = posixCodeOf(error)) {
        value_.origin = "posix";
        value_.originCode = code;
    } else {
        value_.origin = "other";
    }
}

void StorageCreationCopyInjection::recordCleanup(const std::exception_ptr& error) {
    value_.cleanupAttempted = true;
    value_.cleanupSucceeded = !error;
    value_.cleanupCode = error ? posixCodeOf(error) : std::nullopt;
}

}  // namespace tessarine
