#pragma once

#include <optional>
#include <string>

#include "base/values/uuid.h"
#include "engine/interface/policy/storage_url.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// What a look-up of a native session's raw service volume asks of the mount
// it finds.
struct RawServiceMountQuery {
    // The mount point the caller expects; none to search by request.
    std::optional<StorageURL> serviceURL;
    Uuid requestID;
    bool readOnly = true;
    // When given, the mount must have this file-system ID (mount ID) and source.
    std::optional<NativeTVCServiceIdentity> identity;
    std::optional<std::string> expectedSource;
    // When true, the mount point must be a directory of the calling user
    // with mode exactly 0700.
    bool privateMountPoint = false;
};

}  // namespace tessarine
