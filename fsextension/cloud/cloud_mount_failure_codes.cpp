/*
 * Reduces any exception to one of the few codes a mount failure record can hold, with the general
 * provider code for everything that has no closer match.
 */
#include "fsextension/cloud/cloud_mount_failure_codes.h"

#include "cloudcore/cloud_access_error.h"

namespace tessarine {

CloudMountFailureCode cloudMountFailureCode(const std::exception_ptr& error) {
    using Kind = CloudAccessError::Kind;
    // An exception_ptr cannot be inspected directly, so it is rethrown here to let the catch
    // clauses pick out its type.
    try {
        std::rethrow_exception(error);
    } catch (const CloudAccessError& cloud) {
        switch (cloud.kind()) {
            case Kind::closed:
                return CloudMountFailureCode::cancelled;
            case Kind::notAuthenticated:
            case Kind::invalidTokenResponse:
                return CloudMountFailureCode::notAuthenticated;
            case Kind::invalidRange:
            case Kind::invalidContentRange:
                return CloudMountFailureCode::invalidRange;
            case Kind::remoteObjectChanged:
                return CloudMountFailureCode::remoteObjectChanged;
            case Kind::httpStatus:
            case Kind::operationFailed:
            case Kind::invalidHTTPResponse:
            case Kind::noSuchItem:
            case Kind::filenameCollision:
            case Kind::permissionDenied:
                return CloudMountFailureCode::provider;
        }
    } catch (...) {
    }
    // Reached by exceptions other than CloudAccessError, and by a kind the switch has no case for,
    // since it has no default.
    return CloudMountFailureCode::provider;
}

}  // namespace tessarine
