/*
 * Turns the cloud layer's errors into text for the user and tells which transport failures are
 * worth a retry. Each method only reads fields set at construction, choosing by kind or by code.
 */
#include "cloudcore/cloud_access_error.h"

namespace tessarine {

std::string CloudAccessError::description() const {
    switch (kind_) {
        case Kind::httpStatus:
            // The error tag is left out of the text: status 409 with "path/not_found" reads the
            // same as a plain 409.
            return "The cloud request failed with HTTP status " + std::to_string(status_) + ".";
        case Kind::invalidContentRange:
            return text_ ? "The cloud returned an invalid Content-Range header: " + *text_
                         : "The cloud returned an invalid Content-Range header.";
        case Kind::operationFailed:
            return text_.value_or("");
        case Kind::closed:
            return "The cloud connection is closed.";
        case Kind::notAuthenticated:
            return "The cloud account is not signed in.";
        case Kind::invalidTokenResponse:
            return "The cloud returned an invalid OAuth token response.";
        case Kind::invalidHTTPResponse:
            return "The cloud returned an invalid HTTP response.";
        case Kind::invalidRange:
            return "The requested cloud byte range is invalid.";
        case Kind::remoteObjectChanged:
            return "The cloud file changed after it was selected for mounting.";
        case Kind::noSuchItem:
            return "The cloud item no longer exists.";
        case Kind::filenameCollision:
            return "An item with that name already exists.";
        case Kind::permissionDenied:
            return "The cloud account does not permit this operation.";
    }
    // Reached only when kind_ holds none of the listed values, as the switch has no default.
    return "";
}

bool CloudTransportError::isTransient() const noexcept {
    switch (code_) {
        case kTimedOut:
        case kCannotFindHost:
        case kCannotConnectToHost:
        case kNetworkConnectionLost:
        case kDNSLookupFailed:
        case kNotConnectedToInternet:
            return true;
        default:
            return false;
    }
}

std::string CloudTransportError::description() const {
    return origin_.empty() ? reason_ : reason_ + " (" + origin_ + ")";
}

}  // namespace tessarine
