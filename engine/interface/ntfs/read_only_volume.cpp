/*
 * Serves sector reads from a callback source under fixed limits and refuses writes. Each read
 * passes the limits, then the source's verification, then the read itself, and the counters it
 * leaves behind feed both the next limit check and the inspection record. Refusals by a limit and
 * real read errors are kept apart.
 */
#include "engine/interface/ntfs/read_only_volume.h"

#include <cerrno>

namespace tessarine::ntfs {

ReadOnlyVolume::ReadOnlyVolume(const TVMTVCReadOnlyIO& source, std::chrono::steady_clock::time_point deadline)
    : source_(source), deadline_(deadline) {
    readOnly = 1;
}

bool ReadOnlyVolume::refusedByLimit(uint64_t startSector, uint64_t count) const {
    const uint64_t sectors = source_.length / 512;
    // The start is tested first so that the subtraction cannot wrap. Capping the count also keeps
    // count * 512 small: 16384 sectors are 8 MiB, the whole byte budget.
    if (startSector > sectors || count > kMostSectorsPerRead || count > sectors - startSector) return true;
    if (readsStarted_ >= kMostReads) return true;
    if (count * 512 > kMostBytes - bytesRead_) return true;
    return std::chrono::steady_clock::now() >= deadline_;
}

int ReadOnlyVolume::fail(int32_t error) {
    if (error <= 0) error = EIO;
    lastReadError_ = error;
    errno = error;
    return 1;
}

int ReadOnlyVolume::readSectors(uint64_t startSector, void* buffer, uint64_t count) {
    if (refusedByLimit(startSector, count)) {
        // Sets no lastReadError_, so a limit is not mistaken for a source failure.
        limited_ = true;
        errno = EFBIG;
        return 1;
    }
    // Counted before the verification, so failed attempts use up the read budget too.
    ++readsStarted_;
    const int32_t verified = source_.verify(source_.context);
    if (verified != 0) return fail(verified);
    const size_t asked = count * 512;
    size_t got = 0;
    const int32_t status = source_.read(source_.context, startSector * 512, buffer, asked, &got);
    if (got > asked) {
        // Counts no more than was asked for, which keeps bytesRead_ within kMostBytes and the
        // budget subtraction from wrapping.
        bytesRead_ += asked;
        return fail(EPROTO);
    }
    bytesRead_ += got;
    if (status != 0) return fail(status);
    if (got != asked) return fail(EIO);
    return 0;
}

int ReadOnlyVolume::writeSectors(uint64_t, const void*, uint64_t) {
    ++writesRefused_;
    errno = EROFS;
    return 1;
}

}  // namespace tessarine::ntfs
