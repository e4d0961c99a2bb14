/*
 * Reads image bytes through readAt, which checks bounds, charges the budget, looks for
 * cancellation and then loops until the whole length has arrived. readBlocks first turns a
 * container block into a byte offset; it fails until setBlockCount has been called, because the
 * count starts at zero.
 */
#include "engine/creation/freemap/apfs/apfs_block_reader.h"

#include <cerrno>

#include "engine/creation/freemap/apfs/apfs_scan_failure.h"

namespace tessarine::apfs {

void BlockReader::checkCancel() const {
    if (source_.shouldCancel && source_.shouldCancel(source_.context) != 0) failScan(ECANCELED);
}

Bytes BlockReader::readAt(uint64_t offset, size_t length) {
    if (length == 0 || length > kMaxRequestBytes || offset > source_.length || length > source_.length - offset)
        failScan(EIO);
    // bytes_ never passes kMaxBytes, so the subtraction cannot wrap.
    if (requests_ >= kMaxRequests || length > kMaxBytes - bytes_) failScan(ENOBUFS);
    ++requests_;
    bytes_ += length;
    checkCancel();
    Bytes bytes(length);
    size_t done = 0;
    unsigned retries = 0;
    while (done < length) {
        size_t got = 0;
        const int32_t answer = source_.read(source_.context, offset + done, bytes.data() + done, length - done, &got);
        if (answer == EINTR) {
            // The limit covers the whole request, not one run of interruptions, and retries are
            // not charged to the budget.
            if (++retries > kMaxRetries) failScan(ENOBUFS);
            continue;
        }
        if (answer != 0) failScan(answer > 0 ? answer : EIO);
        // An answer of no bytes would keep the loop running forever, so it counts as a failure.
        if (got == 0 || got > length - done) failScan(EIO);
        done += got;
    }
    return bytes;
}

Bytes BlockReader::readBlocks(uint64_t block, size_t length) {
    if (block >= blockCount_ || length == 0 || (blockCount_ - block) * kBlockSize < length) failScan(EIO);
    return readAt(block * kBlockSize, length);
}

}  // namespace tessarine::apfs
