#pragma once

#include <memory>
#include <string>

#include "cloudcore/cloud_http_executing.h"
#include "cloudcore/cloud_service_settings.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "fsextension/cloud/cloud_read_only_backing.h"

namespace tessarine::fsextension {

// The key of a mount's blocks in the bootstrap cache: the mount ID, the
// provider's raw name, the account, the file and the revision (empty when
// absent) joined with "|", so that the load of a mount finds what its probe stored.
std::string cloudCacheIdentity(const CloudMountDescriptor& descriptor);

// The backing of a cloud mount: a reader of the descriptor's file over
// `http`, the mount's cache identity and its records in the shared keychain.
// A reader that cannot be made leaves the mount's failure record and is
// thrown on. `forMount`: loaded for mounting without the force option. Blocking.
std::shared_ptr<CloudReadOnlyBacking> makeCloudMountBacking(const CloudMountDescriptor& descriptor, bool forMount,
                                                            std::shared_ptr<CloudHTTPExecuting> http,
                                                            const CloudServiceSettings& settings);

}  // namespace tessarine::fsextension
