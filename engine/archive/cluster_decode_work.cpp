#include "engine/archive/cluster_decode_work.h"

#include "engine/archive/data_blocks.h"
#include "engine/archive/tva_archive.h"
#include "engine/archive/tva_result.h"
#include "engine/contracts/ichannel.h"

cClusterDecodeWork::cClusterDecodeWork(const cTVArchive& archive, uint32_t cluster, iChannel& channel,
                                       uint64_t position, uint32_t length)
    : archive_(archive), channel_(&channel), position_(position), length_(length) {
    block_.number = cluster;
}

cClusterDecodeWork::cClusterDecodeWork(const cTVArchive& archive, uint32_t cluster, const uint8_t* stored,
                                       uint32_t length)
    : archive_(archive), length_(length) {
    block_.number = cluster;
    if (!stored_.assign(stored, static_cast<int32_t>(length))) stored_.clear();
}

bool cClusterDecodeWork::readStored() noexcept {
    if (!channel_) return stored_.length() == static_cast<int32_t>(length_);
    return stored_.allocate(static_cast<int32_t>(length_)) &&
           channel_->readBytesAt(stored_.data(), length_, position_) == static_cast<int64_t>(length_);
}

void cClusterDecodeWork::run() noexcept {
    // A failure is left to the read, which reads and decodes the cluster
    // again and reports it where it reports every failure.
    decoded_ = length_ > 0 && readStored() && decodeCluster(archive_, block_, stored_.data(), length_) == TVA_OK;
}
