// A source the engine reads must be a regular file (or, for a target folder, a
// directory) on a local volume that is not itself served from a disk image,
// nor the file of a loop device attached writable, and a descriptor to be read
// must be open for reading only.

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

#include "engine/interface/c/tvm_tvc.h"
#include "platform/files/loop_devices.h"
#include "platform/files/volume_facts.h"

using namespace tessarine;

namespace {

enum class Expected { regularFile, directory };

int vettingError() { return errno != 0 ? errno : EIO; }

int vetLocalSource(int fd, Expected expected) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return vettingError();
    bool network = false;
    if (int error = descriptorOnNetworkVolume(fd, network)) return error;
    if (expected == Expected::regularFile && !S_ISREG(status.st_mode)) return ENOTSUP;
    if (expected == Expected::directory && !S_ISDIR(status.st_mode)) return ENOTDIR;
    if (network) return EACCES;
    try {
        // A volume whose device cannot be traced is refused like a disk image.
        auto onLoop = volumeRestsOnLoop(status.st_dev);
        if (!onLoop || *onLoop) return ENOTSUP;
        // The file of a loop device attached writable may change beneath the
        // engine. One attached read-only is a transport image: the sector-probe
        // hand-over reads the container through it and through this descriptor.
        if (S_ISREG(status.st_mode) && fileBacksLoopDevice(status.st_dev, status.st_ino, true)) return ENOTSUP;
    } catch (...) {
        return ENOMEM;
    }
    return 0;
}

}  // namespace

int tvm_storage_require_local_descriptor(int fd) { return vetLocalSource(fd, Expected::regularFile); }

int tvm_storage_require_local_directory(int fd) { return vetLocalSource(fd, Expected::directory); }

int tvm_storage_require_read_descriptor(int fd) {
    if (int error = tvm_storage_require_local_descriptor(fd)) return error;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return vettingError();
    return (flags & O_ACCMODE) == O_RDONLY ? 0 : EROFS;
}
