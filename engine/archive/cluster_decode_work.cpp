/*
 * Decodes one cluster apart from the archive's own read path and keeps the result for a single
 * read. The constructor fixes where the stored bytes come from, run() fetches and decodes them,
 * and copyRead() then serves the requested range. Failures are not reported here; they show as a
 * missing image.
 */
#include "engine/archive/cluster_decode_work.h"

#include <algorithm>
#include <cstring>

#include "engine/archive/data_blocks.h"
#include "engine/archive/tva_archive.h"
#include "engine/archive/tva_result.h"
#include "engine/contracts/ichannel.h"

cClusterDecodeWork::cClusterDecodeWork(const cTVArchive& archive, uint32_t cluster, uint32_t readOffset,
                                       iChannel& channel, uint64_t position, uint32_t length)
    : archive_(archive), channel_(&channel), readOffset_(readOffset), position_(position), length_(length) {
    block_.number = cluster;
}

cClusterDecodeWork::cClusterDecodeWork(const cTVArchive& archive, uint32_t cluster, uint32_t readOffset,
                                       const uint8_t* stored, uint32_t length)
    : archive_(archive), readOffset_(readOffset), length_(length) {
    block_.number = cluster;
    // A failed copy leaves stored_ empty, so its length no longer matches length_ and readStored
    // refuses it.
    if (!stored_.assign(stored, static_cast<int32_t>(length))) stored_.clear();
}

bool cClusterDecodeWork::readStored() noexcept {
    // Without a channel the bytes were copied at construction, and only their length needs
    // checking.
    if (!channel_) return stored_.length() == static_cast<int32_t>(length_);
    return stored_.allocate(static_cast<int32_t>(length_)) &&
           channel_->readBytesAt(stored_.data(), length_, position_) == static_cast<int64_t>(length_);
}

void cClusterDecodeWork::run() noexcept {
    // A failure is left to the read, which reads and decodes the cluster
    // again and reports it where it reports every failure.
    decoded_ = length_ > 0 && readStored() && decodeCluster(archive_, block_, stored_.data(), length_) == TVA_OK;
}

bool cClusterDecodeWork::copyRead(void* buffer, uint32_t length) noexcept {
    const cSecureBytes& image = block_.data;
    // The sum is taken in 64 bits so it cannot wrap. A range is served whole or not at all: offset
    // 4000 with length 200 fails on an image of 4096 bytes.
    if (!decoded_ || uint64_t{readOffset_} + length > uint64_t(std::max(image.length(), int32_t{0}))) return false;
    if (length > 0) std::memcpy(buffer, image.data() + readOffset_, length);
    return true;
}
