/*
 * Binds an open file to a free loop device and gives back the device's path. Both entry points
 * only choose the flags and share one retry loop; they return 0 or an errno value.
 */
#include "platform/disks/loop_attachment.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

namespace tessarine {
namespace {

int configureFreeLoopDevice(int fileFd, const std::string& path, uint32_t flags, std::string& device, UniqueFd& opened,
                            const LoopConfigure& configure) {
    UniqueFd control{::open("/dev/loop-control", O_RDWR | O_CLOEXEC)};
    if (control.get() < 0) return errno;
    const bool readOnly = (flags & LO_FLAGS_READ_ONLY) != 0;
    // Another process can take the free device between the query and the configuration. That shows
    // as EBUSY, and a new number is asked for, up to 16 times; other errors end the search at
    // once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) return errno;
        const std::string name = "/dev/loop" + std::to_string(number);
        UniqueFd loop{::open(name.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC)};
        if (loop.get() < 0) return errno;
        // Zeroed, so offset and size limit are 0 and the device covers the whole file.
        loop_config configuration{};
        configuration.fd = uint32_t(fileFd);
        configuration.info.lo_flags = flags;
        // Leaves room for the terminating NUL that the zeroed field already holds; a longer path
        // is cut. The descriptor, not this name, selects the file.
        const size_t copied = std::min(path.size(), sizeof configuration.info.lo_file_name - 1);
        std::copy_n(path.data(), copied, configuration.info.lo_file_name);
        if (const int error = configure(loop.get(), configuration)) {
            if (error == EBUSY) continue;
            return error;
        }
        // Both outputs are set only on success.
        device = name;
        opened = std::move(loop);
        return 0;
    }
    return EBUSY;
}

}  // namespace

int attachLoopDevice(int fileFd, const std::string& path, bool readOnly, bool scanPartitions, std::string& device) {
    // Closed on return. The device stays attached, since LO_FLAGS_AUTOCLEAR is not set.
    UniqueFd opened;
    return configureFreeLoopDevice(fileFd, path,
                                   (scanPartitions ? LO_FLAGS_PARTSCAN : 0) | (readOnly ? LO_FLAGS_READ_ONLY : 0),
                                   device, opened, [](int loop, const loop_config& configuration) {
                                       return ::ioctl(loop, LOOP_CONFIGURE, &configuration) == 0 ? 0 : errno;
                                   });
}

// With autoclear the kernel detaches the device on its last close, so the caller must keep opened
// for as long as nothing else holds the device.
int attachClearingLoopDevice(int fileFd, const std::string& path, bool readOnly, std::string& device, UniqueFd& opened,
                             const LoopConfigure& configure) {
    return configureFreeLoopDevice(fileFd, path, LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0), device,
                                   opened, configure);
}

}  // namespace tessarine
