/*
 * Opens the container on fd as a writable sector disk, checks that the image has exactly the size
 * of the disk, writes it in and closes the disk. write() returns normally only if that close
 * succeeded too.
 */
#include "sector/tvc_sector_image_writer.h"

#include <cerrno>
#include <memory>

#include "base/errors/platform_error.h"
#include "sector/tvc_sector_disk.h"

namespace tessarine {
namespace {

void closeIgnoringErrors(TVCSectorDisk& disk) {
    try {
        disk.close();
    } catch (...) {
    }
}

}  // namespace

void TVCSectorImageWriter::write(int32_t fd, std::span<const uint8_t> password, std::span<const int32_t> keyFiles,
                                 const TVMTVCReadOnlyIO& image, const TVCSectorOpenCancellation* cancellation) const {
    std::shared_ptr<TVCSectorDisk> disk = TVCSectorDisk::open(fd, {password, keyFiles, {}}, false);
    try {
        if (disk->geometry().size != image.length) throw PlatformError::posix(EIO);
        disk->initializeEmptyFileSystem(image, cancellation);
        disk->close();
    } catch (...) {
        // Also runs when close() itself threw, so close() may be called twice. Its second error is
        // swallowed, because the caller must see the first one.
        closeIgnoringErrors(*disk);
        throw;
    }
}

}  // namespace tessarine
