#pragma once

#include "engine/creation/container_image_writer.h"

namespace tessarine {

// The formatted creation's writer: the image goes in through a writable sector disk.
class TVCSectorImageWriter final : public ContainerImageWriter {
public:
    void write(int32_t fd, std::span<const uint8_t> password, std::span<const int32_t> keyFiles,
               const TVMTVCReadOnlyIO& image, const TVCSectorOpenCancellation* cancellation) const override;
};

}  // namespace tessarine
