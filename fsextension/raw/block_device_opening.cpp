/*
 * Puts the edition check in front of the device open: outside the full edition a read-write
 * request becomes a read-only one, with no error from here.
 */
#include "fsextension/raw/block_device_opening.h"

#include "platform/edition/edition.h"

namespace tessarine::fsextension {

fskit::Result<std::shared_ptr<fskit::LinuxBlockDeviceResource>> openBlockDeviceResource(const std::string& path,
                                                                                        bool readWriteWanted) {
    return fskit::LinuxBlockDeviceResource::open(path, readWriteWanted && buildEdition() == Edition::full);
}

}  // namespace tessarine::fsextension
