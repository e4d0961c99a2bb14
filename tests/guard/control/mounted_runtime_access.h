#pragma once

#include <cstddef>

#include "guard/runtime/mounted_runtime.h"

namespace tessarine {

// What a runtime still holds, read on its worker as the runtime reads it.
struct StorageGuardMountedRuntimeAccess {
    static size_t operationCaptureCount(StorageGuardMountedRuntime& runtime) {
        size_t count = 0;
        runtime.worker_.sync([&] { count = runtime.operations_.captureCount(); });
        return count;
    }
};

}  // namespace tessarine
