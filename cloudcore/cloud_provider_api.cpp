/*
 * Gives the clients one shared way to refuse an operation, with the same error each time.
 */
#include "cloudcore/cloud_provider_api.h"

#include "cloudcore/cloud_access_error.h"

namespace tessarine {

void throwCloudOperationUnavailable() {
    throw CloudAccessError::operationFailed("This cloud operation is not available.");
}

}  // namespace tessarine
