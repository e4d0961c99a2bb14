#pragma once

#include <optional>
#include <string>

#include "app/protection/storage_guard_file_calls.h"
#include "app/protection/storage_guard_operation_trace.h"
#include "guard/capture/operation_capture.h"

namespace tessarine {

// The permitted call itself, naming entries relative to the capture's held
// folders, then its verification: the source name has left the held source
// folder and the resulting path is the captured file. Returns that path
// (none for a delete). Refused for a process running as root, which the
// permit does not name (`unavailable`), and for a capture no longer current
// (`changed`), before anything changes. Throws StorageGuardOperationFailure
// or the call's POSIX PlatformError.
std::optional<std::string> performStorageGuardOperationCall(const StorageGuardOperationCapture& capture,
                                                            StorageGuardOperationTrace& trace,
                                                            const StorageGuardFileCalls& calls = {});

}  // namespace tessarine
