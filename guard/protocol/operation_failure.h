#pragma once

namespace tessarine {

// Why a managed file operation cannot go ahead; shared by the service's
// capture and the application. The service raises only invalidSelection,
// changed, unavailable and crossVolume.
enum class StorageGuardOperationFailure {
    invalidSelection,
    changed,
    unavailable,
    unmountRequired,
    unsupported,
    notConsumed,
    crossVolume,
};

}  // namespace tessarine
