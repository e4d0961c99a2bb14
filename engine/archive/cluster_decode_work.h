#pragma once

#include <cstdint>

#include "engine/archive/cluster_block.h"
#include "engine/contracts/detached_read_work.h"
#include "engine/crypto/base/secure_bytes.h"

class cTVArchive;
class iChannel;

// The read, decipher and inflate of one file data cluster of a read-only
// archive: it reads only what no read changes (the keyed cipher, the format,
// the table) and its own copy of the stored block, so it may run while the
// archive serves other calls.
class cClusterDecodeWork : public iDetachedReadWork {
public:
    // The stored block read at position through a channel whose positioned
    // reads may run beside the archive's other reads. The read it is made
    // for starts at readOffset in the cluster's plain image.
    cClusterDecodeWork(const cTVArchive& archive, uint32_t cluster, uint32_t readOffset, iChannel& channel,
                       uint64_t position, uint32_t length);
    // A copy of the stored block read under the locks; empty when it could not be made.
    cClusterDecodeWork(const cTVArchive& archive, uint32_t cluster, uint32_t readOffset, const uint8_t* stored,
                       uint32_t length);

    void run() noexcept override;
    // The read's bytes when they lie in the plain image.
    bool copyRead(void* buffer, uint32_t length) noexcept override;

    const cTVArchive& archive() const { return archive_; }
    // The plain image once run() succeeded, else none.
    cClusterBlock* decoded() { return decoded_ ? &block_ : nullptr; }

private:
    bool readStored() noexcept;

    const cTVArchive& archive_;
    iChannel* channel_ = nullptr;
    uint32_t readOffset_ = 0;
    uint64_t position_ = 0;
    uint32_t length_ = 0;
    cSecureBytes stored_;
    cClusterBlock block_;
    bool decoded_ = false;
};
