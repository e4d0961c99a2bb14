#pragma once

#include <memory>
#include <string>

#include "platform/fskit/block_resource.h"

namespace tessarine::fsextension {

// Opens a block device for the extension: read-write only when it is asked
// and the edition may change storages, else read-only (O_RDONLY).
fskit::Result<std::shared_ptr<fskit::LinuxBlockDeviceResource>> openBlockDeviceResource(const std::string& path,
                                                                                        bool readWriteWanted);

}  // namespace tessarine::fsextension
