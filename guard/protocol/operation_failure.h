#pragma once

namespace tessarine {

// Why a managed file operation cannot go ahead; shared by the service's
// capture and the application, which throws it as the value itself. The
// service raises only invalidSelection, changed, unavailable and crossVolume.
enum class StorageGuardOperationFailure {
    invalidSelection,
    changed,
    unavailable,
    unmountRequired,
    unsupported,
    notConsumed,
    crossVolume,
};

constexpr const char* caseName(StorageGuardOperationFailure failure) noexcept {
    switch (failure) {
        case StorageGuardOperationFailure::invalidSelection:
            return "invalidSelection";
        case StorageGuardOperationFailure::changed:
            return "changed";
        case StorageGuardOperationFailure::unavailable:
            return "unavailable";
        case StorageGuardOperationFailure::unmountRequired:
            return "unmountRequired";
        case StorageGuardOperationFailure::unsupported:
            return "unsupported";
        case StorageGuardOperationFailure::notConsumed:
            return "notConsumed";
        case StorageGuardOperationFailure::crossVolume:
            return "crossVolume";
    }
    return "unavailable";
}

}  // namespace tessarine
