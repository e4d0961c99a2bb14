/*
 * Serves sector reads and writes from an image file through pread and pwrite, returning 0 or an
 * errno value. A failed open leaves the sector count at 0, so requests for sectors are refused.
 */
#include "tests/engine/fsdrivers/ntfs/image_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ntfs_test {

ImageVolume::ImageVolume(const std::string& path, bool readOnlyMount) {
    fd_ = ::open(path.c_str(), readOnlyMount ? O_RDONLY : O_RDWR);
    struct stat st {};
    // A trailing partial sector is dropped: 1000 bytes give one sector.
    if (fd_ >= 0 && fstat(fd_, &st) == 0) sectorCount_ = static_cast<uint64_t>(st.st_size) / kSectorSize;
    readOnly = readOnlyMount ? 1 : 0;
}

ImageVolume::~ImageVolume() {
    if (fd_ >= 0) ::close(fd_);
}

int ImageVolume::readSectors(uint64_t startSector, void* buffer, uint64_t count) {
    if (startSector + count > sectorCount_) return EIO;
    // The failing range is half open. With 10 and 20, reading sectors 8 to 10 fails, while a read
    // starting at 20 succeeds.
    if (startSector + count > failReadsFrom && startSector < failReadsTo) return EIO;
    const size_t length = count * kSectorSize;
    if (pread(fd_, buffer, length, static_cast<off_t>(startSector * kSectorSize)) != static_cast<ssize_t>(length)) {
        return EIO;
    }
    sectorReads += count;
    return 0;
}

int ImageVolume::writeSectors(uint64_t startSector, const void* buffer, uint64_t count) {
    if (startSector + count > sectorCount_) return EIO;
    const size_t length = count * kSectorSize;
    if (pwrite(fd_, buffer, length, static_cast<off_t>(startSector * kSectorSize)) != static_cast<ssize_t>(length)) {
        // A short write may leave errno at 0, which would look like success.
        return errno ? errno : EIO;
    }
    return 0;
}

int ImageVolume::flush() { return fsync(fd_) == 0 ? 0 : errno; }

}  // namespace ntfs_test
