#include "app/protection/storage_guard_failure_codes.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "app/protection/storage_guard_client.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "guard/protocol/operation_failure.h"

namespace tessarine {
namespace {

constexpr int kMaximumErrorObjects = 4;

uint8_t operationFailureClass(StorageGuardOperationFailure failure) {
    switch (failure) {
        case StorageGuardOperationFailure::invalidSelection:
            return 7;
        case StorageGuardOperationFailure::changed:
            return 8;
        case StorageGuardOperationFailure::unavailable:
            return 10;
        case StorageGuardOperationFailure::unmountRequired:
            return 0;
        case StorageGuardOperationFailure::unsupported:
            return 6;
        case StorageGuardOperationFailure::notConsumed:
            return 11;
        case StorageGuardOperationFailure::crossVolume:
            return 1;
    }
    return 11;
}

uint8_t clientFailureClass(StorageGuardClientFailure failure) {
    switch (failure) {
        case StorageGuardClientFailure::authorizationDenied:
            return 9;
        case StorageGuardClientFailure::conflict:
            return 8;
        case StorageGuardClientFailure::unavailable:
        case StorageGuardClientFailure::invalidReply:
        case StorageGuardClientFailure::timedOut:
            return 10;
    }
    return 10;
}

std::optional<uint8_t> posixClass(int code) {
    switch (code) {
        case EPERM:
        case EACCES:
            return 2;
        case ENOENT:
        case ESTALE:
            return 8;
        case EEXIST:
            return 4;
        case EXDEV:
            return 1;
        case EROFS:
            return 3;
        case ENOTSUP:
        case ENOSYS:
            return 5;
        default:
            return std::nullopt;
    }
}

// The application's own file errors keep the framework's codes.
std::optional<uint8_t> cocoaClass(int code) {
    switch (code) {
        case 4:    // no such file
        case 260:  // read: no such file
            return 8;
        case 257:  // read: no permission
        case 513:  // write: no permission
            return 2;
        case 516:  // write: file exists
            return 4;
        case 642:  // write: volume read-only
            return 3;
        default:
            return std::nullopt;
    }
}

// A platform error object's class by its chain of underlying errors, the
// error and at most three nested ones.
uint8_t platformErrorClass(const Error& error) {
    const Error* current = &error;
    for (int examined = 0; current && examined < kMaximumErrorObjects; ++examined) {
        const std::string domain = current->errorDomain();
        std::optional<uint8_t> found;
        if (domain == kPOSIXErrorDomain) found = posixClass(current->errorCode());
        if (domain == kCocoaErrorDomain) found = cocoaClass(current->errorCode());
        if (found) return *found;
        const auto* platform = dynamic_cast<const PlatformError*>(current);
        current = platform ? platform->underlying().get() : nullptr;
    }
    return 11;
}

// A system error of the POSIX numbers counts as the platform's POSIX error.
std::optional<PlatformError> posixSystemError(const std::system_error& error) {
    const auto& category = error.code().category();
    if (category != std::generic_category() && category != std::system_category()) return std::nullopt;
    return PlatformError(kPOSIXErrorDomain, error.code().value());
}

}  // namespace

uint8_t storageGuardExitCode(const std::exception_ptr& error) {
    if (!error) return 11;
    try {
        std::rethrow_exception(error);
    } catch (StorageGuardOperationFailure failure) {
        return operationFailureClass(failure);
    } catch (StorageGuardClientFailure failure) {
        return clientFailureClass(failure);
    } catch (const Error& platform) {
        return platformErrorClass(platform);
    } catch (const std::system_error& system) {
        const auto posix = posixSystemError(system);
        return posix ? platformErrorClass(*posix) : 11;
    } catch (...) {
    }
    return 11;
}

StorageGuardFailureCode storageGuardFailureCode(const std::exception_ptr& error) {
    auto byDomain = [](const std::string& domain, int code) -> StorageGuardFailureCode {
        if (domain == kCocoaErrorDomain || domain == kPOSIXErrorDomain || domain == "NSOSStatusErrorDomain")
            return {domain, code};
        return {"other", 0};
    };
    if (!error) return {"other", 0};
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return {"cancelled", 0};
    } catch (StorageGuardOperationFailure failure) {
        return {std::string("operation_") + caseName(failure), 0};
    } catch (StorageGuardClientFailure failure) {
        return {std::string("client_") + caseName(failure), 0};
    } catch (const Error& platform) {
        return byDomain(platform.errorDomain(), platform.errorCode());
    } catch (const std::system_error& system) {
        if (const auto posix = posixSystemError(system)) return byDomain(posix->errorDomain(), posix->errorCode());
    } catch (...) {
    }
    return {"other", 0};
}

}  // namespace tessarine
