#include "platform/disks/loop_attachment.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "platform/files/unique_fd.h"

namespace tessarine {

int attachLoopDevice(int fileFd, const std::string& path, bool readOnly, bool scanPartitions, std::string& device) {
    UniqueFd control{::open("/dev/loop-control", O_RDWR | O_CLOEXEC)};
    if (control.get() < 0) return errno;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) return errno;
        const std::string name = "/dev/loop" + std::to_string(number);
        UniqueFd loop{::open(name.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC)};
        if (loop.get() < 0) return errno;
        loop_config configuration{};
        configuration.fd = uint32_t(fileFd);
        configuration.info.lo_flags = (scanPartitions ? LO_FLAGS_PARTSCAN : 0) | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        const size_t copied = std::min(path.size(), sizeof configuration.info.lo_file_name - 1);
        std::copy_n(path.data(), copied, configuration.info.lo_file_name);
        if (::ioctl(loop.get(), LOOP_CONFIGURE, &configuration) != 0) {
            if (errno == EBUSY) continue;
            return errno;
        }
        device = name;
        return 0;
    }
    return EBUSY;
}

}  // namespace tessarine
