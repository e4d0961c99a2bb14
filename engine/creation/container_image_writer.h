#pragma once

#include <cstdint>
#include <span>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine {

class TVCSectorOpenCancellation;

// Writes a formatter's image into the data area of a new container. The
// formatted creation declares it and its caller passes the sector disk's
// writer in, so that the engine links nothing of the layers above it.
class ContainerImageWriter {
public:
    virtual ~ContainerImageWriter() = default;
    // Opens the container behind `fd` for writing with the password and key
    // files, copies `image` into its data area (EIO when their sizes differ)
    // and closes it. Failures are thrown; nothing stays open.
    virtual void write(int32_t fd, std::span<const uint8_t> password, std::span<const int32_t> keyFiles,
                       const TVMTVCReadOnlyIO& image, const TVCSectorOpenCancellation* cancellation) const = 0;
};

}  // namespace tessarine
